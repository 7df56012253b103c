// own_tmp [--keep <folder>]... <folder> <program> [arguments]: runs the program
// in a private mount namespace where <folder> is /tmp, so that tools writing
// fixed /tmp paths never meet when tests run them side by side. Each kept
// folder under /tmp (the build tree of a clone in /tmp, with the program and
// its libraries) stays where it was, inside the private /tmp.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

// Root gets a mount namespace directly; anyone else through a user namespace
// in which they are root.
bool privateNamespace() {
    if (::unshare(CLONE_NEWNS) == 0) return true;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    writeFile("/proc/self/setgroups", "deny");
    return writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
           writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

// mkdir -p, leaving what exists.
bool makeFolders(const std::string& path) {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> kept;
    int at = 1;
    for (; at + 1 < argc && std::strcmp(argv[at], "--keep") == 0; at += 2) {
        char real[PATH_MAX];
        if (!::realpath(argv[at + 1], real)) {
            std::fprintf(stderr, "own_tmp: cannot keep %s: %s\n", argv[at + 1], std::strerror(errno));
            return 125;
        }
        if (std::strncmp(real, "/tmp/", 5) == 0) kept.push_back(real);
    }
    if (argc - at < 2) {
        std::fputs("usage: own_tmp [--keep <folder>]... <folder> <program> [arguments]\n", stderr);
        return 125;
    }
    const char* folder = argv[at];
    if (!privateNamespace()) {
        std::fprintf(stderr, "own_tmp: no private mount namespace: %s\n", std::strerror(errno));
        return 125;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "own_tmp: no private mounts: %s\n", std::strerror(errno));
        return 125;
    }
    // Opened in the new namespace (a bind takes only its own mounts), before
    // /tmp is covered: the descriptors still reach the kept folders after.
    std::vector<int> fds;
    for (const auto& k : kept) {
        fds.push_back(::open(k.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fds.back() < 0) {
            std::fprintf(stderr, "own_tmp: cannot keep %s: %s\n", k.c_str(), std::strerror(errno));
            return 125;
        }
    }
    if (::mount(folder, "/tmp", nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "own_tmp: cannot put %s on /tmp: %s\n", folder, std::strerror(errno));
        return 125;
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        const std::string from = "/proc/self/fd/" + std::to_string(fds[i]);
        if (!makeFolders(kept[i]) || ::mount(from.c_str(), kept[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            std::fprintf(stderr, "own_tmp: cannot keep %s: %s\n", kept[i].c_str(), std::strerror(errno));
            return 125;
        }
        ::close(fds[i]);
    }
    ::execv(argv[at + 1], argv + at + 1);
    std::fprintf(stderr, "own_tmp: cannot run %s: %s\n", argv[at + 1], std::strerror(errno));
    return 126;
}
