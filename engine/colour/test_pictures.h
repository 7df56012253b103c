#pragma once
// Pictures for the colour tests: patterns with a known layout, encoded with
// libjpeg-turbo.
#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace talvex::testpics {

struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    uint8_t* at(int x, int y) { return &rgb[size_t((y * w + x) * 3)]; }
};

// Smooth gradients with fine detail and a few hard edges: every pixel differs
// from its neighbours, so a wrong mapping shows.
inline Picture pattern(int w, int h, int seed = 1) {
    Picture p{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 3)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* q = p.at(x, y);
            const double s = std::sin(0.37 * x * seed + 0.21 * y) * 40;
            q[0] = uint8_t(std::lround(std::fmod(255.0 * x / w + s + 300, 256)));
            q[1] = uint8_t(std::lround(std::fmod(255.0 * y / h - s + 300, 256)));
            q[2] = uint8_t(((x / 5 + y / 3) % 2) ? 220 : 30);
        }
    return p;
}

inline Picture solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    Picture p{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 3)};
    for (size_t i = 0; i < p.rgb.size(); i += 3) {
        p.rgb[i] = r;
        p.rgb[i + 1] = g;
        p.rgb[i + 2] = b;
    }
    return p;
}

// subsamp: TJSAMP_444, TJSAMP_422, TJSAMP_420 or TJSAMP_GRAY.
inline std::vector<uint8_t> encode(const Picture& p, int quality = 95, int subsamp = TJSAMP_444) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> bytes;
    if (tjCompress2(tj, p.rgb.data(), p.w, 0, p.h, TJPF_RGB, &out, &size, subsamp, quality, 0) == 0)
        bytes.assign(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return bytes;
}

}  // namespace talvex::testpics
