/*
 * Gives a run a temporary folder that lasts as long as its object. The constructor sweeps old
 * folders, makes a new one and takes its lock; the destructor deletes the folder unless keep() was
 * called.
 */
#include "engine/core/common/work_folder.h"

#include <stdlib.h>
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

void sweepAbandonedWorkFolders(const std::string& prefix) {
    for (const std::string& folder : sweepAbandonedWorkFolders(temporaryRoot(), prefix))
        elog("dossier de travail abandonné supprimé : " + folder);
}

WorkFolder::WorkFolder(const std::string& prefix) {
    sweepAbandonedWorkFolders(prefix);
    std::string tmpl = temporaryRoot() + "/" + prefix + "XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // On failure path_ stays empty and lock_ stays -1, so the destructor has nothing to undo.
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
    // Closed last, so the lock is held until the removal is over.
    if (lock_ >= 0) ::close(lock_);
}

}  // namespace talvex
