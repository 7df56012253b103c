// own_tmp <folder> <program> [arguments]: runs the program in a private
// mount namespace where <folder> is /tmp, so that tools writing fixed /tmp
// paths never meet when tests run them side by side.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: own_tmp <folder> <program> [arguments]\n", stderr);
        return 125;
    }
    if (!privateNamespace()) {
        std::fprintf(stderr, "own_tmp: no private mount namespace: %s\n", std::strerror(errno));
        return 125;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(argv[1], "/tmp", nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "own_tmp: cannot put %s on /tmp: %s\n", argv[1], std::strerror(errno));
        return 125;
    }
    ::execv(argv[2], argv + 2);
    std::fprintf(stderr, "own_tmp: cannot run %s: %s\n", argv[2], std::strerror(errno));
    return 126;
}
