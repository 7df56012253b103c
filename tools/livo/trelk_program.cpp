/*
 * Feeds recorded LiDAR scans and IMU samples to the mapper and writes the resulting poses as text
 * lines. trelkRun reads the settings, loads the IMU file whole, opens the scan and output files
 * and hands them to Runner. Runner reads one scan at a time: it pushes the IMU samples up to the
 * scan's end, then the preprocessed cloud, then steps the mapper and writes poses until it stalls.
 * A last pass after the final scan empties the buffer, and closing the output decides whether the
 * run succeeded. The exit code is 1 for bad usage or unusable input, 7 for a run that failed
 * later, and 0 otherwise.
 */
#include "tools/livo/trelk_program.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/common/numfmt.h"
#include "tools/livo/lio_mapper.h"
#include "tools/livo/livo_conf.h"
#include "tools/livo/preprocess.h"

namespace trelk {

namespace {

using talvex::formatFixed;

// A larger count in a scan header is taken as corruption. At 24 bytes a point the limit amounts to
// 1.2 GB.
constexpr uint32_t kMostPoints = 50000000;
// Seven doubles: time, three gyro and three accelerometer values. readImu copies exactly that many
// bytes.
constexpr std::size_t kImuRecord = 56;
// Registration is lost when fewer than this share of the downsampled points
// match a plane, scan after scan, for this many seconds.
constexpr double kLeastMatchedShare = 0.1;
constexpr double kLongestUnmatched = 1.0;

void err(const std::string& line) {
    const std::string l = line + "\n";
    std::fputs(l.c_str(), stderr);
}

std::string fx(double v, int decimals) { return talvex::formatFixed(v, decimals); }
std::string num(long long v) { return talvex::formatInt(v); }

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// An error that ends the run through the internal-error message.
struct FeedError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The trajectory file: every failed write is remembered, and the file is
// only whole once it has been flushed and closed without error.
class TrajectoryFile {
public:
    // Takes ownership of f, which close or the destructor closes.
    explicit TrajectoryFile(std::FILE* f) : f_(f) {}
    ~TrajectoryFile() { close(); }
    void write(const std::string& text) {
        if (f_ && std::fwrite(text.data(), 1, text.size(), f_) != text.size()) failed_ = true;
    }
    // False when anything written since creation did not reach the file.
    bool close() {
        // The pointer is cleared after the first call, so error paths can close early and the
        // destructor can call again; later calls repeat the verdict.
        if (f_) {
            // fwrite may only fill a buffer, so a full disk can first show up in the flush or in
            // fclose.
            if (std::fflush(f_) != 0 || std::ferror(f_)) failed_ = true;
            if (std::fclose(f_) != 0) failed_ = true;
            f_ = nullptr;
        }
        return !failed_;
    }
    bool failed() const { return failed_; }

private:
    std::FILE* f_;
    bool failed_ = false;
};

// Reads to the end of the file; a last record shorter than 56 bytes ends the loop and is dropped.
std::vector<sensor_msgs::Imu> readImu(std::FILE* f) {
    std::vector<sensor_msgs::Imu> out;
    unsigned char rec[kImuRecord];
    while (std::fread(rec, 1, kImuRecord, f) == kImuRecord) {
        double v[7];
        std::memcpy(v, rec, sizeof v);
        sensor_msgs::Imu s;
        s.time = v[0];
        for (int a = 0; a < 3; ++a) {
            s.gyro[a] = v[1 + a];
            s.accel[a] = v[4 + a];
        }
        out.push_back(s);
    }
    return out;
}

// Reads n points without trusting n for the allocation: the vector grows
// only as the bytes arrive. The last scan's points are overwritten in place,
// not cleared first, so only growth costs a fill.
bool readPoints(std::FILE* f, uint32_t n, std::vector<RawPoint>& pts) {
    constexpr std::size_t kChunk = 1 << 18;
    pts.resize(std::min<std::size_t>(pts.size(), n));
    std::size_t have = 0;
    while (have < n) {
        // With n = 600000 the reads are 262144, 262144 and 75712 points, about 6 MiB at most each.
        // With n = 0 the loop does not run and the vector is left empty.
        const std::size_t want = std::min<std::size_t>(kChunk, n - have);
        pts.resize(have + want);
        const std::size_t got = std::fread(pts.data() + have, sizeof(RawPoint), want, f);
        have += got;
        if (got != want) {
            // Keeps just the points that were read in full; the caller turns the false into an
            // error.
            pts.resize(have);
            return false;
        }
    }
    return true;
}

// Drives one run, from the first scan to the closing report. The scan, output and debug files are
// borrowed and have to outlive it; the settings and the IMU samples are its own.
class Runner {
public:
    Runner(TrelkSettings s, std::vector<sensor_msgs::Imu> imu, std::FILE* scans, TrajectoryFile& out,
           std::FILE* debug, std::string outPath, std::chrono::steady_clock::time_point start)
        : s_(std::move(s)),
          imu_(std::move(imu)),
          scans_(scans),
          out_(out),
          debug_(debug),
          outPath_(std::move(outPath)),
          start_(start),
          mapper_(s_.lio) {
        pre_.set(s_.lio.blind, s_.lio.point_filter_num);
        // Without the variable the mapper keeps its own worker count; a value below 1 becomes 1.
        if (const char* w = std::getenv("TRELK_WORKERS")) mapper_.voxelmap_manager->workers = std::max(leadingInt(w), 1);
    }

