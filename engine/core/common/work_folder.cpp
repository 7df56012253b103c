#include "engine/core/common/work_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/core/common/env.h"
#include "engine/core/common/log.h"

namespace talvex {

std::string temporaryRoot() {
    // Only an absolute TMPDIR counts; a relative one would land anywhere.
    const auto tmp = getEnv("TMPDIR");
    return tmp && !tmp->empty() && (*tmp)[0] == '/' ? *tmp : "/tmp";
}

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

int sweepAbandonedWorkFolders(const std::string& root, const std::string& prefix) {
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return 0;
    DIR* dir = ::fdopendir(rootFd);
    if (!dir) {
        ::close(rootFd);
        return 0;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    int removed = 0;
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
            if (!ec) {
                ++removed;
                elog("dossier de travail abandonné supprimé : " + root + "/" + name);
            }
        }
        ::close(lockFd);
        ::close(folderFd);
    }
    ::closedir(dir);
    return removed;
}

WorkFolder::WorkFolder(const std::string& prefix) {
    const std::string root = temporaryRoot();
    sweepAbandonedWorkFolders(root, prefix);
    std::string tmpl = root + "/" + prefix + "XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) return;
    path_.assign(name.data());
    lock_ = holdWorkFolder(path_);
}

void WorkFolder::keep() {
    keep_ = true;
    if (!path_.empty()) ::unlink((path_ + "/" + kWorkFolderLock).c_str());
}

WorkFolder::~WorkFolder() {
    if (!path_.empty() && !keep_) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    if (lock_ >= 0) ::close(lock_);
}

}  // namespace talvex
