#pragma once
// The mark of a work folder's owner, shared by the engine's work folders and
// the application's: a lock file held with flock for the folder's life, so
// that what a run that died left behind can be told from what a live one
// holds. Needs nothing else of the engine.
#include <string>
#include <vector>

namespace talvex {

// The lock file's name inside a work folder.
inline constexpr const char* kWorkFolderLock = ".quarlis-owner.lock";

// Makes `folder` (an existing, private folder) carry its owner's mark: the
// lock file, held until the returned descriptor is closed; -1 when it cannot.
int holdWorkFolder(const std::string& folder);

// Removes the folders PREFIX + six characters directly in `root` whose lock
// file exists and is free: left by a run that died. A link is never followed,
// a folder without the lock file (being made, or kept) or another user's is
// left, and so is one another running process holds. The folders removed.
std::vector<std::string> sweepAbandonedWorkFolders(const std::string& root, const std::string& prefix);

}  // namespace talvex