    // Exceptions stop here and become exit code 7. finish sits outside this try block and
    // therefore has its own.
    int run() {
        try {
            const int code = feed();
            if (code != 0) return code;
        } catch (const std::exception& e) {
            return internalError(e.what());
        } catch (...) {
            return internalError("exception inconnue");
        }
        return finish();
    }

    // Also usable after a failed run; without a scan the data span is 0.
    void figures(RunFigures& f) const {
        f.stages = mapper_.stage_seconds;
        f.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        f.dataSeconds = anyScan_ ? lastScanTime_ - t0_ : 0.0;
        f.poses = poses_;
    }

private:
    int internalError(const std::string& what) {
        // processed_ goes up once a scan is done, so while scans are being fed the one in hand is
        // number processed_ + 1.
        err("ERREUR interne de TRELK à t=" + fx(scanTime_ - t0_, 1) + " s du scan (image " + num(long(processed_ + 1)) +
            ", " + num(long(poses_)) + " poses écrites) : " + what);
        // Flushes the poses written so far, which stay in the file.
        out_.close();
        return 7;
    }

    // The limit is inclusive and the offset counts for the comparison alone: with an offset of 0.5
    // and a limit of 10, a sample stamped 10.5 goes in, unchanged, and one stamped 10.6 waits. The
    // loop stops at the first later sample, so the file has to be in time order.
    void pushImuUpTo(double limit) {
        while (imuPos_ < imu_.size() && imu_[imuPos_].time - s_.lio.imu_time_offset <= limit)
            mapper_.push_imu(std::make_shared<sensor_msgs::Imu>(imu_[imuPos_++]));
    }

