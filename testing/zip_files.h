#pragma once
// Files of a given size and the entries of a ZIP as Python's zipfile reads
// them, for the tests of archives sent or shared.
#include "testing/peers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace quarlis::testing {

// `path` (and its folder) made `bytes` long, its content zeros.
inline void writeSized(const QString& path, qint64 bytes)
{
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_TRUE(f.resize(bytes));
}

// The entry names of a ZIP, sorted, after zipfile's own check of every entry.
inline QStringList zipNames(const QString& path)
{
  const auto run = runPython(
      "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
      "print('\\n'.join(sorted(z.namelist())))\n",
      {path.toStdString()}, "python3");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return QString::fromStdString(run.out).split('\n', Qt::SkipEmptyParts);
}

}  // namespace quarlis::testing
