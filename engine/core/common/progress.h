#pragma once
#include <functional>
#include <string>
#include <vector>

namespace talvex {

// The running job's progress and the notices it leaves for the application:
// process-wide, each behind its own lock, held only while a value is copied.

class Progress {
public:
    static double get();
    static void set(double v);
    static std::string stage();
    static void setStage(const std::string& s);
    // The stages the running job has set so far, in order (one entry for a
    // stage set again in a row); once it has ended (the empty stage), the
    // last job's, until the next job sets its first stage.
    static std::vector<std::string> stagesPassed();
    // Called with each stage set, on the setting thread: a test sees stages
    // too short for a poll to catch. None by default; empty to remove.
    static void observeStages(std::function<void(const std::string&)> observer);
};

// Forwards a writer's or decoder's progress fraction to the Progress store.
void reportProgress(double v);

class Notice {
public:
    // Appends the entry unless an identical entry is already listed.
    static void set(const std::string& entry);
    static void reset();
    static std::string get();
};

}  // namespace talvex
