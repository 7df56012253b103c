// Camera picture decoding through libjpeg-turbo, the portrait rule's views, and
// the two small readers of image-bag messages.
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/colour/image_colorizer.h"

namespace talvex {

namespace {

// The largest side decoded: image bags are outside input, and a few header
// bytes must not make us allocate gigabytes.
constexpr int64_t kMaxSide = 16384;

// Owns the decompressor, so each early return in decode, and an exception from the pixel
// allocation, still destroys it.
struct TjHandle {
    tjhandle h = tjInitDecompress();
    ~TjHandle() {
        if (h) tjDestroy(h);
    }
};

// Builds the number byte by byte, so neither the host's byte order nor the pointer's alignment
// matters: 3, 1, 0, 0 gives 259. The caller must have checked that four bytes are there.
uint32_t u32le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::shared_ptr<ImageColorizer::Decoded> ImageColorizer::decode(std::span<const uint8_t> data, int denominator) {
    // The library takes the length as an unsigned long, which has 32 bits on some platforms. A
    // larger size is refused here so that the cast below cannot cut it short.
    if (data.empty() || data.size() > ULONG_MAX) return nullptr;
    TjHandle tj;
    if (!tj.h) return nullptr;
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    auto* src = const_cast<unsigned char*>(data.data());
    const auto size = static_cast<unsigned long>(data.size());
    if (tjDecompressHeader3(tj.h, src, size, &w, &h, &subsamp, &colorspace) != 0) return nullptr;
    // Tested on the stored size, before any scaling and before the allocation, so asking for an
    // eighth does not let a larger picture in.
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return nullptr;
    // Sides round up as the library's own scaled sizes do: 67 by 45 at 8 becomes 9 by 6. Rounded
    // down to 8 by 5, the request would make the library pick a smaller scale, which would no
    // longer fill the buffer's rows.
    if (denominator == 2 || denominator == 4 || denominator == 8) {
        // The decoder picks its scaling from the size asked for.
        w = (w + denominator - 1) / denominator;
        h = (h + denominator - 1) / denominator;
    }
    PixelBytes rgb(size_t(int64_t(w) * int64_t(h) * 3));
    // A damaged stream that the decoder can finish (it fills the rest with
    // grey) still gives its picture, as djpeg and the platform decoders do.
    if (tjDecompress2(tj.h, src, size, rgb.data(), w, 0, h, TJPF_RGB, 0) != 0 &&
        tjGetErrorCode(tj.h) != TJERR_WARNING)
        return nullptr;
    return std::make_shared<Decoded>(w, h, std::move(rgb));
}

std::optional<Bytes> ImageColorizer::encode(const uint8_t* rgb, int64_t width, int64_t height, int quality,
                                            bool fullChroma) {
    // A JPEG header stores each side in 16 bits, hence 65535.
    if (!rgb || width <= 0 || height <= 0 || width > 65535 || height > 65535) return std::nullopt;
    const tjhandle tj = tjInitCompress();
    if (!tj) return std::nullopt;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int q = std::clamp(quality, 1, 100);
    std::optional<Bytes> bytes;
    if (tjCompress2(tj, rgb, int(width), 0, int(height), TJPF_RGB, &out, &size, fullChroma ? TJSAMP_444 : TJSAMP_420,
                    q, 0) == 0)
        bytes = Bytes(out, out + size);
    // The library allocated the buffer, so it goes back through tjFree, after the copy above and
    // also when compression failed.
    tjFree(out);
    tjDestroy(tj);
    return bytes;
}

std::optional<ImageColorizer::Gray> ImageColorizer::decodeGrayRaw(std::span<const uint8_t> data, int64_t downscale) {
    const auto d = decode(data);
    if (!d) return std::nullopt;
    // Zero and negative steps count as 1, which also keeps the divisions below from dividing by
    // zero.
    const int64_t n = downscale < 1 ? 1 : downscale;
    Gray out;
    // Rounding down keeps n * x and n * y inside the picture: 40 by 30 at step 4 gives 10 by 7. A
    // step larger than a side gives an empty picture, not a refusal.
    out.w = d->w / n;
    out.h = d->h / n;
    out.g.resize(size_t(out.w * out.h));
    for (int64_t y = 0; y < out.h; ++y)
        for (int64_t x = 0; x < out.w; ++x) {
            // Takes the top-left pixel of each n by n block as stored, with no averaging and no
            // turning.
            const uint8_t* p = &d->rgb[size_t(((n * y) * d->w + n * x) * 3)];
            double v = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
            v = v < 0 ? 0 : v > 255 ? 255 : v;
            out.g[size_t(y * out.w + x)] = uint8_t(v);
        }
    return out;
}

std::optional<Bytes> ImageColorizer::decodeGrayPortrait(std::span<const uint8_t> data, int64_t width, int64_t height) {
    if (width <= 0 || height <= 0 || width > kMaxSide * 4 || height > kMaxSide * 4) return std::nullopt;
    const auto d = decode(data);
    if (!d) return std::nullopt;
    const PortraitRule rule = d->portraitRule();
    // Must agree with the turn the rule makes, since wt and ht are the size of the view handed to
    // it. A square request turns a landscape picture too.
    const bool turned = d->landscape && height >= width;
    const int64_t wt = turned ? d->h : d->w, ht = turned ? d->w : d->h;
    Bytes out(size_t(width * height), 0);
    for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < width; ++x) {
            int64_t sx = 0, sy = 0;
            // Scales the output position down to the view first, then maps it to a stored pixel. A
            // position without a source stays 0.
            if (!rule.source(x * wt / width, y * ht / height, wt, ht, sx, sy)) continue;
            const uint8_t* p = &d->rgb[size_t((sy * d->w + sx) * 3)];
            // The weights add up to 256, so white stays 255 after the shift. The result can differ
            // by a level from decodeGrayRaw's floating-point grey.
            out[size_t(y * width + x)] = uint8_t((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8);
        }
    return out;
}

std::optional<ImageColorizer::Rgb> ImageColorizer::decodeRGBPortrait(std::span<const uint8_t> data, bool keepLandscape,
                                                                     bool flip180) {
    const auto d = decode(data);
    if (!d) return std::nullopt;
    // The record is fresh from decode and belongs to this call alone, so setting its flags affects
    // no other reader. They are set before the rule is taken from it.
    d->keepLandscape = keepLandscape;
    d->flip180 = flip180;
    const PortraitRule rule = d->portraitRule();
    const bool turned = d->landscape && !keepLandscape;
    Rgb out;
    out.width = turned ? d->h : d->w;
    out.height = turned ? d->w : d->h;
    out.rgb.assign(size_t(out.width * out.height * 3), 0);
    for (int64_t y = 0; y < out.height; ++y)
        for (int64_t x = 0; x < out.width; ++x) {
            int64_t sx = 0, sy = 0;
            if (!rule.source(x, y, out.width, out.height, sx, sy)) continue;
            std::memcpy(&out.rgb[size_t((y * out.width + x) * 3)], &d->rgb[size_t((sy * d->w + sx) * 3)], 3);
        }
    return out;
}

std::string ImageColorizer::cameraName(const std::string& topic) {
    std::string l = topic;
    for (char& c : l)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // The order decides when a topic holds several words: "/left_back" is "left".
    if (l.find("left") != std::string::npos) return "left";
    if (l.find("right") != std::string::npos) return "right";
    if (l.find("back") != std::string::npos) return "back";
    return "front";
}

std::optional<Bytes> ImageColorizer::extractJPEG(std::span<const uint8_t> message) {
    const uint64_t size = message.size();
    if (size < 16) return std::nullopt;
    // Offsets in 64 bits: a length near 2^32 must not wrap round to a small one.
    uint64_t at = 12;
    for (int field = 0; field < 2; ++field) {
        // Tested before each read, so a length that jumped past the end is caught on the next
        // round or by the check after the loop. With "cam" and "jpeg" the offset goes 12, 19, 27.
        if (at + 4 > size) return std::nullopt;
        at += 4 + uint64_t(u32le(message.data() + at));
    }
    if (at + 4 > size) return std::nullopt;
    const uint64_t n = u32le(message.data() + at);
    at += 4;
    // The check above leaves at no larger than size, so the subtraction cannot wrap. Bytes after
    // the data are allowed and ignored.
    if (n > size - at) return std::nullopt;
    return Bytes(message.begin() + ptrdiff_t(at), message.begin() + ptrdiff_t(at + n));
}

}  // namespace talvex
