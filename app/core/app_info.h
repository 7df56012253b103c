#pragma once
// The application's version and build number, as the platform reports them
// (the shell sets them from the build).
#include <QString>

namespace quarlis::app {

struct AppInfo {
  // Defined in the library, so that the program and the library share them.
  static QString version;
  static QString build;

  // Reads both from the application object; a missing answer leaves them as
  // they were. Never fails.
  static void load();
};

// The name of the application property holding the build number.
inline constexpr const char* buildNumberProperty = "quarlisBuildNumber";

}  // namespace quarlis::app
