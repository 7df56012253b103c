#pragma once
// Result archives as the service sends them, made by Python's zipfile (an
// independent writer of the format), listings of server projects, and the
// dialogs the cloud views open.
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"

#include <QApplication>
#include <QByteArray>
#include <QDialog>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quarlis::testing {

// A stored ZIP of `entries` (name → content; "@target" makes a Unix
// symbolic link to target).
inline QByteArray zipArchive(const std::vector<std::pair<QString, QString>>& entries)
{
  QJsonArray members;
  for (const auto& [name, content] : entries)
    members.append(QJsonArray{name, content});
  QTemporaryDir dir;
  const QString out = dir.filePath(QStringLiteral("r.zip"));
  const auto run = runPython(R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for name, content in json.loads(sys.argv[2]):
        if content.startswith('@'):
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = (0o120777 << 16)
            z.writestr(info, content[1:])
        else:
            z.writestr(name, content)
)",
                             {out.toStdString(), QJsonDocument(members).toJson().toStdString()}, "python3");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  QFile f(out);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return f.readAll();
}

// A stored ZIP of one entry of `bytes` bytes.
inline QByteArray zipOfSize(const QString& name, qint64 bytes)
{
  QTemporaryDir dir;
  const QString out = dir.filePath(QStringLiteral("r.zip"));
  const auto run = runPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    z.writestr(sys.argv[2], b'p' * int(sys.argv[3]))
)",
                             {out.toStdString(), name.toStdString(), std::to_string(bytes)}, "python3");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  QFile f(out);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return f.readAll();
}

// Every request of `action` answers {"ok": true, "projects": jobs}.
inline void answerProjects(FakeCloud& fake, const QString& action, const QList<QJsonObject>& jobs)
{
  QJsonArray array;
  for (const QJsonObject& o : jobs)
    array.append(o);
  fake.always(action, FakeCloud::json({{"ok", true}, {"projects", array}}));
}

// The server projects whose result was asked for, in order.
inline QStringList resultRequests(const FakeCloud& fake)
{
  QStringList ids;
  for (const auto& r : fake.requests(QStringLiteral("result")))
    ids << QUrlQuery(QString::fromLatin1(r.rawQuery)).queryItemValue(QStringLiteral("project"));
  return ids;
}

// The visible dialog named `name` (its object name), else null.
inline QDialog* dialogNamed(const QString& name)
{
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->objectName() == name)
      return d;
  return nullptr;
}

}  // namespace quarlis::testing
