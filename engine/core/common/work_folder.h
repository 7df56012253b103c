#pragma once
#include <string>

#include "engine/core/common/folder_lock.h"

namespace talvex {

// Where temporary files go: an absolute $TMPDIR, else /tmp.
std::string temporaryRoot();

// A private work folder: made by mkdtemp (mode 0700, a name no other user
// can guess or take first) in $TMPDIR, else /tmp, and removed with what it
// holds when the object goes, unless kept. Its lock file, held with flock for
// the object's life, marks it as in use: folders of the same kind left by a
// run that died (their lock free) are removed when the next one is made.
// The abandoned folders of that kind in the temporary folder removed, each
// named in the log.
void sweepAbandonedWorkFolders(const std::string& prefix);

class WorkFolder {
public:
    // `prefix` starts the folder's name; six random characters follow.
    explicit WorkFolder(const std::string& prefix);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    // False when the folder could not be made; path() is then empty.
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // Leaves the folder and its files in place (a keep switch of a run); a
    // kept folder loses its lock file, so no later run removes it.
    void keep();

private:
    std::string path_;
    int lock_ = -1;
    bool keep_ = false;
};

}  // namespace talvex
