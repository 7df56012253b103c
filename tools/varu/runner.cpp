/*
 * Runs the VARU odometry and mapping over scans and IMU samples, from files or from a live stream
 * on stdin, and writes the trajectories. A reading thread preprocesses the sweeps, a second thread
 * runs the odometry, and the calling thread writes the final frames and feeds the sub-maps; Sweep
 * objects pass between them through two bounded queues. A failing stage records a Failure and
 * stops the reading, while sweeps ahead of it still go through. Once the threads are joined, run()
 * either reports the earliest failure or calls finish(), which drains the odometry, optimises
 * globally and writes the optimised trajectory.
 */
#include "tools/varu/runner.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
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
#include "tools/varu/handoff.h"
#include "tools/varu/outputs.h"
#include "tools/varu/station_det.h"
#include "tools/varu/text.h"

namespace gorran {

namespace {

constexpr const char* kUsage =
    "usage: gorran scans.bin imu.bin config_dir out.tum\n"
    "       gorran --live - config_dir out.tum   (flux sur stdin)\n";

// Lines said on the reading thread wait there for their sweep's turn, so
// that the log reads as when the sweeps went through one at a time.
thread_local std::vector<std::string>* tHeldLines = nullptr;

// tHeldLines is set on the reading thread alone; on the other threads it is null and the line goes
// straight to the log.
void say(const std::string& line) {
    if (tHeldLines)
        tHeldLines->push_back(line);
    else
        talvex::elog(line);
}

void writeOut(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        // write() may take less than it was given, hence the loop. With SIGPIPE ignored in main, a
        // closed pipe gives -1 here instead of ending the process.
        const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
        if (w <= 0) return;  // a reader that went away does not stop the run
        off += size_t(w);
    }
}

// The text of the exception being handled, or none when it carries none.
std::optional<std::string> currentMessage() {
    // Rethrows the current exception to find its type, so this must be called from inside a catch
    // handler; with no exception in flight, a bare throw ends the program.
    try {
        throw;
    } catch (const std::exception& e) {
        return cleanMessage(e.what());
    } catch (...) {
        return std::nullopt;
    }
}

// One sweep on its way through the stages: read and preprocessed ahead, then
// the odometry, then the consumers of its final frames.
struct Sweep {
    size_t seq = 0;  // in reading order, from 0
    double t = 0;
    uint32_t count = 0;
    std::vector<ImuS> imu;  // the samples given with it
    size_t imuGiven = 0;    // samples given up to and with it
    // Set when the degeneracy guard refused the sweep. It still travels through the stages,
    // because its IMU samples are needed and it counts as handled.
    bool skip = false;
    // Null for a skipped sweep; released by the odometry stage once the diagnostic has been made.
    varu::PreprocessedFrame::Ptr pre;
    std::vector<std::string> lines;  // said while it was read
    // Filled by insert_frame, and not necessarily with this sweep's own frame: the newest estimate
    // is returned apart.
    std::vector<varu::EstimationFrame::ConstPtr> finals;
    // Composed by the odometry stage but put out by the last stage, so that they follow the order
    // of the log.
    std::string live, diagnostic;
};

// A stage's failure. The first one in reading order is reported, once every
// sweep before it went through all stages, with the counts of that moment.
struct Failure {
    enum class Kind { Sweep, PointCount, Write, Other };
    Kind kind = Kind::Sweep;
    size_t seq = 0;
    double t = 0;
    uint32_t count = 0;
    // Used for PointCount alone, where report() adds it to the handled sweeps to number the bad
    // image.
    size_t queued = 0;
    std::optional<std::string> message;
    std::string path;
    // Carries an exception from a stage's thread to the calling thread, where report() rethrows
    // it.
    std::exception_ptr other;
    std::vector<std::string> lines;  // said before it
};

// What a sweep threw, from inside the handler that caught it.
Failure sweepFailure(size_t seq, const Sweep& sweep, std::vector<std::string> lines = {}) {
    Failure f;
    f.seq = seq;
    f.t = sweep.t;
    f.count = sweep.count;
    f.message = currentMessage();
    f.lines = std::move(lines);
    return f;
}

class Runner {
public:
    // Reads argv[1] to argv[4], so the caller must have checked argc. In live mode the second
    // argument is a placeholder and no IMU file is read.
    explicit Runner(char** argv)
        : live_(std::string(argv[1]) == "--live"),
          scansPath_(argv[1]),
          imuPath_(argv[2]),
          configDir_(argv[3]),
          outPath_(argv[4]),
          stations_(say),
          axes_(say) {}

