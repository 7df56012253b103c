#pragma once
// The application's own scanner assets (the private adb, the agent payload
// and the scanning program's files) copied into a folder of the test's own,
// to be changed there, and made the asset root while the object lives.
#include "app/scanner/doduz_installer.h"
#include "testing/qt/file_bytes.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quarlis::testing {

class PayloadAssets {
 public:
  PayloadAssets() : m_previous(app::DoduzInstaller::assetRoot())
  {
    QDirIterator it(QStringLiteral(":/assets"), {}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString from = it.next();
      const QString rel = from.mid(QStringLiteral(":/assets/").size());
      if (rel.startsWith(QLatin1String("adb/")) || rel.startsWith(QLatin1String("doduz_agent/")) ||
          rel.startsWith(QLatin1String("doduz_qs/")))
        writeBytes(m_dir.filePath(rel), fileBytes(from));
    }
    app::DoduzInstaller::setAssetRoot(m_dir.path());
  }
  ~PayloadAssets() { app::DoduzInstaller::setAssetRoot(m_previous); }
  PayloadAssets(const PayloadAssets&) = delete;
  PayloadAssets& operator=(const PayloadAssets&) = delete;

  QString path(const QString& rel) const { return m_dir.filePath(rel); }

 private:
  QTemporaryDir m_dir;
  QString m_previous;
};

}  // namespace quarlis::testing
