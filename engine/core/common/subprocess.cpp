#include "engine/core/common/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <thread>

#include "engine/core/common/env.h"

namespace talvex {

std::string findInPath(const std::string& name, const std::string& pathList) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
    size_t start = 0;
    while (start <= pathList.size()) {
        size_t end = pathList.find(':', start);
        if (end == std::string::npos) end = pathList.size();
        std::string dir = pathList.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string cand = dir + "/" + name;
        struct stat st {};
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
            return cand;
        start = end + 1;
    }
    return "";
}

namespace {

struct Pipe {
    int r = -1, w = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        r = fds[0];
        w = fds[1];
        return true;
    }
    void closeBoth() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
        r = w = -1;
    }
};

using Clock = std::chrono::steady_clock;

// True once the child has ended, without reaping it: while it is a zombie its
// pid (and so its process group) cannot be taken by another process.
bool hasEnded(pid_t pid) {
    siginfo_t info {};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
        if (errno != EINTR) return true;
    return info.si_pid == pid;
}

// Waits until the child ends or the deadline passes; true when it ended.
bool waitUntil(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        if (hasEnded(pid)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Terminate request to the child's whole group, a short grace, then a kill of
// whatever is left (programs the child started included).
void stopGroup(pid_t pid) {
    ::kill(-pid, SIGTERM);
    waitUntil(pid, Clock::now() + std::chrono::milliseconds(500));
    ::kill(-pid, SIGKILL);
}

constexpr int kKeep = -1;     // the stream stays the parent's
constexpr int kDevNull = -2;  // the stream is /dev/null

struct SpawnPlan {
    const char* program = nullptr;
    char** argv = nullptr;
    char** envp = nullptr;
    const char* cwd = nullptr;
    int fd[3] = {kKeep, kKeep, kKeep};  // what becomes the child's 0, 1 and 2
    bool ownGroup = false;
    std::optional<int> nice;  // the child's niceness, when not the caller's
};

// The child's side between vfork and exec: it shares the parent's memory, so
// only calls safe in a signal handler, and it never returns.
[[noreturn]] __attribute__((noinline)) void execInChild(const SpawnPlan& plan, pid_t parent, const sigset_t& mask,
                                                        volatile int* failure) {
    // Handlers are the parent's code: the child takes the defaults.
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction sa {};
        if (s == SIGKILL || s == SIGSTOP || ::sigaction(s, nullptr, &sa) != 0) continue;
        if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) continue;
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = 0;
        sigemptyset(&sa.sa_mask);
        ::sigaction(s, &sa, nullptr);
    }
    auto fail = [failure]() {
        *failure = errno ? errno : ECHILD;
        ::_exit(127);
    };
    if (plan.ownGroup && ::setpgid(0, 0) != 0) fail();
    // Raising one's own niceness is always allowed; a refusal would leave the
    // child at the caller's priority, which runs it still.
    if (plan.nice) (void)::setpriority(PRIO_PROCESS, 0, *plan.nice);
    // The child ends with its parent, however the parent ends; a parent
    // killed before the request was made is seen by its pid having changed.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail();
    if (::getppid() != parent) ::_exit(127);
    int fd[3];
    for (int i = 0; i < 3; ++i) {
        fd[i] = plan.fd[i];
        // A source among 0..2 would be overwritten by an earlier stream.
        if (fd[i] >= 0 && fd[i] < 3 && fd[i] != i && (fd[i] = ::fcntl(fd[i], F_DUPFD, 3)) < 0) fail();
    }
    for (int i = 0; i < 3; ++i) {
        int source = fd[i];
        if (source == kKeep) continue;
        if (source == kDevNull && (source = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY)) < 0) fail();
        if (source == i) {
            if (::fcntl(i, F_SETFD, 0) != 0) fail();
        } else {
            if (::dup2(source, i) < 0) fail();
            if (plan.fd[i] == kDevNull) ::close(source);
        }
    }
    // The child gets its three streams only: no descriptor of ours left open
    // by mistake (a socket, a lock, a pipe) outlives us in it.
    ::close_range(3, ~0u, 0);
    if (plan.cwd && ::chdir(plan.cwd) != 0) fail();
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    fail();
    ::_exit(127);
}

