// A stand-in for Brush, the splat trainer (real Brush needs a Vulkan GPU):
// its command line, a splat PLY made of the input's 3-D points, and per
// scenario a failure, an exit without output or a hang.
//   fakebrush <input> --total-steps S --max-splats N --export-every S --export-path OUT
// FAKEBRUSH_RECORD: file that gets one line per run (arguments, working
// folder, RUST_BACKTRACE and RUST_LOG). FAKEBRUSH_SCENARIO: comma list, the
// k-th run takes the k-th entry (the last one repeats): ok, fail, empty, hang.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Turns a dataset's 3-D points into a splat PLY, with ways to fail on request. main() parses the
// arguments, logs the run and uses the count of earlier log lines to pick a scenario; hang, fail
// and empty end there. Otherwise one of three readers, chosen by which files the input holds,
// fills a list of points that writeSplats() turns into fixed-shape splats. The log line must be
// written before the scenario acts, so that failed and hung runs count too.
struct Point {
    float x, y, z;
    float r, g, b;  // 0..1
};

// Reads the value's raw bytes in the machine's own order, so the file must be little-endian on a
// little-endian host.
template <typename T>
T get(std::istream& in) {
    // Zeroed so that a read past the end gives 0; the stream then tests false, which stops the
    // readers' loops.
    T v{};
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    return v;
}

std::vector<Point> fromColmapText(const std::string& path) {
    std::vector<Point> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        double id, x, y, z;
        int r, g, b;
        // Takes the first seven fields and ignores the rest of the line. A line where one of them
        // does not parse is skipped. Colours go from 0..255 to 0..1, so 255 becomes 1.
        if (f >> id >> x >> y >> z >> r >> g >> b)
            out.push_back({float(x), float(y), float(z), r / 255.f, g / 255.f, b / 255.f});
    }
    return out;
}

std::vector<Point> fromColmapBinary(const std::string& path) {
    std::vector<Point> out;
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives a count of 0 and so an empty list.
    const auto n = get<uint64_t>(in);
    for (uint64_t i = 0; i < n && in; ++i) {
        get<uint64_t>(in);
        // Separate initialisers run from left to right, which keeps the reads in file order; as
        // arguments of one call their order would not be fixed.
        const double x = get<double>(in), y = get<double>(in), z = get<double>(in);
        const auto r = get<uint8_t>(in), g = get<uint8_t>(in), b = get<uint8_t>(in);
        get<double>(in);
        const auto track = get<uint64_t>(in);
        // Skips the point's track, 8 bytes an entry: a track of 3 moves 24 bytes on to the next
        // point.
        in.seekg(std::streamoff(track * 8), std::ios::cur);
        out.push_back({float(x), float(y), float(z), r / 255.f, g / 255.f, b / 255.f});
    }
    return out;
}

// The vertices of an ASCII or binary little-endian PLY: x, y, z and, when
// present, red, green, blue (bytes).
std::vector<Point> fromPly(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line, format;
    size_t count = 0;
    struct Prop { std::string type, name; };
    std::vector<Prop> props;
    bool inVertex = false;
    while (std::getline(in, line)) {
        // Headers with Windows line ends would otherwise leave a carriage return on the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream f(line);
        std::string word;
        f >> word;
        if (word == "format") f >> format;
        else if (word == "element") { std::string what; f >> what >> count; inVertex = what == "vertex"; }
        else if (word == "property" && inVertex) { Prop p; f >> p.type >> p.name; props.push_back(p); }
        else if (word == "end_header") break;
    }
    // Bytes taken by a property in a binary file; a type not named here counts as one byte.
    auto size = [](const std::string& t) -> int {
        if (t == "float" || t == "float32" || t == "int" || t == "uint" || t == "int32" || t == "uint32") return 4;
        if (t == "double" || t == "float64") return 8;
        if (t == "short" || t == "ushort" || t == "int16" || t == "uint16") return 2;
        return 1;
    };
    std::vector<Point> out;
    for (size_t i = 0; i < count && in; ++i) {
        // Mid grey stands in when the file has no colours; writeSplats() turns it into colour
        // coefficients of 0.
        Point p{0, 0, 0, 0.5f, 0.5f, 0.5f};
        // Runs parallel to props: each property adds one value, even those skipped as 0, so index
        // k means the same in both.
        std::vector<double> values;
        if (format == "ascii") {
            for (size_t k = 0; k < props.size(); ++k) { double v = 0; in >> v; values.push_back(v); }
        } else {
            for (const Prop& pr : props) {
                // The width matters for unused properties too: skipping the wrong number of bytes
                // would shift every value after it.
                const int s = size(pr.type);
                if (pr.type == "float" || pr.type == "float32") values.push_back(get<float>(in));
                else if (s == 8) values.push_back(get<double>(in));
                else if (s == 1) values.push_back(get<uint8_t>(in));
                else { in.seekg(s, std::ios::cur); values.push_back(0); }
            }
        }
        for (size_t k = 0; k < props.size(); ++k) {
            const std::string& n = props[k].name;
            if (n == "x") p.x = float(values[k]);
            if (n == "y") p.y = float(values[k]);
            if (n == "z") p.z = float(values[k]);
            if (n == "red") p.r = float(values[k] / 255);
            if (n == "green") p.g = float(values[k] / 255);
            if (n == "blue") p.b = float(values[k] / 255);
        }
        out.push_back(p);
    }
    return out;
}

