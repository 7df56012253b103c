#include "tools/varu/runner.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "platform/varu/cloud_preprocessor.h"
#include "platform/varu/global_config.h"
#include "platform/varu/global_mapping.h"
#include "platform/varu/odometry_estimation_cpu.h"
#include "platform/varu/sub_mapping.h"
#include "tools/varu/degeneracy.h"
#include "tools/varu/feed.h"
#include "tools/varu/outputs.h"
#include "tools/varu/station_det.h"
#include "tools/varu/text.h"

namespace gorran {

namespace {

constexpr const char* kUsage =
    "usage: gorran scans.bin imu.bin config_dir out.tum\n"
    "       gorran --live - config_dir out.tum   (flux sur stdin)\n";

void say(const std::string& line) { talvex::elog(line); }

void writeOut(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
        if (w <= 0) return;  // a reader that went away does not stop the run
        off += size_t(w);
    }
}

// The text of the exception being handled, or none when it carries none.
std::optional<std::string> currentMessage() {
    try {
        throw;
    } catch (const std::exception& e) {
        return cleanMessage(e.what());
    } catch (...) {
        return std::nullopt;
    }
}

class Runner {
public:
    explicit Runner(char** argv)
        : live_(std::string(argv[1]) == "--live"),
          scansPath_(argv[1]),
          imuPath_(argv[2]),
          configDir_(argv[3]),
          outPath_(argv[4]),
          stations_(say) {}

    int run();

private:
    bool startUp();
    bool handle(ScanRecord& rec);
    void finalise(const varu::EstimationFrame::ConstPtr& frame);
    void takeSubmaps(std::vector<varu::SubMap::Ptr> submaps);
    int finish();
    int failWrite(const std::string& path);
    int fail(const std::string& line);
    void diagnostic(const ScanRecord& rec, const varu::PreprocessedFrame::Ptr& pre,
                    const varu::EstimationFrame::ConstPtr& newest) const;

    bool live_;
    std::string scansPath_, imuPath_, configDir_, outPath_;

    std::vector<ImuS> imu_;
    size_t cursor_ = 0;  // first sample not yet given to VARU
    size_t handled_ = 0;
    size_t posesWritten_ = 0;
    double firstTime_ = 0;
    // The loop wait runs from here, beside the scan loop: the back end
    // settles every loop candidate inside its optimisation, so nothing is
    // left to drain once the sweeps took longer than the wait.
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::vector<varu::SubMap::ConstPtr> submaps_;

    std::unique_ptr<varu::CloudPreprocessor> preprocessor_;
    std::unique_ptr<varu::OdometryEstimationCPU> odometry_;
    std::unique_ptr<varu::SubMapping> subMapping_;
    std::unique_ptr<varu::GlobalMappingBase> global_;
    bool poseGraph_ = false;

