/*
 * Times are kept in one process-wide record behind a mutex, next to the wall and processor
 * readings of the last mark. begin clears the record and takes both readings; mark charges the
 * differences to a stage and moves the readings on, so marks in sequence leave no gap.
 */
#include "engine/extraction/extraction_times.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace talvex::ExtractionTimes {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex gMutex;
Record gRecord;
Clock::time_point gLastWall = Clock::now();
double gLastCpu = 0;

}  // namespace

double processCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double peakResidentMb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

void begin() {
    std::lock_guard lock(gMutex);
    gRecord = {};
    gLastWall = Clock::now();
    gLastCpu = processCpuSeconds();
}

void mark(const std::string& stage, double childCpu) {
    // Read before the lock is taken, so a wait for the mutex is not charged to this stage.
    const auto now = Clock::now();
    const double cpu = processCpuSeconds();
    std::lock_guard lock(gMutex);
    auto it = std::find_if(gRecord.stages.begin(), gRecord.stages.end(),
                           [&](const Stage& s) { return s.name == stage; });
    if (it == gRecord.stages.end()) it = gRecord.stages.insert(gRecord.stages.end(), Stage{stage});
    it->wall += std::chrono::duration<double>(now - gLastWall).count();
    // RUSAGE_SELF leaves children out, hence childCpu: from 10 s to 12 s with 3 s of children adds
    // 5 s.
    it->cpu += cpu - gLastCpu + childCpu;
    it->peakMb = peakResidentMb();
    gLastWall = now;
    gLastCpu = cpu;
}

void beside(const std::string& name, double wall, double cpu) {
    std::lock_guard lock(gMutex);
    gRecord.beside.push_back({name, wall, cpu});
}

Record last() {
    std::lock_guard lock(gMutex);
    return gRecord;
}

}  // namespace talvex::ExtractionTimes
