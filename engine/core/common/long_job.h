#pragma once

namespace talvex {

// Held for the length of a long job: keeps the machine from idle sleep through
// logind's inhibitor lock when the system offers one, and does nothing
// otherwise. The thread's priority is left as it is.
class LongJobGuard {
public:
    LongJobGuard();
    ~LongJobGuard();
    LongJobGuard(const LongJobGuard&) = delete;
    LongJobGuard& operator=(const LongJobGuard&) = delete;
    bool holdsInhibitor() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace talvex
