// Runs one odometry self-test through the engine library loaded by path, as
// a developer (or a test capturing its output) would:
//   talvex_selftest pg|icp|lio|lio_lidar [libTalvex.so]
// The test's own lines go to standard output; "résultat" with the return
// value (and the pose-graph test's two numbers) goes to standard error. The
// user's locale is taken on, to show that the engine's numbers ignore it.
#include <dlfcn.h>

#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string shortest(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

int usage() {
    std::fputs("usage: talvex_selftest pg|icp|lio|lio_lidar [libTalvex.so]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    if (argc < 2 || argc > 3) return usage();
    const std::string test = argv[1];
    const char* path = argc == 3 ? argv[2] : TALVEX_LIB_PATH;
    void* lib = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 2;
    }
    std::string report;
    if (test == "pg") {
        auto fn = reinterpret_cast<int32_t (*)(double*)>(::dlsym(lib, "doduz_pg_selftest"));
        if (!fn) {
            std::fputs("doduz_pg_selftest absent\n", stderr);
            return 2;
        }
        double out[2] = {-1, -1};
        const int32_t r = fn(out);
        report = "résultat " + std::to_string(r) + " " + shortest(out[0]) + " " + shortest(out[1]);
    } else {
        const std::string name = "doduz_" + test + "_selftest";
        if (test != "icp" && test != "lio" && test != "lio_lidar") return usage();
        auto fn = reinterpret_cast<int32_t (*)()>(::dlsym(lib, name.c_str()));
        if (!fn) {
            std::fprintf(stderr, "%s absent\n", name.c_str());
            return 2;
        }
        report = "résultat " + std::to_string(fn());
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", report.c_str());
    return 0;
}