    int run();

private:
    bool startUp();
    void readStage(FileScanSource* file, LiveSource* live, Handoff<Sweep>& out);
    void prepare(ScanRecord& rec, Sweep& sweep);
    void odometryStage(Handoff<Sweep>& in, Handoff<Sweep>& out);
    void finaliseStage(Handoff<Sweep>& in);
    void failAt(Failure failure);
    void stop();
    int report(const Failure& failure);
    void finalise(const varu::EstimationFrame::ConstPtr& frame);
    void takeSubmaps(std::vector<varu::SubMap::Ptr> submaps);
    int finish();
    int failWrite(const std::string& path);
    int fail(const std::string& line);
    std::string diagnostic(const Sweep& sweep, const varu::EstimationFrame::ConstPtr& newest) const;

    bool live_;
    std::string scansPath_, imuPath_, configDir_, outPath_;

    std::vector<ImuS> imu_;  // the reading stage's
    size_t cursor_ = 0;  // first sample not yet given to VARU
    // Sweeps that went through the last stage, skipped ones included. Written by the calling
    // thread; error reports number the failing image from it.
    size_t handled_ = 0;
    size_t posesWritten_ = 0;
    // Time of the first sweep, set on the reading thread and read after it is joined; error
    // reports give times relative to it.
    double firstTime_ = 0;
    // The loop wait runs from here, beside the scan loop: the back end
    // settles every loop candidate inside its optimisation, so nothing is
    // left to drain once the sweeps took longer than the wait.
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    // The same sub-maps that global_ received, kept because finish() reads their T_world_origin
    // after the global optimisation.
    std::vector<varu::SubMap::ConstPtr> submaps_;

    std::unique_ptr<varu::CloudPreprocessor> preprocessor_;
    std::unique_ptr<varu::OdometryEstimationCPU> odometry_;
    std::unique_ptr<varu::SubMapping> subMapping_;
    std::unique_ptr<varu::GlobalMappingBase> global_;
    bool poseGraph_ = false;

    std::unique_ptr<TumWriter> out_;
    // Made with the first sweep, so it stays null when none was read.
    std::unique_ptr<DegenGuard> degen_;
    StationDet stations_;
    AxisReport axes_;
    bool diagnostics_ = false, diagnosticsAll_ = false;

    // Guards failure_ while the stages run, since all three can fail at about the same time. After
    // the join, run() reads it without the lock.
    std::mutex failureLock_;
    std::optional<Failure> failure_;
    std::vector<std::string> leftLines_;  // said by the reading stage after its last sweep
    std::atomic<bool> stopping_{false};
    int wake_[2] = {-1, -1};  // written to let a reader blocked on the live stream go
};

// Flushes first, so that the poses written so far are in the file when the error line appears.
// out_ is still null if start-up failed. The 7 is the exit status of a failed run.
int Runner::fail(const std::string& line) {
    if (out_) out_->flushQuietly();
    say(line);
    return 7;
}

int Runner::failWrite(const std::string& path) { return fail(cfmt("ERREUR écriture %s", path.c_str())); }

bool Runner::startUp() {
    varu::GlobalConfig::instance(configDir_, false);
    // In live mode imu_ starts empty and is handed to the live source with each read.
    if (!live_) {
        imu_ = readImuFile(imuPath_);
        say(cfmt("imu: %zu échantillons", imu_.size()));
    }
    preprocessor_ = std::make_unique<varu::CloudPreprocessor>();
    odometry_ = std::make_unique<varu::OdometryEstimationCPU>();
    subMapping_ = std::make_unique<varu::SubMapping>();
    // Any other value, or none, selects GlobalMapping. The flag is kept because the loop wait in
    // finish() applies to the pose graph alone.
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
        // Opening truncates out.tum, so it comes after start-up: a run that fails on its
        // configuration leaves an earlier trajectory as it was.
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
        // Leading white space is skipped, then a number is accepted if it lies strictly between
        // 0.5 and 600. Otherwise the duration stays as it was, and the line below tells which
        // value is in force.
        const size_t start = text.find_first_not_of(" \t\n\v\f\r");
        if (start != std::string_view::npos) {
            auto [v, used] = talvex::parseDoublePrefix(text.substr(start));
            if (used > 0 && v > 0.5 && v < 600) stations_.setMinDuration(v);
        }
        say(cfmt("stations : durée minimale d'un tour = %.1f s", stations_.minDuration()));
    }

