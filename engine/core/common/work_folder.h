#pragma once
#include <string>

namespace talvex {

// Where temporary files go: an absolute $TMPDIR, else /tmp.
std::string temporaryRoot();

// A private work folder: made by mkdtemp (mode 0700, a name no other user
// can guess or take first) in $TMPDIR, else /tmp, and removed with what it
// holds when the object goes, unless kept.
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
    // Leaves the folder and its files in place (a keep switch of a run).
    void keep() { keep_ = true; }

private:
    std::string path_;
    bool keep_ = false;
};

}  // namespace talvex
