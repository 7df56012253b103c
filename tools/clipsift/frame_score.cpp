#include "tools/clipsift/frame_score.h"

#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>

#include <jpeglib.h>  // after <cstdio>: it needs FILE and size_t
#include <jerror.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_FAILURE_USERMSG
#include <stb/stb_image.h>

#include "engine/core/common/cstring.h"
#include "engine/core/common/mapped_file.h"

namespace clipsift {

namespace {

// A 16384 × 8192 panorama is far beyond any lens frame; a header claiming
// more is refused before pixels are allocated.
constexpr int64_t kMaxPixels = int64_t(16384) * 8192;
constexpr int kFit = 480;

// BT.709 luma weights.
constexpr float kRed = 0.2126f, kGreen = 0.7152f, kBlue = 0.0722f;

uint8_t toByte(float v) { return uint8_t(std::clamp(v + 0.5f, 0.0f, 255.0f)); }


// Triangle-kernel taps from `in` samples to `out`: the kernel is widened by the
// reduction factor when shrinking; taps outside the image are left out and the
// rest renormalised.
struct Taps {
    std::vector<int> first, count;
    std::vector<float> weights;  // `stride` per output sample
    int stride = 0;
};

Taps triangleTaps(int in, int out) {
    const double ratio = double(in) / double(out);
    const double widen = std::max(ratio, 1.0);
    Taps t;
    t.stride = int(std::ceil(2 * widen)) + 2;
    t.first.resize(size_t(out));
    t.count.resize(size_t(out));
    t.weights.assign(size_t(out) * size_t(t.stride), 0.0f);
    std::vector<double> w;
    for (int o = 0; o < out; ++o) {
        const double centre = (o + 0.5) * ratio;
        const int left = std::max(0, int(std::floor(centre - widen)));
        const int right = std::min(in, int(std::ceil(centre + widen)));
        double sum = 0;
        w.clear();
        for (int i = left; i < right; ++i) {
            w.push_back(std::max(0.0, 1.0 - std::fabs((i + 0.5 - centre) / widen)));
            sum += w.back();
        }
        const int n = std::min(int(w.size()), t.stride);
        t.first[size_t(o)] = left;
        t.count[size_t(o)] = n;
        for (int k = 0; k < n; ++k)
            t.weights[size_t(o) * size_t(t.stride) + size_t(k)] = float(sum > 0 ? w[size_t(k)] / sum : 0);
    }
    return t;
}

// Reduces a frame to fit 480 × 480 and turns it grey while its rows arrive,
// so a decoder can stream into it without the whole frame being held.
// Reduction and grey conversion are both linear: the grey is taken first, in
// floating point, and rounded once at the end.
class FocusScorer {
public:
    FocusScorer(int w, int h) : w_(w) {
        if (w == kFit && h == kFit) {
            rw_ = w;
            rh_ = h;
            same_ = true;
        } else {
            const double ratio = std::min(double(kFit) / w, double(kFit) / h);
            rw_ = std::max(1, int(std::round(w * ratio)));
            rh_ = std::max(1, int(std::round(h * ratio)));
            across_ = triangleTaps(w, rw_);
            const Taps down = triangleTaps(h, rh_);
            // For each source row, the reduced rows it feeds and with what weight.
            feeds_.resize(size_t(h));
            for (int oy = 0; oy < rh_; ++oy)
                for (int k = 0; k < down.count[size_t(oy)]; ++k)
                    feeds_[size_t(down.first[size_t(oy)] + k)].push_back(
                        {oy, down.weights[size_t(oy) * size_t(down.stride) + size_t(k)]});
            greyRow_.resize(size_t(w));
            acc_.assign(size_t(rw_) * size_t(rh_), 0.0f);
        }
        grey_.resize(size_t(rw_) * size_t(rh_));
    }

