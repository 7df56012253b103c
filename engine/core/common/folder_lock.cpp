#include "engine/core/common/folder_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace talvex {

int holdWorkFolder(const std::string& folder) {
    // Locked under a passing name, then named: a sweep never sees the file free.
    const std::string lockPath = folder + "/" + kWorkFolderLock, passing = lockPath + ".new";
    const int fd = ::open(passing.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(passing.c_str(), lockPath.c_str()) != 0) {
        ::unlink(passing.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

bool sameFile(int fd, int dirFd, const char* name) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::fstatat(dirFd, name, &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

}  // namespace

std::vector<std::string> sweepAbandonedWorkFolders(const std::string& root, const std::string& prefix) {
    std::vector<std::string> removed;
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return removed;
    DIR* dir = ::fdopendir(rootFd);
    if (!dir) {
        ::close(rootFd);
        return removed;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat st {};
        // Our own folder, itself and not a link to one.
        if (::fstatat(rootFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        const int folderFd = ::openat(rootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folderFd < 0) continue;
        const int lockFd = ::openat(folderFd, kWorkFolderLock, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (lockFd < 0) {
            ::close(folderFd);
            continue;
        }
        // Held while the folder goes: no one else takes it meanwhile. A lock
        // got once another sweep removed the folder belongs to a file gone.
        if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0 && sameFile(lockFd, folderFd, kWorkFolderLock) &&
            sameFile(folderFd, rootFd, name.c_str())) {
            std::error_code ec;
            // remove_all removes links themselves, never what they point to.
            std::filesystem::remove_all(std::filesystem::path(root) / name, ec);
            if (!ec) removed.push_back(root + "/" + name);
        }
        ::close(lockFd);
        ::close(folderFd);
    }
    ::closedir(dir);
    return removed;
}

}  // namespace talvex