bool writeSplats(const std::string& path, const std::vector<Point>& points) {
    std::ofstream out(path, std::ios::binary);
    out << "ply\nformat binary_little_endian 1.0\nelement vertex " << points.size() << "\n";
    // The names must stay in the order of the array below, since a PLY reader finds each value by
    // its position.
    for (const char* n : {"x", "y", "z", "nx", "ny", "nz", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0",
                          "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"})
        out << "property float " << n << "\n";
    out << "end_header\n";
    for (const Point& p : points) {
        // Colours are centred on 0 and divided by this: a red of 0.5 gives 0, a red of 1 gives 0.5
        // / 0.28209479, about 1.77.
        const float c = 0.28209479f;
        // 17 floats for the 17 properties, 68 bytes a splat. Normals, opacity, scales and rotation
        // are the same for each; position and colour come from the point.
        const std::array<float, 17> v{p.x, p.y, p.z, 0, 0, 0, (p.r - 0.5f) / c, (p.g - 0.5f) / c, (p.b - 0.5f) / c,
                                      2.0f, -4.0f, -4.0f, -4.0f, 1, 0, 0, 0};
        out.write(reinterpret_cast<const char*>(v.data()), sizeof v);
    }
    return bool(out);
}

// Makes a JSON string for the record, with a backslash before quotes and backslashes: a"b becomes
// "a\"b".
std::string quoted(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string input, exportPath, steps;
    // Known options take the next word with them, so a value such as a step count is not mistaken
    // for the input. The first word left over is the input.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--export-path" && i + 1 < args.size()) exportPath = args[++i];
        else if (args[i] == "--total-steps" && i + 1 < args.size()) steps = args[++i];
        else if ((args[i] == "--max-splats" || args[i] == "--export-every") && i + 1 < args.size()) ++i;
        else if (input.empty()) input = args[i];
    }
    // Number of earlier runs, taken from the lines already in the record. Without FAKEBRUSH_RECORD
    // it stays 0 and each run takes the first scenario entry.
    int run = 0;
    if (const char* record = std::getenv("FAKEBRUSH_RECORD")) {
        // Counted before this run's own line is added, so the first run is 0; a record that does
        // not exist yet also gives 0.
        std::ifstream before(record);
        for (std::string l; std::getline(before, l);) ++run;
        std::ofstream rec(record, std::ios::app);
        rec << "{\"args\":[";
        for (size_t i = 0; i < args.size(); ++i) rec << (i ? "," : "") << quoted(args[i]);
        const char* bt = std::getenv("RUST_BACKTRACE");
        const char* log = std::getenv("RUST_LOG");
        // An unset variable is recorded as an empty string, the same as one set to nothing.
        rec << "],\"cwd\":" << quoted(fs::current_path().string()) << ",\"RUST_BACKTRACE\":" << quoted(bt ? bt : "")
            << ",\"RUST_LOG\":" << quoted(log ? log : "") << "}\n";
    }
    std::string scenario = "ok";
    if (const char* list = std::getenv("FAKEBRUSH_SCENARIO")) {
        std::vector<std::string> entries;
        std::stringstream s(list);
        for (std::string e; std::getline(s, e, ',');) entries.push_back(e);
        // With "fail,ok" run 0 fails, run 1 succeeds, and run 5 is held to the last index and
        // succeeds too.
        if (!entries.empty()) scenario = entries[std::min<size_t>(size_t(run), entries.size() - 1)];
    }
    if (scenario == "hang") {
        std::printf("training step 1\n");
        // Flushed so that a parent reading through a pipe sees the progress line before the
        // process stops doing anything.
        std::fflush(stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (scenario == "fail") {
        std::fprintf(stderr, "thread 'main' panicked: no adapter found\nStack trace:\n  0: brush::main\n");
        // 101 is the status a Rust program exits with after a panic.
        return 101;
    }
    // Reports success without writing a file, so the caller has to notice the missing output
    // itself.
    if (scenario == "empty") return 0;
    if (input.empty() || exportPath.empty()) {
        std::fprintf(stderr, "usage: brush <input> --export-path <folder>\n");
        return 2;
    }
    std::vector<Point> points;
    const fs::path in(input);
    // Layouts are tried in this order: transforms.json together with points.ply, then COLMAP's
    // binary points, then its text points.
    if (fs::exists(in / "transforms.json") && fs::exists(in / "points.ply")) points = fromPly((in / "points.ply").string());
    else if (fs::exists(in / "sparse/0/points3D.bin")) points = fromColmapBinary((in / "sparse/0/points3D.bin").string());
    else if (fs::exists(in / "sparse/0/points3D.txt")) points = fromColmapText((in / "sparse/0/points3D.txt").string());
    else {
        std::fprintf(stderr, "error: no dataset in %s\n", input.c_str());
        return 1;
    }
    fs::create_directories(exportPath);
    // The step count goes into the name as it was typed: --total-steps 30000 gives
    // export_30000.ply, and no option gives export_0.ply.
    const std::string out = exportPath + "/export_" + (steps.empty() ? "0" : steps) + ".ply";
    if (!writeSplats(out, points)) return 1;
    std::printf("exported %zu splats to %s\n", points.size(), out.c_str());
    return 0;
}