    int feed() {
        std::vector<RawPoint> raw;
        for (;;) {
            unsigned char header[12];
            // Fewer than 12 bytes left count as the end of the file.
            if (std::fread(header, 1, sizeof header, scans_) != sizeof header) return 0;
            double t;
            uint32_t n;
            // The header is copied field by field: a struct of a double and a 32-bit count would
            // normally be padded to 16 bytes and not match the 12 in the file.
            std::memcpy(&t, header, 8);
            std::memcpy(&n, header + 8, 4);
            if (!anyScan_) {
                anyScan_ = true;
                t0_ = t;
            }
            scanTime_ = t;
            lastScanTime_ = t;
            if (n > kMostPoints) throw FeedError("scans.bin corrompu (nombre de points aberrant)");
            if (!readPoints(scans_, n, raw)) throw FeedError("scans.bin tronqué");

            double d = 0;
            // The largest point time is the length of the sweep, and at least 0 for an empty scan.
            for (const RawPoint& p : raw) d = std::max(d, p.time);
            // A configured delay replaces the measured length for the first scan alone.
            if (!firstDone_ && s_.first_lidar_arrival_delay >= 0) d = s_.first_lidar_arrival_delay;
            firstDone_ = true;
            // With a scan at 100 s, no offset and a last point at 0.1 s, samples up to 100.1 s go
            // in before the cloud, ready for drain.
            if (mapper_.imu_en) pushImuUpTo(t + s_.lio.lidar_time_offset + d);

            // A new cloud per scan, so that filling the next one cannot alter a scan the mapper
            // may still hold.
            auto cloud = std::make_shared<CloudXYZINormal>();
            pre_.process(raw, cloud);
            mapper_.push_lidar(t, cloud);

            if (const int code = drain(); code != 0) return code;
            ++processed_;
            // trelkRun has raised progress_every to at least 1; zero would be a division by zero
            // here.
            if (processed_ % std::size_t(s_.progress_every) == 0) err("scan " + num(long(processed_)) + "…");
        }
    }

    // Steps the mapper until no scan is buffered or it can't go on. Returns 0 to continue or the
    // exit code that ends the run.
    int drain() {
        while (mapper_.bufferedScans() > 0) {
            // Tops up the IMU by the mapper's own clock until it reaches the end of the front
            // frame or the samples run out. It shares imuPos_ with pushImuUpTo, so no sample goes
            // in twice.
            const double e = mapper_.front_frame_end_time();
            if (mapper_.imu_en)
                while (imuPos_ < imu_.size() && mapper_.last_timestamp_imu < e)
                    mapper_.push_imu(std::make_shared<sensor_msgs::Imu>(imu_[imuPos_++]));
            const std::size_t before = mapper_.bufferedScans();
            bool produced = false;
            if (!mapper_.step(produced)) {
                // A refused step that leaves the buffer as it was would be refused again at once,
                // so return and try after the next scan. If the buffer changed, there was progress
                // and the loop goes on.
                if (mapper_.bufferedScans() == before) return 0;
                continue;
            }
            if (!produced) continue;
            if (const int code = writePose(); code != 0) return code;
        }
        return 0;
    }

    int divergence(const std::string& reason) {
        err("ERREUR divergence de TRELK à t=" + fx(mapper_.LidarMeasures.last_lio_update_time - t0_, 1) +
            " s du scan (image " + num(long(processed_)) + ", " + num(long(poses_)) + " poses écrites) : " + reason);
        out_.close();
        return 7;
    }

