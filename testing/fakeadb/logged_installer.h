#pragma once
// A scanner-link object whose log lines the test reads back.
#include "app/scanner/doduz_installer.h"

#include <QStringList>

namespace quarlis::testing {

struct LoggedInstaller : app::DoduzInstaller {
  QStringList log;
  LoggedInstaller()
  {
    onLog = [this](const QString& line) { log << line; };
  }
};

}  // namespace quarlis::testing
