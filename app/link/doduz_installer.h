#pragma once
// The part of the scanner link the application core needs before the link
// itself: the private copy of the ADB program and stopping its server.
#include <QString>

namespace quarlis::app {

class DoduzInstaller {
 public:
  // The port of the private ADB server, apart from a system adb's 5037.
  static constexpr int adbServerPort = 15037;

  // The folder of the private ADB copy: inside the application's data
  // folder, owned by the user with mode 0700, so nobody else can put a
  // program there.
  static QString adbFolder();
  static QString adbProgram();

  // Runs the private copy with "kill-server" (port 15037, at most 3 s) when
  // it exists in a private folder and is the user's own file; every failure
  // is swallowed. Blocks: call it from a worker.
  static void arreterServeurAdb();
};

}  // namespace quarlis::app
