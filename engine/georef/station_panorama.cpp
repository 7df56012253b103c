#include "engine/georef/station_panorama.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <numbers>

#include "engine/colour/image_colorizer.h"
#include "engine/core/common/atomic_file.h"
#include "engine/core/common/env.h"
#include "engine/core/common/huge_pages.h"
#include "engine/core/common/log.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/georef/station_depth.h"
#include "engine/georef/station_seams.h"

namespace talvex::FixedStationImport {

namespace fs = std::filesystem;

namespace {

constexpr double pi = std::numbers::pi;
constexpr int64_t kDefaultWidth = 6144;
constexpr int64_t kGainW = 768, kGainH = 384;

double envReal(const char* name, double fallback) {
    const auto v = getEnv(name);
    if (!v) return fallback;
    const auto d = parseDouble(*v);
    return d && std::isfinite(*d) ? *d : fallback;
}

struct Photo {
    const Camera* cam;
    int deg;
    std::string file;
};

// A photo ready for a sweep: decoded, upright, its lens at the photo's size
// and its pose relative to the head frame.
struct Prepared {
    std::shared_ptr<ImageColorizer::Decoded> image;
    CameraCalibration lens;
    Mat3 C;
    Vec3 t;
};

// A photo decoded at 1 / denominator of each side (the decoder's own
// scaling), its lens scaled to match: each decoded pixel the mean of its
// square of full-size pixels, centred on (x + 0.5) d - 0.5.
std::optional<Prepared> prepare(const Photo& photo, int denominator) {
    std::string bytes;
    if (!readWholeFile(photo.file, bytes)) return std::nullopt;
    auto image = ImageColorizer::decode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), denominator);
    if (!image) return std::nullopt;
    image->upright = true;
    Prepared p;
    p.image = std::move(image);
    p.lens = photo.cam->calib;
    if (denominator > 1) {
        const double d = denominator;
        p.lens.fx /= d;
        p.lens.fy /= d;
        p.lens.cx = (p.lens.cx + 0.5) / d - 0.5;
        p.lens.cy = (p.lens.cy + 0.5) / d - 0.5;
        p.lens.a11 /= d;
        p.lens.a12 /= d;
        p.lens.a22 /= d;
    }
    p.lens.width = p.image->w;
    p.lens.height = p.image->h;
    const SE3 camFromHead = photo.cam->camFromHead();
    const double a = -photo.deg * pi / 180;
    const Mat3 Ry({std::cos(a), 0, -std::sin(a)}, {0, 1, 0}, {std::sin(a), 0, std::cos(a)});
    p.C = camFromHead.R.mul(Ry);
    p.t = camFromHead.t;
    return p;
}

// The largest of 1, 2, 4 and 8 by which a fisheye's photos can be decoded
// smaller for a grid Wg wide and stay at least as fine as the grid within
// THETA of the axis (along and across the radius); 1 for other lenses.
int decodeDenominator(const std::vector<Photo>& photos, int64_t Wg, double theta) {
    const double gridPerRadian = double(Wg) / (2 * pi);
    int denominator = 8;
    for (const Photo& photo : photos) {
        const CameraCalibration& lens = photo.cam->calib;
        if (lens.model != CameraCalibration::Model::fisheyeKB) return 1;
        double finest = std::numeric_limits<double>::infinity();
        for (int k = 1; k <= 32; ++k) {
            const double t = std::min(theta, pi / 2) * k / 32, t2 = t * t;
            const double distorted = t * (1 + t2 * (lens.k1 + t2 * (lens.k2 + t2 * (lens.k3 + t2 * lens.k4))));
            const double slope = 1 + t2 * (3 * lens.k1 + t2 * (5 * lens.k2 + t2 * (7 * lens.k3 + t2 * 9 * lens.k4)));
            finest = std::min({finest, slope, distorted / std::sin(t)});
        }
        const double perRadian = std::min(lens.fx, lens.fy) * finest;
        while (denominator > 1 && !(perRadian / denominator >= gridPerRadian)) denominator /= 2;
    }
    return denominator;
}