    std::unique_ptr<TumWriter> out_;
    std::unique_ptr<DegenGuard> degen_;
    StationDet stations_;
    bool diagnostics_ = false, diagnosticsAll_ = false;
};

int Runner::fail(const std::string& line) {
    if (out_) out_->flushQuietly();
    say(line);
    return 7;
}

int Runner::failWrite(const std::string& path) { return fail(cfmt("ERREUR écriture %s", path.c_str())); }

bool Runner::startUp() {
    varu::GlobalConfig::instance(configDir_, false);
    if (!live_) {
        imu_ = readImuFile(imuPath_);
        say(cfmt("imu: %zu échantillons", imu_.size()));
    }
    preprocessor_ = std::make_unique<varu::CloudPreprocessor>();
    odometry_ = std::make_unique<varu::OdometryEstimationCPU>();
    subMapping_ = std::make_unique<varu::SubMapping>();
    poseGraph_ = talvex::envIs("DODUZ_VARU_BACKEND", "posegraph");
    if (poseGraph_) {
        if (talvex::getEnv("DODUZ_VARU_DEBUG")) spdlog::set_level(spdlog::level::debug);
        say("global mapping: POSE GRAPH (fermetures de boucle explicites)");
        global_ = std::make_unique<varu::GlobalMappingPoseGraph>();
    } else {
        global_ = std::make_unique<varu::GlobalMapping>();
    }
    return true;
}

int Runner::run() {
    try {
        startUp();
    } catch (...) {
        const auto message = currentMessage();
        return fail(cfmt("ERREUR interne du SLAM au démarrage : %s", message ? message->c_str() : "exception inconnue"));
    }
    try {
        out_ = std::make_unique<TumWriter>(outPath_);
    } catch (const TrajectoryWriteError& e) {
        return failWrite(e.path);
    }
    // Side files of an earlier run at the same path would pass for this run's.
    for (const char* suffix : {".opt.tum", ".stations.txt", ".degen.txt"}) std::remove((outPath_ + suffix).c_str());

    if (auto presses = talvex::getEnv("DODUZ_VARU_STATION_PRESSES"); presses && !presses->empty()) {
        stations_.setPresses(parsePresses(*presses));
        if (!stations_.presses().empty())
            say(cfmt("stations : %zu appui(s) STATION connus", stations_.presses().size()));
    }
    if (auto minimum = talvex::getEnv("DODUZ_VARU_STATION_MIN_S"); minimum && !minimum->empty()) {
        const std::string_view text = *minimum;
        const size_t start = text.find_first_not_of(" \t\n\v\f\r");
        if (start != std::string_view::npos) {
            auto [v, used] = talvex::parseDoublePrefix(text.substr(start));
            if (used > 0 && v > 0.5 && v < 600) stations_.setMinDuration(v);
        }
        say(cfmt("stations : durée minimale d'un tour = %.1f s", stations_.minDuration()));
    }

    std::unique_ptr<FileScanSource> fileSource;
    std::unique_ptr<LiveSource> liveSource;
    if (live_)
        liveSource = std::make_unique<LiveSource>(
            STDIN_FILENO, [](int8_t tag) { say(cfmt("flux : étiquette inconnue %d", int(tag))); });
    else
        fileSource = std::make_unique<FileScanSource>(scansPath_);
    if (auto debug = talvex::getEnv("DODUZ_VARU_DEBUG")) {
        diagnostics_ = true;
        diagnosticsAll_ = !debug->empty() && (*debug)[0] == '2';
    }

    for (;;) {
        ScanRecord rec;
        try {
            if (!(live_ ? liveSource->next(rec, imu_) : fileSource->next(rec))) break;
        } catch (const PointCountError& e) {
            const double t = handled_ == 0 ? 0.0 : e.time - firstTime_;
            return fail(cfmt("ERREUR interne du SLAM à t=%.1f s du scan (image %zu sur %u points, %zu poses écrites) : "
                             "%s corrompu (nombre de points aberrant)",
                             t, handled_ + e.queued + 1, e.count, posesWritten_, live_ ? "flux" : "scans.bin"));
        }
        try {
            if (!handle(rec)) return 7;
        } catch (const TrajectoryWriteError& e) {
            return failWrite(e.path);
        }
    }
    return finish();
}

bool Runner::handle(ScanRecord& rec) {
    const double t = rec.time;
    if (handled_ == 0) firstTime_ = t;
    varu::PreprocessedFrame::Ptr pre;
    varu::EstimationFrame::ConstPtr newest;
    try {
        while (cursor_ < imu_.size() && imu_[cursor_].t <= t + 0.12) {
            const ImuS& s = imu_[cursor_];
            const Eigen::Vector3d acc(s.acc[0], s.acc[1], s.acc[2]), gyro(s.gyro[0], s.gyro[1], s.gyro[2]);
            odometry_->insert_imu(s.t, acc, gyro);
            subMapping_->insert_imu(s.t, acc, gyro);
            global_->insert_imu(s.t, acc, gyro);
            ++cursor_;
        }
        if (!degen_) {
            DegenSettings settings;
            if (auto v = talvex::getEnv("DODUZ_VARU_DEGEN_FRAC")) settings.fraction = leadingDouble(*v);
            if (auto v = talvex::getEnv("DODUZ_VARU_DEGEN_MIN")) settings.nearRange = leadingDouble(*v);
            settings.filter = talvex::envIs("DODUZ_VARU_DEGEN_MODE", "filter");
            degen_ = std::make_unique<DegenGuard>(
                settings,
                [] {
                    auto v = talvex::getEnv("DODUZ_VARU_DEGEN_MAXGAP");
                    return v ? leadingDouble(*v) : 1.0;
                },
                say);
        }
        if (degen_->decide(t, *rec.raw, imu_, cursor_) == DegenDecision::Skip) {
            ++handled_;
            if (handled_ % 200 == 0) say(cfmt("scan %zu…", handled_));
            return true;
        }
        pre = preprocessor_->preprocess(rec.raw);
        std::vector<varu::EstimationFrame::ConstPtr> finals;
        newest = odometry_->insert_frame(pre, finals);
        for (const auto& f : finals) finalise(f);
        if (live_) {
            out_->flush();
            if (newest) {
                writeOut(STDOUT_FILENO, liveLine(newest->stamp, newest->T_world_imu));
            }
        }
    } catch (const TrajectoryWriteError&) {
        throw;
    } catch (...) {
        const auto message = currentMessage();
        if (message)
            fail(cfmt("ERREUR interne du SLAM à t=%.1f s du scan (image %zu sur %u points, %zu poses écrites) : %s",
                      t - firstTime_, handled_ + 1, rec.count, posesWritten_, message->c_str()));
        else
            fail(cfmt("ERREUR interne du SLAM à t=%.1f s du scan (image %zu, %zu poses écrites) : exception inconnue",
                      t - firstTime_, handled_ + 1, posesWritten_));
        return false;
    }
    ++handled_;
    if (diagnostics_ && (diagnosticsAll_ || handled_ < 9 || handled_ % 100 == 0)) diagnostic(rec, pre, newest);
    if (handled_ % 200 == 0) say(cfmt("scan %zu…", handled_));
    return true;
}

void Runner::finalise(const varu::EstimationFrame::ConstPtr& frame) {
    stations_.update(*frame);
    out_->write(poseLine(frame->stamp, frame->T_world_imu));
    subMapping_->insert_frame(frame);
    takeSubmaps(subMapping_->get_submaps());
    ++posesWritten_;
}

void Runner::takeSubmaps(std::vector<varu::SubMap::Ptr> submaps) {
    for (auto& m : submaps) {
        submaps_.push_back(m);
        global_->insert_submap(m);
    }
}

void Runner::diagnostic(const ScanRecord& rec, const varu::PreprocessedFrame::Ptr& pre,
                        const varu::EstimationFrame::ConstPtr& newest) const {
    double sumXyz = 0, sumT = 0;
    for (const auto& p : pre->points) sumXyz += p.x() + p.y() + p.z();
    for (double t : pre->times) sumT += t;
    size_t covCount = 0;
    double covSum = 0;
    if (newest && newest->frame && newest->frame->has_covs()) {
        covCount = newest->frame->size();
        for (const auto& c : newest->frame->covs) covSum += c.sum();
    }
    const Eigen::Vector3d p = newest ? Eigen::Vector3d(newest->T_world_imu.translation()) : Eigen::Vector3d::Zero();
    say(cfmt("DBG scan %zu: raw=%u pre=%zu sumxyz=%.9f sumt=%.9f imu=%zu covs=%zu/%.9f pose=%.9f,%.9f,%.9f", handled_,
             rec.count, pre->size(), sumXyz, sumT, cursor_, covCount, covSum, p.x(), p.y(), p.z()));
}

int Runner::finish() {
    try {
        for (const auto& f : odometry_->get_remaining_frames()) finalise(f);
        out_->close();
    } catch (const TrajectoryWriteError& e) {
        return failWrite(e.path);
    } catch (...) {
        const auto message = currentMessage();
        return fail(cfmt("ERREUR interne du SLAM au vidage de l'odométrie (fin de scan, %zu poses écrites) : %s",
                         posesWritten_, message ? message->c_str() : "exception inconnue"));
    }
    if (!talvex::envIs("DODUZ_VARU_FIN_SOUSCARTE", "0")) {
        try {
            takeSubmaps(subMapping_->submit_end_of_sequence());
        } catch (...) {
            const auto message = currentMessage();
            return fail(cfmt("ERREUR interne du SLAM à la fermeture de la dernière sous-carte (%zu poses écrites) : %s",
                             posesWritten_, message ? message->c_str() : "exception inconnue"));
        }
    }

    stations_.cloture();
    stations_.report(outPath_ + ".stations.txt");
    if (degen_) degen_->finish(outPath_ + ".degen.txt");
    say(cfmt("scans=%zu poses odom écrites=%zu, submaps=%zu, stations=%zu", handled_, posesWritten_, submaps_.size(),
             stations_.stations().size()));

    if (poseGraph_) {
        if (auto wait = talvex::getEnv("DODUZ_VARU_LOOP_WAIT")) {
            const int seconds = leadingInt(*wait);
            if (seconds > 0) {
                say(cfmt("drainage des boucles (%d s)…", seconds));
                std::this_thread::sleep_until(started_ + std::chrono::seconds(seconds));
                try {
                    global_->optimize();
                } catch (...) {
                    const auto message = currentMessage();
                    return fail(cfmt("ERREUR interne du SLAM au drainage des boucles (%zu poses écrites) : %s",
                                     posesWritten_, message ? message->c_str() : "exception inconnue"));
                }
            }
        }
    }

    say("optimisation globale…");
    try {
        global_->optimize();
    } catch (...) {
        const auto message = currentMessage();
        if (message)
            return fail(cfmt("ERREUR interne du SLAM pendant l'optimisation globale (fin de scan, %zu poses écrites) : %s",
                             posesWritten_, message->c_str()));
        return fail("ERREUR interne du SLAM pendant l'optimisation globale (fin de scan) : exception inconnue");
    }

    const std::string optPath = outPath_ + ".opt.tum";
    const auto written = writeOptimised(optPath, submaps_);
    if (!written) return failWrite(optPath);
    say(cfmt("trajectoire optimisée : %zu poses → %s", *written, optPath.c_str()));
    return 0;
}

}  // namespace

int runGorran(int argc, char** argv) {
    if (argc < 5) {
        writeOut(STDERR_FILENO, kUsage);
        return 1;
    }
    Runner runner(argv);
    try {
        return runner.run();
    } catch (...) {
        // Whatever escaped the guarded steps (memory exhausted, ...) still ends
        // with one report line and the failure status.
        const auto message = currentMessage();
        say(cfmt("ERREUR interne du SLAM : %s", message ? message->c_str() : "exception inconnue"));
        return 7;
    }
}

}  // namespace gorran