    // Exactly one of the two is made. They are declared outside the block of the threads so that
    // they outlive the reading thread.
    std::unique_ptr<FileScanSource> fileSource;
    std::unique_ptr<LiveSource> liveSource;
    if (live_)
        liveSource = std::make_unique<LiveSource>(
            STDIN_FILENO, [](int8_t tag) { say(cfmt("flux : étiquette inconnue %d", int(tag))); });
    else
        fileSource = std::make_unique<FileScanSource>(scansPath_);
    // The variable being set, even to nothing, turns diagnostics on for a selection of sweeps; a
    // value starting with 2 asks for all of them.
    if (auto debug = talvex::getEnv("DODUZ_VARU_DEBUG")) {
        diagnostics_ = true;
        diagnosticsAll_ = !debug->empty() && (*debug)[0] == '2';
    }

    {
        // Reading with preprocessing, the odometry, and the final frames'
        // consumers each on a thread of their own (the last on this one), with
        // a few sweeps queued between them: on two processors one stage's
        // serial parts run beside another's. Each stage still sees the sweeps
        // in order.
        if (::pipe2(wake_, O_CLOEXEC) == 0) {
            if (liveSource) liveSource->stopWhenReadable(wake_[0]);
            if (fileSource) fileSource->stopWhenReadable(wake_[0]);
        }
        // The bounds limit how many clouds are held in memory: a stage that runs ahead waits in
        // push().
        Handoff<Sweep> toOdometry(2), toFinalise(4);
        std::thread reader, odometry;
        // Joins the threads on every way out of the block. It is declared after the queues and
        // threads, so its destructor runs before theirs; destroying a std::thread that is still
        // joinable would end the program.
        struct Joiner {
            Runner& r;
            Handoff<Sweep>& a;
            Handoff<Sweep>& b;
            std::thread& reader;
            std::thread& odometry;
            ~Joiner() {
                // While an exception unwinds, nobody empties the queues any more, so both are
                // abandoned to release a thread blocked in push() or pop(). Without this the joins
                // below could wait for ever.
                if (std::uncaught_exceptions() > 0) {
                    r.stop();
                    a.abandon();
                    b.abandon();
                }
                if (reader.joinable()) reader.join();
                if (odometry.joinable()) odometry.join();
                // The descriptors are closed after the joins, since the reader may be waiting on
                // one and the odometry thread may write to the other through stop().
                for (int& fd : r.wake_) {
                    if (fd >= 0) ::close(fd);
                    fd = -1;
                }
            }
        } joiner{*this, toOdometry, toFinalise, reader, odometry};
        reader = std::thread([&] { readStage(fileSource.get(), liveSource.get(), toOdometry); });
        odometry = std::thread([&] { odometryStage(toOdometry, toFinalise); });
        finaliseStage(toFinalise);
    }
    // Both threads are joined here, so failure_, leftLines_ and the counters can be read without a
    // lock.
    if (failure_) return report(*failure_);
    for (const auto& line : leftLines_) say(line);
    return finish();
}

void Runner::stop() {
    // The exchange lets one caller through, so the wake-up byte is written once however many
    // stages fail.
    if (stopping_.exchange(true)) return;
    if (wake_[1] >= 0) {
        const char byte = 1;
        const ssize_t w = ::write(wake_[1], &byte, 1);
        (void)w;
    }
}