    // Checks the state before writing, so a pose that counts as diverged does not reach the file.
    int writePose() {
        const StatesGroup& st = mapper_._state;
        // Has to come before the speed check: a NaN speed compares false with the limit and would
        // pass.
        bool finite = st.rotation.allFinite() && st.position.allFinite() && st.velocity.allFinite();
        if (!finite) return divergence("état non fini (NaN)");
        const double speed = st.velocity.norm();
        if (speed > s_.diverge_vel)
            return divergence("vitesse estimée " + fx(speed, 1) + " m/s > " + fx(s_.diverge_vel, 1) + " m/s");

        // A scan that no longer matches the map leaves the pose to the IMU
        // alone: tolerated for a moment, a lost registration once it lasts.
        const double t = mapper_.LidarMeasures.last_lio_update_time;
        const int32_t down = mapper_.feats_down_size, matched = mapper_.effct_feat_num;
        // With 1000 downsampled points, 99 matches count as unmatched and 100 do not.
        if (down > 0 && double(matched) < kLeastMatchedShare * double(down)) {
            if (!unmatchedSince_) unmatchedSince_ = t;
            // If matching is lost from t = 12.0, the pose at 12.9 is still written and the one at
            // 13.0 ends the run. Until a scan has registered, the time limit is not applied.
            if (registered_ && t - *unmatchedSince_ >= kLongestUnmatched)
                return divergence("recalage perdu (" + num(matched) + " points appariés sur " + num(down) +
                                  " depuis " + fx(t - *unmatchedSince_, 1) + " s)");
        } else {
            // A single matched scan restarts the clock.
            unmatchedSince_.reset();
            registered_ = true;
        }

        Eigen::Quaterniond q(st.rotation);
        // A rotation matrix that is not exactly orthonormal converts to a quaternion slightly off
        // unit length.
        if (q.squaredNorm() > 0) q.normalize();
        std::string line = fx(t, 6);
        for (int a = 0; a < 3; ++a) line += " " + fx(st.position(a), 6);
        // The scalar part goes last, as the header line of the file announces.
        for (double c : {q.x(), q.y(), q.z(), q.w()}) line += " " + fx(c, 9);
        line += "\n";
        out_.write(line);
        // Catches failures that fwrite reports at once; those still in the buffer come out when
        // finish closes the file.
        if (out_.failed()) {
            err("ERREUR écriture " + outPath_);
            out_.close();
            return 7;
        }
        ++poses_;
        if (debug_) {
            std::string d = fx(t, 6) + " " + num(long(mapper_.feats_undistort->size())) + " " +
                            num(mapper_.feats_down_size) + " " + num(mapper_.effct_feat_num) + " " + fx(speed, 4);
            for (int a = 0; a < 3; ++a) d += " " + fx(st.gyro_bias(a), 6);
            for (int a = 0; a < 3; ++a) d += " " + fx(st.accel_bias(a), 5);
            for (int a = 0; a < 3; ++a) d += " " + fx(st.gravity(a), 5);
            // The last column is the square root of the three position variances added up: 0.01
            // each would give 0.1732.
            d += " " + fx(std::sqrt(st.covariance(3, 3) + st.covariance(4, 4) + st.covariance(5, 5)), 4) + "\n";
            std::fwrite(d.data(), 1, d.size(), debug_);
        }
        return 0;
    }

    // Gives scans still buffered at the end of the file one more pass, then closes the output
    // before the summary, so that a late write error still changes the exit code.
    int finish() {
        try {
            if (const int code = drain(); code != 0) return code;
        } catch (const std::exception& e) {
            return internalError(e.what());
        } catch (...) {
            return internalError("exception inconnue");
        }
        if (!out_.close()) {
            err("ERREUR écriture " + outPath_);
            return 7;
        }
        const double span = anyScan_ ? lastScanTime_ - t0_ : 0.0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        err("trelk : " + num(long(processed_)) + " scans, " + num(long(poses_)) + " poses écrites, " + fx(span, 1) +
            " s de données en " + fx(wall, 1) + " s de calcul ; " + num(mapper_.dropped_scans) +
            " scans vides écartés, " + num(mapper_.frames_without_points) + " trames sans point, " +
            num(mapper_.imu_out_of_order) + " IMU hors ordre, " + num(pre_.scans_without_times) +
            " scans sans temps par point ; voxels racine " + num(long(mapper_.rootVoxels())));
        if (pre_.scans_without_times > 0)
            err("trelk : ATTENTION " + num(pre_.scans_without_times) +
                " scans sans temps par point (tRel nul) — mouvement non compensé dans ces scans");
        // A file holding just its header line counts as a failed run.
        if (poses_ == 0) {
            err("ERREUR aucune pose produite (IMU absente ou non synchronisée avec les scans ?)");
            return 7;
        }
        return 0;
    }

