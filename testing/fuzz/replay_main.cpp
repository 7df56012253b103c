// Replays a fuzz target's seed corpus, then bounded deterministic mutations of
// each seed (truncations and bit flips), so the corpus runs in every build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void runOne(const std::vector<uint8_t>& bytes) {
    // A copy of exactly the input's size, so an over-read is caught by ASan.
    std::vector<uint8_t> copy(bytes);
    LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::vector<uint8_t>> seeds;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) seeds.push_back(readAll(e.path()));
        } else if (std::filesystem::is_regular_file(p)) {
            seeds.push_back(readAll(p));
        }
    }
    seeds.push_back({});
    std::mt19937 rng(12345);
    size_t runs = 0;
    for (const auto& seed : seeds) {
        runOne(seed);
        ++runs;
        for (int k = 0; k < 200 && !seed.empty(); ++k) {
            std::vector<uint8_t> m(seed);
            switch (k % 3) {
            case 0: m.resize(rng() % m.size()); break;
            case 1: for (int f = 0; f < 4; ++f) m[rng() % m.size()] ^= uint8_t(1u << (rng() % 8)); break;
            default: m[rng() % m.size()] = uint8_t(rng()); m.resize(m.size() - rng() % (m.size() / 4 + 1)); break;
            }
            runOne(m);
            ++runs;
        }
    }
    std::printf("%zu inputs replayed\n", runs);
    return 0;
}