    void addRow(int y, const uint8_t* rgb) {
        if (same_) {
            uint8_t* out = grey_.data() + size_t(y) * size_t(w_);
            for (int x = 0; x < w_; ++x, rgb += 3) out[x] = toByte(kRed * rgb[0] + kGreen * rgb[1] + kBlue * rgb[2]);
            return;
        }
        if (feeds_[size_t(y)].empty()) return;
        for (int x = 0; x < w_; ++x, rgb += 3) greyRow_[size_t(x)] = kRed * rgb[0] + kGreen * rgb[1] + kBlue * rgb[2];
        for (const auto& [oy, wy] : feeds_[size_t(y)]) {
            float* dst = acc_.data() + size_t(oy) * size_t(rw_);
            for (int x = 0; x < rw_; ++x) {
                const float* wt = across_.weights.data() + size_t(x) * size_t(across_.stride);
                const float* s = greyRow_.data() + across_.first[size_t(x)];
                float v = 0;
                for (int k = 0; k < across_.count[size_t(x)]; ++k) v += wt[k] * s[k];
                dst[x] += wy * v;
            }
        }
    }

    double score() {
        if (!same_)
            for (size_t i = 0; i < acc_.size(); ++i) grey_[i] = toByte(acc_[i]);
        const int w = rw_, h = rh_;
        if (w < 3 || h < 3) return 0.0;
        double sum = 0, sumSq = 0;
        for (int y = 1; y < h - 1; ++y) {
            const uint8_t* row = grey_.data() + size_t(y) * size_t(w);
            const uint8_t* up = row - w;
            const uint8_t* down = row + w;
            // Whole-number sums per row: exact, and off the double accumulation.
            int64_t rowSum = 0, rowSq = 0;
            for (int x = 1; x < w - 1; ++x) {
                const int l = int(row[x - 1]) + row[x + 1] + up[x] + down[x] - 4 * int(row[x]);
                rowSum += l;
                rowSq += int64_t(l) * l;
            }
            sum += double(rowSum);
            sumSq += double(rowSq);
        }
        const double count = double(w - 2) * double(h - 2);
        const double mean = sum / count;
        return sumSq / count - mean * mean;
    }

private:
    int w_, rw_ = 0, rh_ = 0;
    bool same_ = false;
    Taps across_;
    std::vector<std::vector<std::pair<int, float>>> feeds_;
    std::vector<float> greyRow_, acc_;
    std::vector<uint8_t> grey_;
};

// Collects the full-size grey frame, for the QR reader.
class GreyFrame {
public:
    GreyFrame(int w, int h) : w_(w), h_(h), grey_(size_t(w) * size_t(h)) {}
    int width() const { return w_; }
    int height() const { return h_; }
    void addRow(int y, const uint8_t* rgb) {
        uint8_t* out = grey_.data() + size_t(y) * size_t(w_);
        for (int x = 0; x < w_; ++x, rgb += 3) out[x] = toByte(kRed * rgb[0] + kGreen * rgb[1] + kBlue * rgb[2]);
    }
    const std::vector<uint8_t>& grey() const { return grey_; }

private:
    int w_, h_;
    std::vector<uint8_t> grey_;
};

// Receives a decoded frame row by row.
struct RowSink {
    virtual ~RowSink() = default;
    // False refuses the frame (too large for the sink).
    virtual bool start(int w, int h) = 0;
    virtual void row(int y, const uint8_t* rgb) = 0;
};

// libjpeg reports fatal errors through a callback that must not return.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void jpegFail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

// A file cut short decodes as grey padding with only a warning: that frame
// counts as unreadable. Other warnings are passed over.
void jpegWarn(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpegFail(cinfo);
}

// Decodes with libjpeg-turbo one scanline at a time. Everything with a
// destructor lives in the caller's frame (`rowBuffer`, the sink), never
// between setjmp and longjmp here.
bool decodeJpeg(std::span<const uint8_t> bytes, std::vector<uint8_t>& rowBuffer, RowSink& sink) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegFail;
    err.mgr.emit_message = jpegWarn;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    const bool fits = int64_t(cinfo.image_width) * int64_t(cinfo.image_height) <= kMaxPixels;
    if (fits) jpeg_start_decompress(&cinfo);
    if (!fits || !sink.start(int(cinfo.output_width), int(cinfo.output_height))) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    rowBuffer.resize(size_t(cinfo.output_width) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rowBuffer.data();
        const int y = int(cinfo.output_scanline);
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) jpegFail(reinterpret_cast<j_common_ptr>(&cinfo));
        sink.row(y, rowBuffer.data());
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool isJpegName(const std::string& path) {
    const size_t dot = path.find_last_of("./");
    if (dot == std::string::npos || path[dot] != '.') return false;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == "jpg" || ext == "jpeg";
}

// Decodes a file into a sink, the decoder chosen by the file name's extension
// (frames from ffmpeg are named .jpg); other formats go through stb_image.
bool decodeFile(const std::string& path, RowSink& sink) {
    talvex::MappedFile file;
    if (!file.open(path) || file.size() == 0) return false;
    const auto bytes = file.bytes();
    if (isJpegName(path)) {
        std::vector<uint8_t> rowBuffer;
        return decodeJpeg(bytes, rowBuffer, sink);
    }
    if (bytes.size() > size_t(INT32_MAX)) return false;
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(bytes.data(), int(bytes.size()), &w, &h, &channels) || w <= 0 || h <= 0 ||
        int64_t(w) * h > kMaxPixels)
        return false;
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &channels, 3), stbi_image_free);
    if (!pixels || !sink.start(w, h)) return false;
    for (int y = 0; y < h; ++y) sink.row(y, pixels.get() + size_t(y) * size_t(w) * 3);
    return true;
}