// The photos prepared in their order, `rounds` times over, decoded on
// threads of their own up to `depth` ahead while the photos before them are
// swept; take() gives them in turn. A station's photos together pass half a
// gigabyte: each lives from its decoding to the end of its sweep only.
class PhotoQueue {
public:
    PhotoQueue(const std::vector<Photo>& photos, int denominator, size_t depth, size_t rounds = 1)
        : photos_(photos), denominator_(denominator), count_(photos.size() * rounds) {
        for (size_t k = 0; k < std::max<size_t>(depth, 1); ++k) ahead();
    }
    std::optional<Prepared> take() {
        std::optional<Prepared> p = pending_.front().get();
        pending_.pop_front();
        ahead();
        return p;
    }

private:
    void ahead() {
        if (started_ >= count_) return;
        const size_t k = started_++ % photos_.size();
        pending_.push_back(std::async(std::launch::async, [this, k] { return prepare(photos_[k], denominator_); }));
    }
    const std::vector<Photo>& photos_;
    const int denominator_;
    const size_t count_;
    size_t started_ = 0;
    std::deque<std::future<std::optional<Prepared>>> pending_;
};

// The small sweeps take less than a decoding: several photos decoded at once.
size_t smallSweepDepth() { return size_t(std::clamp(activeProcessorCount() / 2, 1, 4)); }

// x^n: by repeated squaring when n is a whole number up to 64 (the blend
// exponents are), which costs a few products instead of a pow.
double power(double x, double n) {
    // The test without a call to floor: this runs for every pixel and photo.
    if (!(n >= 0 && n <= 64 && n == double(uint32_t(n)))) return std::pow(x, n);
    double result = 1;
    for (auto k = uint32_t(n); k != 0; k >>= 1) {
        if (k & 1) result *= x;
        x *= x;
    }
    return result;
}

struct FreeZeroed {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Zeroed = std::unique_ptr<T[], FreeZeroed>;

// Zero-filled values of a size known once, in huge pages. Fresh pages come
// zeroed from the system: calloc does not write them again, and the sweeps'
// threads touch them first, in parallel.
template <class T>
Zeroed<T> zeroed(size_t n) {
    Zeroed<T> p(static_cast<T*>(std::calloc(n, sizeof(T))));
    if (!p) throw std::bad_alloc();
    adviseHugePages(p.get(), n * sizeof(T));
    return p;
}

// A pixel's weight under its photo's blend mask: the mask at the pixel,
// bilinear with columns wrapping; a pixel the mask leaves out keeps a
// vanishing share of its weight, for where no photo's mask reaches.
float maskWeight(const uint8_t* mask, int64_t i, int64_t W, int64_t H, float w) {
    const double mx = double(kSeamW) * (double(i % W) + 0.5) / double(W) - 0.5;
    const double my = double(kSeamH) * (double(i / W) + 0.5) / double(H) - 0.5;
    const double x0 = std::floor(mx), y0 = std::floor(my), ax = mx - x0, ay = my - y0;
    const auto col = [](double c) { return ((int64_t(c) % kSeamW) + kSeamW) % kSeamW; };
    const auto row = [](double r) { return std::clamp<int64_t>(int64_t(r), 0, kSeamH - 1); };
    const int64_t c0 = col(x0), c1 = col(x0 + 1), r0 = row(y0), r1 = row(y0 + 1);
    const double m = (1 - ax) * (1 - ay) * mask[r0 * kSeamW + c0] + ax * (1 - ay) * mask[r0 * kSeamW + c1] +
                     (1 - ax) * ay * mask[r1 * kSeamW + c0] + ax * ay * mask[r1 * kSeamW + c1];
    return m > 0 ? float(m / 255) : w * 1e-6f;
}

}  // namespace