void Runner::failAt(Failure failure) {
    {
        std::lock_guard<std::mutex> lock(failureLock_);
        // The lowest sequence number wins, whatever the order of arrival. If the reader fails at
        // sweep 7 and the odometry then fails at sweep 5, the failure at 5 is reported. At equal
        // numbers the first one recorded stays.
        if (!failure_ || failure.seq < failure_->seq) failure_ = std::move(failure);
    }
    stop();
}

void Runner::readStage(FileScanSource* file, LiveSource* live, Handoff<Sweep>& out) {
    std::vector<std::string> held;
    // From here on, say() on this thread collects into held, whose lines leave with the next sweep
    // or failure.
    tHeldLines = &held;
    size_t seq = 0;
    try {
        while (!stopping_) {
            ScanRecord rec;
            try {
                if (!(live ? live->next(rec, imu_) : file->next(rec))) break;
            } catch (const PointCountError& e) {
                Failure f;
                f.kind = Failure::Kind::PointCount;
                f.seq = seq;
                f.t = e.time;
                f.count = e.count;
                f.queued = e.queued;
                f.lines = std::move(held);
                failAt(std::move(f));
                break;
            }
            // next() may have returned because of the wake-up, so the flag is looked at again
            // before the record is used.
            if (stopping_) break;
            Sweep sweep;
            sweep.seq = seq;
            sweep.t = rec.time;
            sweep.count = rec.count;
            // Set before prepare(), so that a failure in the very first sweep is already reported
            // with a time relative to it.
            if (seq == 0) firstTime_ = rec.time;
            try {
                prepare(rec, sweep);
            } catch (...) {
                failAt(sweepFailure(seq, sweep, std::move(held)));
                break;
            }
            // A moved-from vector has no specified content, so held is cleared before it collects
            // the next sweep's lines.
            sweep.lines = std::move(held);
            held.clear();
            if (!out.push(std::move(sweep))) break;
            ++seq;
        }
    } catch (...) {
        Failure f;
        f.kind = Failure::Kind::Other;
        f.seq = seq;
        f.other = std::current_exception();
        f.lines = std::move(held);
        failAt(std::move(f));
    }
    // held dies with this function, so the pointer to it is dropped first. Lines said after the
    // last sweep are kept for run() to say once the other sweeps are through.
    tHeldLines = nullptr;
    leftLines_ = std::move(held);
    // Closed, not abandoned, after a failure too: the sweeps already queued come before the
    // failing one and must still reach the trajectory and the counts.
    out.close();
}

// The sweep's IMU samples, the degeneracy guard and the preprocessing.
void Runner::prepare(ScanRecord& rec, Sweep& sweep) {
    // The sweep gets the samples up to 0.12 s past its time stamp: at t = 10.0 a sample at 10.10
    // goes with it, while one at 10.13 waits for the next sweep. cursor_ moves forward and never
    // back, so no sample is given twice.
    const double t = rec.time;
    while (cursor_ < imu_.size() && imu_[cursor_].t <= t + 0.12) sweep.imu.push_back(imu_[cursor_++]);
    sweep.imuGiven = cursor_;
    // The guard is made once and kept, with the settings read from the environment at the first
    // sweep.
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
    // The samples were collected above, so a skipped sweep still brings them to the later stages;
    // only its cloud is left out, and pre stays null.
    if (degen_->decide(t, *rec.raw, imu_, cursor_) == DegenDecision::Skip) {
        sweep.skip = true;
        return;
    }
    sweep.pre = preprocessor_->preprocess(rec.raw);
}

