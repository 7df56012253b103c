#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace clipsift {

inline constexpr const char* kUsage =
    "usage: clipsift <fichier.dido> <dossier_sortie> [intervalle_s=1.0] [candidats=3]";

struct RunSettings {
    std::string video;
    std::string outDir;
    double windowSec = 1.0;
    uint64_t candidates = 3;  // at least 1
    double rate = 3.0;        // frames per second asked of ffmpeg
};

// Reads the command-line arguments (without the program name); nothing when
// fewer than two are given.
std::optional<RunSettings> parseArguments(const std::vector<std::string>& args);

// Shortest decimal digits that read back as the same double, in positional
// notation, without a point for whole values ("3", "0.5", "-0"); "inf",
// "-inf" and "nan" for the others.
std::string formatPlain(double v);

// Consecutive [start, end) runs of `candidates` frames; the last holds what is left.
std::vector<std::pair<size_t, size_t>> cutWindows(size_t frames, uint64_t candidates);

// The kept frame of a window by its scores: a later frame replaces the pick
// unless the pick's score is strictly greater.
size_t pickSharpest(const std::vector<double>& scores);

// One run of the tool: writes the outputs, prints progress to standard
// output and fatal errors to standard error. Returns the exit status (0 or 101).
int run(const RunSettings& settings);

// The whole program: usage check (status 1), then run().
int clipsiftMain(const std::vector<std::string>& args);

}  // namespace clipsift