int64_t panoramaWidth() {
    const auto v = getEnv("DODUZ_FIXED_PANO_W");
    if (!v) return kDefaultWidth;
    const auto n = parseInt(*v);
    if (!n) return kDefaultWidth;
    // Below 4 the depth grid has no rows to fill; above 16,384 the
    // picture alone passes 400 MB and JPEG stops at 65,535.
    if (*n < 4 || *n > 16384) {
        elog("stations fixes : DODUZ_FIXED_PANO_W=" + *v + " hors de 4 à 16384 — largeur " +
             formatInt(kDefaultWidth));
        return kDefaultWidth;
    }
    return *n;
}

std::vector<double> solveGains(std::vector<double> A, std::vector<double> b, int64_t n) {
    const auto at = [&](int64_t r, int64_t c) -> double& { return A[size_t(r * n + c)]; };
    for (int64_t c = 0; c < n; ++c) {
        int64_t pivot = c;
        for (int64_t r = c + 1; r < n; ++r)
            if (std::abs(at(r, c)) > std::abs(at(pivot, c))) pivot = r;
        if (!(std::abs(at(pivot, c)) >= 1e-12)) continue;
        if (pivot != c) {
            for (int64_t k = 0; k < n; ++k) std::swap(at(pivot, k), at(c, k));
            std::swap(b[size_t(pivot)], b[size_t(c)]);
        }
        for (int64_t r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = at(r, c) / at(c, c);
            if (f == 0) continue;
            for (int64_t k = 0; k < n; ++k) at(r, k) -= f * at(c, k);
            b[size_t(r)] -= f * b[size_t(c)];
        }
    }
    std::vector<double> g(size_t(n), 1.0);
    for (int64_t k = 0; k < n; ++k)
        if (std::abs(at(k, k)) > 1e-12) g[size_t(k)] = std::clamp(b[size_t(k)] / at(k, k), 0.5, 2.0);
    return g;
}

void gainSystem(const std::vector<const float*>& images, int64_t pixels, int64_t stride, std::vector<double>& A,
                std::vector<double>& b) {
    const int64_t n = int64_t(images.size());
    A.assign(size_t(n * n), 0.0);
    b.assign(size_t(n), 0.0);
    const double sigmaN = 10, sigmaG = 0.1;
    const double prior = 1 / (sigmaG * sigmaG);  // 99.99999999999999
    for (int64_t k = 0; k < n; ++k) {
        A[size_t(k * n + k)] += prior;
        b[size_t(k)] += prior;
    }
    // Each pair's overlap count and sums, pixel by pixel over the photos
    // that see the pixel (a few of them): the same sums in the same order
    // as pair by pair over every pixel, without n^2 / 2 passes.
    std::vector<int64_t> count(size_t(n * n), 0);
    std::vector<double> sums(size_t(n * n), 0.0);  // [u * n + l]: photo u's sum, [l * n + u]: photo l's
    std::vector<int64_t> seen;
    for (int64_t i = 0; i < pixels; ++i) {
        seen.clear();
        for (int64_t k = 0; k < n; ++k)
            if (images[size_t(k)][i * stride] >= 0) seen.push_back(k);
        for (size_t x = 0; x < seen.size(); ++x)
            for (size_t y = x + 1; y < seen.size(); ++y) {
                const int64_t u = seen[x], l = seen[y];
                ++count[size_t(u * n + l)];
                sums[size_t(u * n + l)] += images[size_t(u)][i * stride];
                sums[size_t(l * n + u)] += images[size_t(l)][i * stride];
            }
    }
    for (int64_t u = 0; u < n; ++u)
        for (int64_t l = u + 1; l < n; ++l) {
            const int64_t N = count[size_t(u * n + l)];
            if (N < 200) continue;
            const double su = sums[size_t(u * n + l)], sl = sums[size_t(l * n + u)];
            const double Iu = su / double(N), Il = sl / double(N), Nd = double(N);
            const double s2 = sigmaN * sigmaN;
            A[size_t(u * n + u)] += Nd * (Iu * Iu / s2 + prior);
            A[size_t(l * n + l)] += Nd * (Il * Il / s2 + prior);
            A[size_t(u * n + l)] -= Nd * Iu * Il / s2;
            A[size_t(l * n + u)] -= Nd * Iu * Il / s2;
            b[size_t(u)] += Nd / 0.01;
            b[size_t(l)] += Nd / 0.01;
        }
}

