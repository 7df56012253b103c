#pragma once
// The first of the two ADB peers of the scanner tests: a fake adb program
// answering from a scenario, made the private adb's asset for as long as the
// object lives (DoduzInstaller::setAssetRoot), with its calls recorded.
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <vector>

namespace quarlis::testing {

class FakeAdb {
 public:
  struct Rule {
    QString args{};  // a regular expression over the arguments joined by blanks, whole match
    QString out{};
    QString err{};
    int code = 0;
    int delayMs = 0;
  };
  struct Call {
    QStringList args;
    QString port;  // its ANDROID_ADB_SERVER_PORT
  };

  FakeAdb();
  ~FakeAdb();
  FakeAdb(const FakeAdb&) = delete;
  FakeAdb& operator=(const FakeAdb&) = delete;

  // Rules are tried in the order they were given.
  void on(Rule rule);
  void clearRules();
  std::vector<Call> calls() const;
  void clearCalls();
  // The asset folder holding adb/linux/adb.
  QString assetRoot() const { return m_dir.path() + "/assets"; }
  // The fake's own length, and what the private copy is compared with.
  qint64 programSize() const;

 private:
  void writeScenario() const;
  QTemporaryDir m_dir;
  std::vector<Rule> m_rules;
  QString m_previousRoot;
};

}  // namespace quarlis::testing
