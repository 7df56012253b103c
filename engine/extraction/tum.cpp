/*
 * Turns TUM trajectory text into poses: loadTUM reads and vets the file, parseTUM walks its lines
 * and spaceSeparatedNumbers extracts their numeric fields. A refused file gives none, whereas a
 * readable one without a usable line gives an empty list.
 */
#include "engine/extraction/tum.h"

#include "engine/core/common/cstring.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"

namespace talvex::VaruBridge {

std::vector<double> spaceSeparatedNumbers(std::string_view line) {
    std::vector<double> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) {
            std::string_view field = line.substr(i, j - i);
            // parseDouble accepts blanks around the number; a field never has
            // spaces, but a tab inside makes it a non-number, as it must.
            if (field.find_first_of("\t\r\n") == std::string_view::npos)
                if (auto v = parseDouble(field)) out.push_back(*v);
        }
        i = j;
    }
    return out;
}

std::vector<TumPose> parseTUM(const std::string& text) {
    std::vector<TumPose> poses;
    for (const std::string& line : lignes(text, true)) {
        // Asking lignes to drop empty lines is what makes reading line[0] valid here.
        if (line[0] == '#') continue;
        const std::vector<double> v = spaceSeparatedNumbers(line);
        // Words are already gone when this counts, and numbers past the eighth are ignored.
        if (v.size() < 8) continue;
        TumPose p;
        p.t = v[0];
        p.p = {v[1], v[2], v[3]};
        p.q = {v[4], v[5], v[6], v[7]};
        poses.push_back(p);
    }
    return poses;
}

std::optional<std::vector<TumPose>> loadTUM(const std::string& path) {
    std::string text;
    if (!readWholeFile(path, text)) return std::nullopt;
    // Sanitizing changes the text only when it holds invalid bytes, so one bad sequence refuses
    // the whole file.
    if (sanitizeUtf8(text) != text) return std::nullopt;
    return parseTUM(text);
}

}  // namespace talvex::VaruBridge