void applyTone(std::vector<uint8_t>& image, const std::vector<int64_t>& histogram, const Exposure& expo,
               double target) {
    if (expo.gain != 1) {
        for (uint8_t& v : image) {
            const double x = std::pow(std::min(double(v) * expo.gain / 255, 1.0), expo.gamma) * 255;
            v = x >= 255 ? uint8_t(255) : (x > 0 ? uint8_t(x) : uint8_t(0));
        }
        return;
    }
    int64_t total = 0;
    for (int64_t c : histogram) total += c;
    int64_t median = 0;
    if (total > 0) {
        int64_t running = 0;
        for (int64_t k = 0; k < int64_t(histogram.size()); ++k) {
            running += histogram[size_t(k)];
            if (2 * running >= total) {
                median = k;
                break;
            }
        }
    }
    if (double(median) <= target + 5) return;
    const double gamma = std::min(1.6, std::log(target / 255) / std::log(double(median) / 255));
    uint8_t table[256];
    for (int k = 0; k < 256; ++k)
        table[k] = uint8_t(std::clamp(std::round(255 * std::pow(k / 255.0, gamma)), 0.0, 255.0));
    for (uint8_t& v : image) v = table[v];
    elog("stations fixes : panorama délavé (médiane " + formatInt(median) + ") — courbe de tons gamma " +
         formatFixed(gamma, 2));
}

