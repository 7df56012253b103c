#pragma once
// File systems of a test's own (read-only, full) for the failures they cause:
// mounted only inside a mount namespace of the test's own (CTest runs such a
// program under unshare -m), so the machine's mounts are never touched.
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace quarlis::testing {

// The mount namespace a process is in, by its /proc link; empty when unread.
inline std::string mountNamespace(const char* pid)
{
  char link[64] = {};
  const std::string path = std::string("/proc/") + pid + "/ns/mnt";
  return ::readlink(path.c_str(), link, sizeof link - 1) > 0 ? link : "";
}

// Whether this process has a mount namespace of its own (not the first process's).
inline bool inOwnMountNamespace()
{
  const std::string self = mountNamespace("self");
  return !self.empty() && self != mountNamespace("1");
}

// Makes the tmpfs mounted at `folder` read-only, keeping what it holds.
inline bool remountReadOnly(const std::string& folder)
{
  return ::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

}  // namespace quarlis::testing
