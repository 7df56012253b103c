#pragma once
// Where an extraction's time goes, for benchmarks and the log: each stage on
// the job's own path gets the wall-clock time since the previous mark and the
// engine process's processor time over it (every thread of it, plus the
// children the stage waited for), so that the stages add up to the whole job.
// Work running beside that path (the trials) is listed apart.
#include <string>
#include <vector>

namespace talvex::ExtractionTimes {

struct Stage {
    std::string name;
    double wall = 0;  // seconds
    double cpu = 0;   // processor seconds
    double peakMb = 0;  // the process's peak resident memory when the stage last ended
};

struct Record {
    std::vector<Stage> stages;  // in the order first marked; a stage marked again adds to its entry
    std::vector<Stage> beside;  // in the order reported
};

// Starts a new record; the clocks start now.
void begin();
// Charges the time since the last mark (or begin) to `stage`, with
// `childCpu` processor seconds of children the stage ran to their end.
void mark(const std::string& stage, double childCpu = 0);
// One piece of work that ran beside the stages.
void beside(const std::string& name, double wall, double cpu);

Record last();

// Processor seconds of this process so far, all threads.
double processCpuSeconds();
// The process's peak resident memory so far, MB.
double peakResidentMb();

}  // namespace talvex::ExtractionTimes
