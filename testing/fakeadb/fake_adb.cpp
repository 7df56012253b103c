/*
 * Installs the fake adb program as the asset DoduzInstaller uses and exchanges data with it
 * through two files in a temporary folder. The scenario file goes to the program and is rewritten
 * whole at each rule change, so the next call sees the new rules; the call log comes back, one
 * JSON object a line. The asset root and the environment variables are process-wide, so only one
 * such object should live at a time.
 */
#include "testing/fakeadb/fake_adb.h"

#include "app/scanner/doduz_installer.h"
#include "testing/build_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace quarlis::testing {

// The earlier asset root has to be read here, before the body replaces it, for the destructor to
// put it back.
FakeAdb::FakeAdb() : m_previousRoot(app::DoduzInstaller::assetRoot())
{
  // QFile::copy does not create folders, so the path must exist first.
  QDir().mkpath(assetRoot() + "/adb/linux");
  const QString program = QString::fromStdString(fakeAdbProgram());
  EXPECT_TRUE(QFile::copy(program, assetRoot() + "/adb/linux/adb")) << program.toStdString();
  app::DoduzInstaller::setAssetRoot(assetRoot());
  // Child processes inherit these variables when they start, so the object must exist before adb
  // is run.
  qputenv("FAKE_ADB_SCENARIO", QFile::encodeName(m_dir.filePath("scenario.json")));
  qputenv("FAKE_ADB_RECORD", QFile::encodeName(m_dir.filePath("calls.jsonl")));
  // Writes an empty rule list, so a call made before any rule exists exits with 91 (no rule) and
  // not 90 (no scenario).
  writeScenario();
}

FakeAdb::~FakeAdb()
{
  app::DoduzInstaller::setAssetRoot(m_previousRoot);
  qunsetenv("FAKE_ADB_SCENARIO");
  qunsetenv("FAKE_ADB_RECORD");
}

void FakeAdb::on(Rule rule)
{
  m_rules.push_back(std::move(rule));
  writeScenario();
}

void FakeAdb::clearRules()
{
  m_rules.clear();
  writeScenario();
}

qint64 FakeAdb::programSize() const { return QFileInfo(assetRoot() + "/adb/linux/adb").size(); }

void FakeAdb::writeScenario() const
{
  // Array order is matching order: the program stops at the first rule that fits, so a broad
  // pattern given early hides later ones.
  QJsonArray rules;
  for (const Rule& r : m_rules)
    rules.append(QJsonObject{{"args", r.args}, {"out", r.out}, {"err", r.err}, {"code", r.code}, {"delayMs", r.delayMs}});
  QFile f(m_dir.filePath("scenario.json"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QJsonDocument(rules).toJson());
}

std::vector<FakeAdb::Call> FakeAdb::calls() const
{
  std::vector<Call> out;
  QFile f(m_dir.filePath("calls.jsonl"));
  // The log appears with the first call, so a missing file means no calls yet.
  if (!f.open(QIODevice::ReadOnly))
    return out;
  for (const QByteArray& line : f.readAll().split('\n')) {
    // Each record ends in a newline, which leaves an empty last piece after the split.
    if (line.trimmed().isEmpty())
      continue;
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    QStringList args;
    for (const QJsonValue& a : o.value("args").toArray())
      args << a.toString();
    out.push_back({args, o.value("port").toString()});
  }
  return out;
}

// Deleting is enough, since the program opens the log for appending and so creates it again.
void FakeAdb::clearCalls() { QFile::remove(m_dir.filePath("calls.jsonl")); }

}  // namespace quarlis::testing