void Runner::odometryStage(Handoff<Sweep>& in, Handoff<Sweep>& out) {
    Sweep sweep;
    try {
        while (in.pop(sweep)) {
            varu::EstimationFrame::ConstPtr newest;
            try {
                // The samples go in before the frame they accompany, and also when the sweep is
                // skipped, so that the odometry sees no gap in the IMU data.
                for (const ImuS& s : sweep.imu)
                    odometry_->insert_imu(s.t, Eigen::Vector3d(s.acc[0], s.acc[1], s.acc[2]),
                                          Eigen::Vector3d(s.gyro[0], s.gyro[1], s.gyro[2]));
                if (!sweep.skip) newest = odometry_->insert_frame(sweep.pre, sweep.finals);
            } catch (...) {
                // The failing sweep never reaches the last stage, which would have said its lines,
                // so the failure takes them along.
                failAt(sweepFailure(sweep.seq, sweep, std::move(sweep.lines)));
                break;
            }
            if (!sweep.skip) {
                // The live line shows the newest estimate; out.tum receives the final frames
                // instead.
                if (live_ && newest) sweep.live = liveLine(newest->stamp, newest->T_world_imu);
                const size_t handled = sweep.seq + 1;
                // Without the full setting, sweeps 1 to 8 and every hundredth one are described.
                if (diagnostics_ && (diagnosticsAll_ || handled < 9 || handled % 100 == 0))
                    sweep.diagnostic = diagnostic(sweep, newest);
            }
            // The preprocessed cloud is let go before queueing, as the last stage does not use it.
            // The diagnostic above still reads it, so the order matters.
            sweep.pre.reset();
            if (!out.push(std::move(sweep))) break;
        }
    } catch (...) {
        Failure f;
        f.kind = Failure::Kind::Other;
        f.seq = sweep.seq;
        f.other = std::current_exception();
        failAt(std::move(f));
    }
    // Abandoning the input frees a reader blocked in push(); closing the output lets the last
    // stage finish the sweeps already passed on.
    in.abandon();
    out.close();
}

void Runner::finaliseStage(Handoff<Sweep>& in) {
    Sweep sweep;
    while (in.pop(sweep)) {
        // The lines said while reading come out here, just before the sweep's own results, which
        // keeps the log in sweep order.
        for (const auto& line : sweep.lines) say(line);
        try {
            // Both mappers get the sweep's samples before its final frames are inserted.
            for (const ImuS& s : sweep.imu) {
                const Eigen::Vector3d acc(s.acc[0], s.acc[1], s.acc[2]), gyro(s.gyro[0], s.gyro[1], s.gyro[2]);
                subMapping_->insert_imu(s.t, acc, gyro);
                global_->insert_imu(s.t, acc, gyro);
            }
            for (const auto& f : sweep.finals) finalise(f);
            if (live_ && !sweep.skip) {
                // The file is flushed before the live line goes out, so that a reader who gets the
                // line finds the final poses so far in out.tum. A flush that fails throws and ends
                // the run as a write failure.
                out_->flush();
                if (!sweep.live.empty()) writeOut(STDOUT_FILENO, sweep.live);
            }
        } catch (const TrajectoryWriteError& e) {
            Failure f;
            f.kind = Failure::Kind::Write;
            f.seq = sweep.seq;
            f.path = e.path;
            failAt(std::move(f));
            break;
        } catch (...) {
            // No lines are passed on, since those of this sweep were said at the top of the loop.
            failAt(sweepFailure(sweep.seq, sweep));
            break;
        }
        // Reached after the whole sweep succeeded, so in a failure the bad image is number
        // handled_ + 1.
        ++handled_;
        if (!sweep.diagnostic.empty()) say(sweep.diagnostic);
        if (handled_ % 200 == 0) say(cfmt("scan %zu…", handled_));
    }
    // After a failure this releases an odometry thread blocked in push(), which then abandons its
    // own input and so releases the reader.
    in.abandon();
}

int Runner::report(const Failure& f) {
    for (const auto& line : f.lines) say(line);
    switch (f.kind) {
        case Failure::Kind::PointCount:
            // With 10 sweeps handled and 2 queued, the bad image is number 13. The time is given
            // as 0.0 when no sweep was handled, as firstTime_ may not have been set then.
            return fail(cfmt("ERREUR interne du SLAM à t=%.1f s du scan (image %zu sur %u points, %zu poses écrites) : "
                             "%s corrompu (nombre de points aberrant)",
                             handled_ == 0 ? 0.0 : f.t - firstTime_, handled_ + f.queued + 1, f.count, posesWritten_,
                             live_ ? "flux" : "scans.bin"));
        case Failure::Kind::Write:
            return failWrite(f.path);
        case Failure::Kind::Other:
            // Goes on to the catch in runGorran, which turns it into the general error line.
            std::rethrow_exception(f.other);
        case Failure::Kind::Sweep:
            break;
    }
    if (f.message)
        return fail(cfmt("ERREUR interne du SLAM à t=%.1f s du scan (image %zu sur %u points, %zu poses écrites) : %s",
                         f.t - firstTime_, handled_ + 1, f.count, posesWritten_, f.message->c_str()));
    return fail(cfmt("ERREUR interne du SLAM à t=%.1f s du scan (image %zu, %zu poses écrites) : exception inconnue",
                     f.t - firstTime_, handled_ + 1, posesWritten_));
}