// Starts the plan's program; its pid, or -1 with `error` set. vfork spares
// copying a large parent's memory; every signal is held meanwhile so that no
// handler of ours runs in the child on the shared memory. The request to end
// with the parent follows the calling thread, which waits for the child.
pid_t spawn(const SpawnPlan& plan, int& error) {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = ::getpid();
    volatile int failure = 0;
    const pid_t pid = ::vfork();
    if (pid == 0) execInChild(plan, parent, old, &failure);
    const int forkErrno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        error = forkErrno;
        return -1;
    }
    if (failure != 0) {
        error = failure;
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        return -1;
    }
    return pid;
}

// The child's three streams: pipes where the command asks for them.
struct ChildStreams {
    Pipe in, out, err;
    bool wantIn = false, outPipe = false;

    explicit ChildStreams(const ChildCommand& command)
        : wantIn(!command.stdinData.empty()),
          outPipe(command.out == ChildCommand::Out::Capture || command.out == ChildCommand::Out::Stream) {}
    bool open(const ChildCommand& command) {
        if ((wantIn && !in.open()) || (outPipe && !out.open()) ||
            (command.err == ChildCommand::Err::Lines && !err.open())) {
            closeAll();
            return false;
        }
        return true;
    }
    // The child's ends, once it has them.
    void closeChildEnds() {
        if (in.r >= 0) { ::close(in.r); in.r = -1; }
        if (out.w >= 0) { ::close(out.w); out.w = -1; }
        if (err.w >= 0) { ::close(err.w); err.w = -1; }
    }
    void closeAll() {
        in.closeBoth();
        out.closeBoth();
        err.closeBoth();
    }
};

// Starts the program with its streams, folder, environment and (with a time
// limit) a process group of its own; its pid, or -1 with `error` set.
pid_t spawnChild(const ChildCommand& command, const std::string& program, const std::vector<std::string>& env,
                 const ChildStreams& s, int& error) {
    std::vector<char*> argv, envp;
    for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    SpawnPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.cwd = command.cwd.empty() ? nullptr : command.cwd.c_str();
    plan.fd[0] = s.wantIn ? s.in.r : kDevNull;
    plan.fd[1] = s.outPipe ? s.out.w : command.out == ChildCommand::Out::Discard ? kDevNull : kKeep;
    plan.fd[2] = command.err == ChildCommand::Err::Lines ? s.err.w
                 : command.err == ChildCommand::Err::Discard ? kDevNull
                                                              : kKeep;
    // A child with a time limit leads its own process group, so that what it
    // starts in turn can be stopped with it.
    plan.ownGroup = command.timeoutSeconds.has_value();
    if (command.niceness > 0) {
        // The calling thread's niceness (Linux keeps one per thread), which the child would inherit.
        errno = 0;
        const int own = ::getpriority(PRIO_PROCESS, 0);
        if (errno == 0) plan.nice = std::min(19, own + std::min(command.niceness, 40));
    }
    return spawn(plan, error);
}

