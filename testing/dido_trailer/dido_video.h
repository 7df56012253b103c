#pragma once
// Whole 360-camera videos for tests: two lens streams encoded by ffmpeg from
// frames the caller gives, followed by a camera trailer (dido_trailer.h).
#include <cstdint>
#include <string>
#include <vector>

namespace quarlis::testing::dido {

// Frames of one size, each width × height RGB triples, row by row.
struct Frames {
    int width = 0, height = 0;
    std::vector<std::string> rgb;
};

struct Encoding {
    double fps = 4;
    // Lossless (x264 at qp 0 in 4:4:4) keeps every pixel; otherwise the
    // camera's kind of stream (4:2:0, crf 16).
    bool lossless = false;
};

// Lens 0 is the file's first video stream, lens 1 its second; `trailer` is
// appended after the media. Answers an error text, empty on success.
std::string writeDidoVideo(const std::string& path, const Frames& lens0, const Frames& lens1,
                           const std::vector<uint8_t>& trailer, const Encoding& encoding = {});

// The same from stitched equirectangular views: ffmpeg's v360 undoes the
// stitching into the two 193-degree fisheye lenses, each height × height.
std::string writeDidoFromPanoramas(const std::string& path, const Frames& panoramas,
                                   const std::vector<uint8_t>& trailer, const Encoding& encoding = {});

}  // namespace quarlis::testing::dido