    // Has to stay declared before mapper_, whose initialiser reads s_.lio: members are built in
    // the order of their declaration.
    TrelkSettings s_;
    std::vector<sensor_msgs::Imu> imu_;
    std::FILE* scans_;
    TrajectoryFile& out_;
    std::FILE* debug_;
    std::string outPath_;
    std::chrono::steady_clock::time_point start_;
    Preprocess pre_;
    LIOMapper mapper_;
    // The next sample to push; it only moves forward.
    std::size_t imuPos_ = 0;
    std::size_t processed_ = 0;
    std::size_t poses_ = 0;
    bool anyScan_ = false;
    bool registered_ = false;                // some scan has matched the map
    std::optional<double> unmatchedSince_;  // pose time of the first unmatched scan in a row
    bool firstDone_ = false;
    double t0_ = 0;
    double scanTime_ = 0;
    double lastScanTime_ = 0;
};

}  // namespace

// With argc at 0, the smaller of argc and 1 keeps the start of the range from passing its end.
int trelkMain(int argc, char** argv) { return trelkRun(std::vector<std::string>(argv + std::min(argc, 1), argv + argc)); }

// `figures` may be null, and it is left untouched when the run ends before the Runner exists.
int trelkRun(const std::vector<std::string>& args, RunFigures* figures) {
    if (args.size() < 4) {
        err("usage: trelk scans.bin imu.bin config_dir out.tum");
        return 1;
    }
    const std::string scansPath = args[0], imuPath = args[1], configDir = args[2], outPath = args[3];
    TrelkSettings s;
    s.verbose = leadingInt(std::getenv("TRELK_VERBOSE"));
    // Set once before the settings are read, so that the environment's level holds during the
    // reading, and again afterwards because the file may change it.
    g_verbose = s.verbose;
    // Started before the settings and the IMU file are read, so their loading counts in the
    // reported time.
    const auto start = std::chrono::steady_clock::now();

    const std::string confPath = settingsPath(configDir);
    if (!readLivoConf(confPath, s, err))
        err("trelk : " + confPath + " absent → réglages validés par défaut (VarAredid livo_vj_k6)");
    g_verbose = s.verbose;
    s.lio.point_filter_num = std::max(s.lio.point_filter_num, 1);
    s.progress_every = std::max(s.progress_every, 1);

    std::vector<sensor_msgs::Imu> imu;
    {
        // The inner scope closes the IMU file as soon as it has been read.
        File f(std::fopen(imuPath.c_str(), "rb"));
        if (!f) {
            err("ERREUR lecture " + imuPath);
            return 1;
        }
        imu = readImu(f.get());
    }
    err("imu: " + num(long(imu.size())) + " échantillons");
    // At least two samples are required with the IMU on; with it off, an empty file is accepted.
    if (s.lio.imu_en && imu.size() <= 1) {
        err("ERREUR imu.bin vide : le mode LIO exige la centrale inertielle");
        return 1;
    }

    File scans(std::fopen(scansPath.c_str(), "rb"));
    if (!scans) {
        err("ERREUR lecture " + scansPath);
        return 1;
    }
    // Opened after the inputs have passed their checks, since "wb" empties an existing trajectory
    // at once.
    std::FILE* outFile = std::fopen(outPath.c_str(), "wb");
    if (!outFile) {
        err("ERREUR écriture " + outPath);
        return 1;
    }
    TrajectoryFile out(outFile);
    out.write("# timestamp tx ty tz qx qy qz qw\n");
    File debug;
    // If the file can't be opened, the pointer stays null and writePose skips the diagnostics.
    if (const char* d = std::getenv("TRELK_DEBUG")) debug.reset(std::fopen(d, "wb"));

    // Declared after the files it borrows, so it is destroyed before they are closed.
    Runner runner(std::move(s), std::move(imu), scans.get(), out, debug.get(), outPath, start);
    const int code = runner.run();
    if (figures) runner.figures(*figures);
    return code;
}

}  // namespace trelk
