#include "engine/core/common/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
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
// limit) a process group of its own; posix_spawn's error code, 0 when started.
int spawnChild(const ChildCommand& command, const std::string& program, const std::vector<std::string>& env,
               const ChildStreams& s, pid_t& pid) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (s.wantIn) posix_spawn_file_actions_adddup2(&fa, s.in.r, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (s.outPipe) posix_spawn_file_actions_adddup2(&fa, s.out.w, 1);
    else if (command.out == ChildCommand::Out::Discard) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (command.err == ChildCommand::Err::Lines) posix_spawn_file_actions_adddup2(&fa, s.err.w, 2);
    else if (command.err == ChildCommand::Err::Discard) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, command.cwd.c_str());

    std::vector<char*> argv, envp;
    for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // A child with a time limit leads its own process group, so that what it
    // starts in turn can be stopped with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (command.timeoutSeconds) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc;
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
    pid_t pid = -1;
    const int rc = spawnChild(command, program, env, streams, pid);
    streams.closeChildEnds();
    if (rc != 0) {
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