// The next piece of the input, written without blocking.
void feedInput(const ChildCommand& command, Pipe& in, size_t& inOff) {
    // A child that stops reading must not kill us with SIGPIPE.
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    ssize_t w = ::write(in.w, command.stdinData.data() + inOff, command.stdinData.size() - inOff);
    if (w < 0 && errno == EPIPE) {
        timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    if (w > 0) inOff += size_t(w);
    if (w < 0 && errno != EAGAIN && errno != EINTR) inOff = command.stdinData.size();
    if (inOff >= command.stdinData.size()) { ::close(in.w); in.w = -1; }
}

// Standard error's complete lines, handed over one by one as they come.
void readErrorLines(const ChildCommand& command, Pipe& err, char* buf, size_t size, std::string& errBuf) {
    ssize_t r = ::read(err.r, buf, size);
    if (r > 0) {
        errBuf.append(buf, size_t(r));
        size_t nl;
        while ((nl = errBuf.find('\n')) != std::string::npos) {
            std::string line = errBuf.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            errBuf.erase(0, nl + 1);
            if (command.onStderrLine) command.onStderrLine(line);
        }
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(err.r);
        err.r = -1;
    }
}

// The input fed and the outputs read until every stream is closed or the
// deadline passes; true when it passed.
bool pumpStreams(const ChildCommand& command, ChildStreams& s, Clock::time_point deadline, ChildResult& result) {
    const bool limited = command.timeoutSeconds.has_value();
    Pipe &in = s.in, &out = s.out, &err = s.err;
    size_t inOff = 0;
    if (s.wantIn) ::fcntl(in.w, F_SETFL, O_NONBLOCK);
    else in.closeBoth();
    std::string errBuf;
    char buf[65536];
    bool pastDeadline = false;
    while (out.r >= 0 || err.r >= 0 || in.w >= 0) {
        int waitMs = -1;
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                pastDeadline = true;
                break;
            }
            waitMs = int(std::min<int64_t>(left, 1000));
        }
        pollfd fds[3];
        int n = 0;
        int iOut = -1, iErr = -1, iIn = -1;
        if (out.r >= 0) { fds[n] = {out.r, POLLIN, 0}; iOut = n++; }
        if (err.r >= 0) { fds[n] = {err.r, POLLIN, 0}; iErr = n++; }
        if (in.w >= 0) { fds[n] = {in.w, POLLOUT, 0}; iIn = n++; }
        if (::poll(fds, nfds_t(n), waitMs) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (iIn >= 0 && fds[iIn].revents) feedInput(command, in, inOff);
        if (iOut >= 0 && fds[iOut].revents) {
            ssize_t r = ::read(out.r, buf, sizeof buf);
            if (r > 0 && command.out == ChildCommand::Out::Stream) {
                if (command.onStdoutChunk) command.onStdoutChunk(std::string_view(buf, size_t(r)));
            } else if (r > 0) {
                result.stdoutText.append(buf, size_t(r));
            }
            else if (r == 0 || (errno != EINTR && errno != EAGAIN)) { ::close(out.r); out.r = -1; }
        }
        if (iErr >= 0 && fds[iErr].revents) readErrorLines(command, err, buf, sizeof buf, errBuf);
    }
    if (!errBuf.empty() && command.onStderrLine) command.onStderrLine(errBuf);
    return pastDeadline;
}

// The child reaped: stopped with its group when past its time, its exit
// status and processor seconds read.
void reapChild(const ChildCommand& command, pid_t pid, bool pastDeadline, Clock::time_point deadline,
               ChildResult& result) {
    if (command.timeoutSeconds) {
        const bool ended = !pastDeadline ? waitUntil(pid, deadline) : hasEnded(pid);
        // Whatever the child left running in its group goes too.
        if (!ended) {
            result.timedOut = true;
            stopGroup(pid);
        } else {
            ::kill(-pid, SIGKILL);
        }
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    result.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exitCode = 128 + WTERMSIG(status);
}

}  // namespace

ChildResult runChild(const ChildCommand& command) {
    ChildResult result;
    if (command.argv.empty()) {
        result.error = "aucun programme";
        return result;
    }
    std::vector<std::string> env = command.env ? *command.env : childEnvironment();
    std::string pathList = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& e : env)
        if (e.rfind("PATH=", 0) == 0) pathList = e.substr(5);
    const std::string program = findInPath(command.argv[0], pathList);
    if (program.empty()) {
        result.error = "programme introuvable ou non exécutable : " + command.argv[0];
        return result;
    }

    ChildStreams streams(command);
    if (!streams.open(command)) {
        result.error = std::string("tube impossible : ") + std::strerror(errno);
        return result;
    }
    Clock::time_point deadline = Clock::time_point::max();
    if (command.timeoutSeconds) {
        const double seconds = std::isnan(*command.timeoutSeconds) ? 0.0 : std::max(0.0, *command.timeoutSeconds);
        // Beyond a year is no limit in practice; the clamp keeps the sum finite.
        deadline = Clock::now() + std::chrono::milliseconds(int64_t(std::min(seconds, 3.2e7) * 1000.0));
    }
    int rc = 0;
    const pid_t pid = spawnChild(command, program, env, streams, rc);
    streams.closeChildEnds();
    if (pid < 0) {
        streams.closeAll();
        result.error = "lancement de " + program + " impossible : " + std::strerror(rc);
        return result;
    }
    if (command.onStarted) command.onStarted(int(pid));
    result.started = true;

    const bool pastDeadline = pumpStreams(command, streams, deadline, result);
    streams.closeAll();
    reapChild(command, pid, pastDeadline, deadline, result);
    return result;
}

}  // namespace talvex