void Runner::finalise(const varu::EstimationFrame::ConstPtr& frame) {
    stations_.update(*frame);
    axes_.update(*frame);
    // The pose is written before the sub-mapping sees the frame, whereas posesWritten_ rises at
    // the end, once the resulting sub-maps were taken as well.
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

// Needs sweep.pre, so it is called for sweeps that were not skipped and before the odometry stage
// releases the cloud. The sums condense points, times and covariances into numbers that two runs
// can be compared by.
std::string Runner::diagnostic(const Sweep& sweep, const varu::EstimationFrame::ConstPtr& newest) const {
    const varu::PreprocessedFrame& pre = *sweep.pre;
    double sumXyz = 0, sumT = 0;
    for (const auto& p : pre.points) sumXyz += p.x() + p.y() + p.z();
    for (double t : pre.times) sumT += t;
    size_t covCount = 0;
    double covSum = 0;
    if (newest && newest->frame && newest->frame->has_covs()) {
        covCount = newest->frame->size();
        for (const auto& c : newest->frame->covs) covSum += c.sum();
    }
    const Eigen::Vector3d p = newest ? Eigen::Vector3d(newest->T_world_imu.translation()) : Eigen::Vector3d::Zero();
    return cfmt("DBG scan %zu: raw=%u pre=%zu sumxyz=%.9f sumt=%.9f imu=%zu covs=%zu/%.9f pose=%.9f,%.9f,%.9f",
                sweep.seq + 1, sweep.count, pre.size(), sumXyz, sumT, sweep.imuGiven, covCount, covSum, p.x(), p.y(),
                p.z());
}

int Runner::finish() {
    try {
        // Frames the odometry still held take the same path as the others. out.tum is closed right
        // after, before the long optimisation, so it is complete even if a later step fails.
        for (const auto& f : odometry_->get_remaining_frames()) finalise(f);
        out_->close();
    } catch (const TrajectoryWriteError& e) {
        return failWrite(e.path);
    } catch (...) {
        const auto message = currentMessage();
        return fail(cfmt("ERREUR interne du SLAM au vidage de l'odométrie (fin de scan, %zu poses écrites) : %s",
                         posesWritten_, message ? message->c_str() : "exception inconnue"));
    }
    // Submits the sub-map still being built unless the variable is 0. The optimised file is made
    // from the submitted sub-maps, so frames found in none of them get no line there.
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
    axes_.finish();
    say(cfmt("scans=%zu poses odom écrites=%zu, submaps=%zu, stations=%zu", handled_, posesWritten_, submaps_.size(),
             stations_.stations().size()));

    if (poseGraph_) {
        if (auto wait = talvex::getEnv("DODUZ_VARU_LOOP_WAIT")) {
            const int seconds = leadingInt(*wait);
            if (seconds > 0) {
                say(cfmt("drainage des boucles (%d s)…", seconds));
                // Counts from the start of the run, not from here: with a wait of 60 s and 45 s
                // gone, it sleeps 15 s; with 80 s gone it returns at once.
                std::this_thread::sleep_until(started_ + std::chrono::seconds(seconds));
                try {
                    // An extra pass after the wait; the optimisation below still runs.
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
    // Must follow the optimisation, because the lines are worked out from the T_world_origin of
    // the sub-maps at this moment.
    const auto written = writeOptimised(optPath, submaps_);
    if (!written) return failWrite(optPath);
    say(cfmt("trajectoire optimisée : %zu poses → %s", *written, optPath.c_str()));
    return 0;
}

}  // namespace

int runGorran(int argc, char** argv) {
    // The program name and four arguments make five. The usage goes directly to stderr and the
    // status is 1, distinct from the 7 of a failed run.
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
