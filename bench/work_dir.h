#pragma once
// A private folder (mkdtemp) for one benchmark program's generated inputs,
// removed when the program exits.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quarlis::bench {

inline const std::filesystem::path& workDir() {
    static const struct Dir {
        std::filesystem::path path;
        Dir() {
            std::string tmpl = (std::filesystem::temp_directory_path() / "quarlis-bench-XXXXXX").string();
            path = ::mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : std::filesystem::temp_directory_path();
        }
        ~Dir() {
            std::error_code ec;
            if (path != std::filesystem::temp_directory_path()) std::filesystem::remove_all(path, ec);
        }
    } dir;
    return dir.path;
}

}  // namespace quarlis::bench