template <typename Consumer>
struct SinkInto : RowSink {
    std::optional<Consumer> consumer;
    bool start(int w, int h) override {
        if (w <= 0 || h <= 0) return false;
        consumer.emplace(w, h);
        return true;
    }
    void row(int y, const uint8_t* rgb) override { consumer->addRow(y, rgb); }
};

struct RgbCollector {
    RgbImage img;
    RgbCollector(int w, int h) {
        img.width = w;
        img.height = h;
        img.rgb.resize(size_t(w) * size_t(h) * 3);
    }
    void addRow(int y, const uint8_t* rgb) {
        std::copy_n(rgb, size_t(img.width) * 3, img.rgb.data() + size_t(y) * size_t(img.width) * 3);
    }
};

}  // namespace

std::optional<RgbImage> loadImage(const std::string& path) {
    SinkInto<RgbCollector> sink;
    if (!decodeFile(path, sink)) return std::nullopt;
    return std::move(sink.consumer->img);
}

double sharpnessOf(const RgbImage& image) {
    FocusScorer scorer(image.width, image.height);
    for (int y = 0; y < image.height; ++y) scorer.addRow(y, image.rgb.data() + size_t(y) * size_t(image.width) * 3);
    return scorer.score();
}

double sharpness(const std::string& path) {
    SinkInto<FocusScorer> sink;
    return decodeFile(path, sink) ? sink.consumer->score() : -1.0;
}

std::optional<std::string> decode_qr(const std::string& path) {
    SinkInto<GreyFrame> sink;
    if (!decodeFile(path, sink)) return std::nullopt;
    const GreyFrame& frame = *sink.consumer;
    ZXing::ImageView view(frame.grey().data(), frame.width(), frame.height(), ZXing::ImageFormat::Lum);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    for (const ZXing::Result& r : ZXing::ReadBarcodes(view, hints)) {
        if (!r.isValid()) continue;
        const ZXing::ByteArray& bytes = r.bytes();
        if (!talvex::isValidUtf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) continue;
        return std::string(bytes.begin(), bytes.end());
    }
    return std::nullopt;
}

}  // namespace clipsift
