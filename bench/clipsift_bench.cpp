// The focus score of a 360 lens frame beside the JPEG decode of the same
// frame: scoring (reduce to 480 px, grey, Laplacian variance) should cost no
// more than the decode it follows (ratio score / decode <= 1).
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "tools/clipsift/frame_score.h"

namespace {

// A lens-sized frame with texture at every scale, as JPEG quality 90.
const std::vector<uint8_t>& frameJpeg(int side) {
    static std::vector<uint8_t> bytes;
    // The side of the frame now held in `bytes`, 0 before the first call. Only one size is cached:
    // asking for another side rewrites the same vector, so a reference returned earlier then shows
    // the new frame.
    static int made = 0;
    if (made == side) return bytes;
    std::mt19937 rng(7);
    std::vector<uint8_t> rgb(size_t(side) * side * 3);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const double base = 128 + 60 * std::sin(x * 0.013) * std::cos(y * 0.017);
            for (int c = 0; c < 3; ++c)
                rgb[(size_t(y) * side + x) * 3 + c] = uint8_t(std::clamp(base + double(rng() % 41) - 20 + 8 * c, 0.0, 255.0));
        }
    // The writer's callback appends, because the JPEG arrives in pieces; without this clear the
    // second size would sit behind the first one's bytes.
    bytes.clear();
    stbi_write_jpg_to_func(
        [](void* ctx, void* data, int size) {
            auto* out = static_cast<std::vector<uint8_t>*>(ctx);
            out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        },
        &bytes, side, side, 3, rgb.data(), 90);
    made = side;
    return bytes;
}

// The reference: libjpeg-turbo, as djpeg decodes.
clipsift::RgbImage decodeWithLibjpeg(const std::vector<uint8_t>& jpeg) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error manager goes in before the decompressor is created, since creation can already
    // report errors through it.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    // Set between the two calls: reading the header picks a default output colour space, and
    // starting the decompression fixes the output format and size read below.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    clipsift::RgbImage img;
    img.width = int(cinfo.output_width);
    img.height = int(cinfo.output_height);
    img.rgb.resize(size_t(img.width) * img.height * 3);
    // jpeg_read_scanlines advances output_scanline, which serves as both loop condition and row
    // index. Rows are decoded straight into the image: at width 1920, row 2 starts at byte 2 *
    // 1920 * 3 = 11520.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = img.rgb.data() + size_t(cinfo.output_scanline) * img.width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return img;
}

void BM_SharpnessVsDecode(benchmark::State& state) {
    const int side = int(state.range(0));
    const auto& jpeg = frameJpeg(side);
    const std::string path = "/tmp/clipsift_bench_frame.jpg";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(jpeg.data(), 1, jpeg.size(), f);
        std::fclose(f);
    }
    // The fastest of the turns of each part: the machine may be shared.
    double decode = 1e9, score = 1e9, whole = 1e9;
    // Each turn times the in-memory decode, the score of that decoded image, then the score from
    // the file. The image is released at the end of the turn, after t3, so freeing it counts in no
    // part.
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        clipsift::RgbImage img = decodeWithLibjpeg(jpeg);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(clipsift::sharpnessOf(img));
        const auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(clipsift::sharpness(path));
        const auto t3 = std::chrono::steady_clock::now();
        decode = std::min(decode, std::chrono::duration<double>(t1 - t0).count());
        score = std::min(score, std::chrono::duration<double>(t2 - t1).count());
        whole = std::min(whole, std::chrono::duration<double>(t3 - t2).count());
    }
    // The minima are already times of one frame, so nothing is divided by the iteration count.
    const double n = 1.0;
    state.counters["ratio"] = score / decode;
    std::printf("%dx%d: libjpeg decode %.1f ms, score %.1f ms, ratio score/decode %.2f (target <= 1.00); "
                "sharpness(file) %.1f ms = %.2f decodes\n",
                side, side, 1e3 * decode / n, 1e3 * score / n, score / decode, 1e3 * whole / n, whole / decode);
    std::remove(path.c_str());
}
BENCHMARK(BM_SharpnessVsDecode)->Arg(1920)->Arg(2880)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