std::vector<uint8_t> nadirBadge(int64_t station) {
    constexpr int S = 512;
    std::vector<uint8_t> badge(S * S * 3);
    const auto pix = [&](int64_t x, int64_t y, const uint8_t* c) {
        if (x < 0 || x >= S || y < 0 || y >= S) return;
        std::copy(c, c + 3, &badge[size_t((y * S + x) * 3)]);
    };
    const uint8_t background[3] = {23, 43, 56}, ring[3] = {117, 223, 182}, tick[3] = {102, 140, 149},
                  digit[3] = {255, 255, 255};
    for (int y = 0; y < S; ++y)
        for (int x = 0; x < S; ++x) {
            const double d = std::hypot(x - 256.0, y - 256.0);
            pix(x, y, std::abs(d - 235) < 2.5 || std::abs(d - 215) < 2.5 ? ring : background);
        }
    for (int k = 0; k < 12; ++k) {
        const double a = k * pi / 6;
        for (double r = 196; r <= 208; r += 0.5)
            for (int t = -2; t <= 2; ++t)
                pix(int64_t(std::floor(256 + r * std::sin(a) + t * std::cos(a))),
                    int64_t(std::floor(256 - r * std::cos(a) + t * std::sin(a))), tick);
    }
    static constexpr uint8_t kFont[10][7] = {
        {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
        {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
        {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
        {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
        {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x1C},
    };
    const std::string digits = formatInt(station);
    const int64_t count = int64_t(digits.size());
    const int64_t cell = count == 1 ? 14 : 11, advance = count == 1 ? 84 : 66;
    const int64_t x0 = 256 - (advance * count - cell) / 2, y0 = 256 - (7 * cell) / 2;
    for (int64_t i = 0; i < count; ++i) {
        if (digits[size_t(i)] < '0' || digits[size_t(i)] > '9') continue;  // a minus sign
        const uint8_t* rows = kFont[digits[size_t(i)] - '0'];
        for (int64_t j = 0; j < 7; ++j)
            for (int64_t k = 0; k < 5; ++k) {
                if (!(rows[j] & (0x10 >> k))) continue;
                for (int64_t dy = 0; dy < cell; ++dy)
                    for (int64_t dx = 0; dx < cell; ++dx)
                        pix(x0 + i * advance + k * cell + dx, y0 + j * cell + dy, digit);
            }
    }

    return badge;
}

void drawNadirBadge(const float* weights, int64_t stride, int64_t W, int64_t H, std::vector<uint8_t>& image,
                    int64_t station) {
    std::vector<int64_t> emptyPerRow(size_t(H), 0);
    for (int64_t row = 0; row < H; ++row)
        for (int64_t c = 0; c < W; ++c) emptyPerRow[size_t(row)] += weights[(row * W + c) * stride] <= 0;
    drawNadirBadge(emptyPerRow, W, H, image, station);
}

void drawNadirBadge(const std::vector<int64_t>& emptyPerRow, int64_t W, int64_t H, std::vector<uint8_t>& image,
                    int64_t station) {
    // 1. The hole's edge: the first row from the bottom less than half empty.
    int64_t w = -1;
    for (int64_t row = H - 1; row >= 0; --row) {
        if (2 * emptyPerRow[size_t(row)] < W) {
            w = row;
            break;
        }
    }
    if (w < 0) return;
    const double ew = pi / 2 - pi * (double(w) + 0.5) / double(H);
    if (!(w < H - 2 && ew < -0.3)) return;
    const double R = 1.08 / std::tan(-ew);

    const std::vector<uint8_t> badge = nadirBadge(station);
    constexpr int64_t S = 512;

    // 3. Pasted flat on the ground one unit below the head.
    for (int64_t row = std::max<int64_t>(0, w - W / 100); row < H; ++row) {
        const double e = pi / 2 - pi * (double(row) + 0.5) / double(H);
        if (!(e < -0.05)) continue;
        for (int64_t c = 0; c < W; ++c) {
            const double phi = 2 * pi * (double(c) + 0.5) / double(W) - pi;
            const double k = -1 / std::sin(e);
            const double x = std::sin(phi) * std::cos(e) * k, y = std::cos(phi) * std::cos(e) * k;
            const double s = std::sqrt(x * x + y * y) / R;
            if (!(s < 1)) continue;
            const int64_t u = int64_t(std::floor((x / R * 0.5 + 0.5) * 511));
            const int64_t v = int64_t(std::floor((0.5 - y / R * 0.5) * 511));
            const float o = std::min(1.0f, std::max(0.0f, float((1 - s) / 0.015)));
            uint8_t* px = &image[size_t((row * W + c) * 3)];
            const uint8_t* bp = &badge[size_t((std::clamp<int64_t>(v, 0, S - 1) * S + std::clamp<int64_t>(u, 0, S - 1)) * 3)];
            for (int q = 0; q < 3; ++q) px[q] = uint8_t(std::floor(bp[q] * o + px[q] * (1 - o)));
        }
    }
    elog("stations fixes : pastille au nadir (bord du trou à " + formatFixed(ew * 180 / pi, 0) + "°)");
}

namespace {

// The photos' gains: every photo on a small grid, one system per channel;
// three per photo, 1 for a photo that could not be decoded.
std::vector<double> photoGains(const std::vector<Photo>& photos, const Mat3& RwT, const RangeRaster& grid,
                               double theta) {
    const int64_t n = int64_t(photos.size());
    std::vector<double> gains(size_t(3 * n), 1.0);
    const int64_t cells = kGainW * kGainH;
    std::vector<float> images(size_t(n * cells * 3), -1.0f);
    PhotoQueue queue(photos, decodeDenominator(photos, kGainW, theta), smallSweepDepth());
    for (int64_t k = 0; k < n; ++k) {
        const auto p = queue.take();
        if (!p) continue;
        float* img = &images[size_t(k * cells * 3)];
        balayer(kGainW, kGainH, *p->image, p->lens, p->C, p->t, RwT, grid, theta, nullptr,
                [&](int64_t i, double, double, double r, double g, double b) {
                    img[3 * i] = float(r);
                    img[3 * i + 1] = float(g);
                    img[3 * i + 2] = float(b);
                });
    }
    for (int ch = 0; ch < 3; ++ch) {
        std::vector<const float*> channel;
        for (int64_t k = 0; k < n; ++k) channel.push_back(&images[size_t(k * cells * 3 + ch)]);
        std::vector<double> A, b;
        gainSystem(channel, cells, 3, A, b);
        const std::vector<double> g = solveGains(std::move(A), std::move(b), n);
        for (int64_t k = 0; k < n; ++k) gains[size_t(3 * k + ch)] = g[size_t(k)];
    }
    std::string line = "stations fixes : gains des photos";
    for (int64_t k = 0; k < n; ++k) {
        line += ' ';
        line += formatFixed((gains[size_t(3 * k)] + gains[size_t(3 * k + 1)] + gains[size_t(3 * k + 2)]) / 3, 2);
    }
    elog(line);
    return gains;
}

// Seams: every photo on the 1536 x 768 grid, cut into blend masks (one per
// photo) and, with the local alignment, each photo's flow.
struct Seams {
    std::vector<std::vector<uint8_t>> masks;
    std::vector<std::optional<FlowField>> flows;
};

Seams photoSeams(const std::vector<Photo>& photos, const std::vector<double>& gains, const Calibration& calib,
                 const Mat3& RwT, const RangeRaster& grid, double theta) {
    const int64_t n = int64_t(photos.size());
    Seams out;
    out.flows.resize(size_t(n));
    std::vector<SeamPhoto> seamPhotos(static_cast<size_t>(n));
    PhotoQueue queue(photos, decodeDenominator(photos, kSeamW, theta), smallSweepDepth());
    for (int64_t k = 0; k < n; ++k) {
        SeamPhoto& sp = seamPhotos[size_t(k)];
        sp.camera = photos[size_t(k)].cam->name;
        sp.angle.assign(size_t(kSeamW * kSeamH), -1.0f);
        sp.colour.assign(size_t(kSeamW * kSeamH * 3), 0);
        if (const auto p = queue.take()) {
            const double* g = &gains[size_t(3 * k)];
            balayer(kSeamW, kSeamH, *p->image, p->lens, p->C, p->t, RwT, grid, theta, nullptr,
                    [&](int64_t i, double alpha, double, double r, double gr, double b) {
                        sp.angle[size_t(i)] = float(alpha);
                        const double c[3] = {r, gr, b};
                        for (int q = 0; q < 3; ++q)
                            sp.colour[size_t(3 * i + q)] = uint8_t(std::min(std::max(c[q] * g[q], 0.0), 255.0));
                    });
        }
        photoCentre(sp, theta);
    }
    std::vector<std::string> cameraOrder;
    for (const Camera& cam : calib.cameras) cameraOrder.push_back(cam.name);
    out.masks = seamMasks(seamPhotos, cameraOrder, envIs("DODUZ_FIXED_PANO_FLUX", "1"));
    for (int64_t k = 0; k < n; ++k) out.flows[size_t(k)] = std::move(seamPhotos[size_t(k)].flow);
    return out;
}

int64_t bandRowsForTesting = 0;

// Each pixel's blend: its running weighted mean colour in 1/128 of a level
// (a photo's gain carries its colours up to 510) and its summed weight, 10
// bytes a pixel where sums of colours would take 16: a 6144 x 3072
// panorama's blend fits in one band, each photo decoded once.
constexpr float kMeanScale = 128;
constexpr int64_t kBlendBytesPerPixel = 3 * sizeof(uint16_t) + sizeof(float);

// The rows of each band: as many as about 192 MB of blend hold (one band up
// to 6144 x 3072), every further band costing one more decoding of each
// photo.
int64_t bandRows(int64_t W, int64_t H) {
    if (bandRowsForTesting > 0) return bandRowsForTesting;
    constexpr int64_t kBandBytes = int64_t(192) << 20;
    const int64_t bands = std::max<int64_t>(1, (W * H * kBlendBytesPerPixel + kBandBytes - 1) / kBandBytes);
    return (H + bands - 1) / bands;
}

// The blended panorama's bytes, the count of each row's pixels no photo
// sees (for the badge) and the luma histogram of the pixels any photo sees.
struct Blended {
    std::vector<uint8_t> image;
    std::vector<int64_t> emptyPerRow;
    std::vector<int64_t> histogram = std::vector<int64_t>(256, 0);
};

// What every band's blend needs beside its rows.
struct BlendInputs {
    int64_t W, H;
    const std::vector<double>& gains;
    const Seams& seams;
    const Mat3& RwT;
    const RangeRaster& grid;
    double theta, fondu, proche;
};

// A band's blend: three means and a weight per pixel.
struct BandBlend {
    Zeroed<uint16_t> means;
    Zeroed<float> weights;
};

// Rows [a0, a1) of the blend, one photo at a time over the band as the
// queue gives them: each pixel takes the photos in their order.
BandBlend bandBlend(const BlendInputs& in, int64_t a0, int64_t a1, PhotoQueue& queue) {
    const int64_t W = in.W, H = in.H, n = int64_t(in.gains.size() / 3);
    BandBlend band{zeroed<uint16_t>(size_t((a1 - a0) * W) * 3), zeroed<float>(size_t((a1 - a0) * W))};
    for (int64_t k = 0; k < n; ++k) {
        const auto p = queue.take();
        if (!p) continue;
        const double gr = in.gains[size_t(3 * k)], gg = in.gains[size_t(3 * k + 1)], gb = in.gains[size_t(3 * k + 2)];
        const uint8_t* mask = in.seams.masks.empty() ? nullptr : in.seams.masks[size_t(k)].data();
        const FlowField* flow = in.seams.flows[size_t(k)] ? &*in.seams.flows[size_t(k)] : nullptr;
        // In line in the sweep, which calls it for every pixel the photo sees.
        balayerRows(W, H, a0, a1, *p->image, p->lens, p->C, p->t, in.RwT, in.grid, in.theta, flow,
                    [&](int64_t i, double alpha, double rho, double r, double g, double b) __attribute__((always_inline)) {
                        float w = float(power(std::max(0.0, 1 - alpha / in.theta), rho < in.proche ? 40.0 : in.fondu));
                        w += 1e-12f;
                        if (mask) w = maskWeight(mask, i, W, H, w);
                        const size_t j = size_t(i - a0 * W);
                        const float total = band.weights[j] + w, share = w / total;
                        uint16_t* m = &band.means[3 * j];
                        const double c[3] = {r * gr, g * gg, b * gb};
                        for (int q = 0; q < 3; ++q) {
                            const float x = std::min(float(c[q]) * kMeanScale, 65535.0f), mean = float(m[q]);
                            m[q] = uint16_t(mean + (x - mean) * share + 0.5f);
                        }
                        band.weights[j] = total;
                    });
    }
    return band;
}

// A band's blend into its bytes, rows in parallel, with its empty pixels
// and its share of the luma histogram.
void bandBytes(const BandBlend& band, int64_t W, int64_t a0, int64_t a1, Blended& out) {
    std::array<std::atomic<int64_t>, 256> histogram{};
    forRowBlocks(a1 - a0, [&](int64_t j) {
        std::array<int64_t, 256> rowHistogram{};
        int64_t empty = 0;
        for (int64_t c = 0; c < W; ++c) {
            const size_t at = size_t(j * W + c);
            empty += band.weights[at] <= 0;
            if (!(band.weights[at] > 0)) continue;
            uint8_t* px = &out.image[size_t((a0 + j) * W + c) * 3];
            for (int q = 0; q < 3; ++q) {
                const float v = float(band.means[3 * at + size_t(q)]) / kMeanScale;
                px[q] = v >= 255 ? uint8_t(255) : uint8_t(v);
            }
            ++rowHistogram[size_t((299 * px[0] + 587 * px[1] + 114 * px[2]) / 1000)];
        }
        out.emptyPerRow[size_t(a0 + j)] = empty;
        for (size_t v = 0; v < 256; ++v)
            if (rowHistogram[v]) histogram[v].fetch_add(rowHistogram[v], std::memory_order_relaxed);
    });
    for (size_t v = 0; v < 256; ++v) out.histogram[v] += histogram[v].load();
}

// Band by band of rows, each band's blend from every photo (decoded again
// for each band, the next meanwhile) and then into bytes: a band's blend
// costs less than the whole panorama's at the widest panoramas, or than
// holding every photo for a blend row by row.
Blended blendPhotos(int64_t W, int64_t H, const std::vector<Photo>& photos, const std::vector<double>& gains,
                    const Seams& seams, const Mat3& RwT, const RangeRaster& grid, double theta) {
    const BlendInputs in{W, H, gains, seams, RwT, grid, theta, envReal("DODUZ_FIXED_PANO_FONDU", 6.0),
                         envReal("DODUZ_FIXED_PANO_PROCHE", 0.0)};
    Blended out;
    out.image.assign(size_t(W * H) * 3, 0);
    adviseHugePages(out.image.data(), out.image.size());
    out.emptyPerRow.assign(size_t(H), 0);
    const int64_t rows = bandRows(W, H), bands = (H + rows - 1) / rows;
    // On four processors or more a photo's sweep takes about one decoding:
    // two photos decoded ahead keep the sweeps from waiting for the next.
    const size_t ahead = activeProcessorCount() >= 4 ? 2 : 1;
    PhotoQueue queue(photos, decodeDenominator(photos, W, theta), ahead, size_t(bands));
    for (int64_t a0 = 0; a0 < H; a0 += rows) {
        const int64_t a1 = std::min(H, a0 + rows);
        const BandBlend band = bandBlend(in, a0, a1, queue);
        bandBytes(band, W, a0, a1, out);
    }
    return out;
}

}  // namespace

void setPanoramaBandRowsForTesting(int64_t rows) { bandRowsForTesting = rows; }

bool writePanorama(const std::string& stationDir, const Calibration& calib, const std::vector<Vec3>& worldPoints,
                   const Mat3& Rw, const Vec3& tw, const Exposure& expo, const std::string& jpeg,
                   const std::string& depth, int64_t station) {
    const int64_t W = panoramaWidth(), H = W / 2;
    const auto [rvdp, grid] = depthAndWorkingGrids(worldPoints, tw, W);
    if (!writeRVDP(rvdp, depth)) return false;
    const double theta = envReal("DODUZ_FIXED_PANO_THETA", 1.0);
    const Mat3 RwT = Rw.transpose();

    std::vector<Photo> photos;
    for (const Camera& cam : calib.cameras)
        for (const int deg : kPhotoAngles) {
            const std::string file = photoPath(stationDir, cam.name, deg);
            std::error_code ec;
            if (fs::is_regular_file(file, ec)) photos.push_back({&cam, deg, file});
        }
    if (photos.empty()) return false;

    const std::vector<double> gains = photoGains(photos, RwT, grid, theta);
    Seams seams;
    seams.flows.resize(photos.size());
    if (envIs("DODUZ_FIXED_PANO_SEAM", "1")) seams = photoSeams(photos, gains, calib, RwT, grid, theta);
    Blended blended = blendPhotos(W, H, photos, gains, seams, RwT, grid, theta);
    applyTone(blended.image, blended.histogram, expo, envReal("DODUZ_FIXED_PANO_MEDIANE", 155));
    if (!envIs("DODUZ_FIXED_PANO_BADGE", "0")) drawNadirBadge(blended.emptyPerRow, W, H, blended.image, station);
    // libjpeg-turbo's encoder, chroma at full resolution: a third of the
    // time of the portable one at the same quality.
    const auto bytes = ImageColorizer::encode(blended.image.data(), W, H, 92, true);
    return bytes && writeFileAtomically(jpeg, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace talvex::FixedStationImport
