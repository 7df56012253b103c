// Children of the application end with it however it ends, through the one
// helper every QProcess of the application passes; its temporary folders
// carry their owner's mark, and what a program that died left is swept; a
// file replaced is replaced whole or not at all.
#include "app/common/replace_file.h"
#include "app/common/temp_folder.h"
#include "app/common/tool_child.h"

#include "engine/core/common/folder_lock.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <unistd.h>

namespace quarlis::app {
namespace {

// Gone, or a zombie nobody reaped yet: it runs no more.
bool ended(long pid)
{
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ToolChild, EndsWithTheProgramKillingItAndKeepsAnEarlierModifier)
{
  // The forked parent writes where this process reads.
  GTEST_FLAG_SET(death_test_style, "fast");
  QTemporaryDir dir;
  const QString pidFile = dir.path() + "/child";
  auto parent = [&] {
    QProcess p;
    p.setProgram(QStringLiteral("sh"));
    p.setArguments({QStringLiteral("-c"), QStringLiteral("echo $$ > \"$1\"; exec sleep 30"), QStringLiteral("sh"), pidFile});
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    // The earlier modifier drops the death test's own pipe: without it kept,
    // the sleep would hold that pipe and the wait below would last 30 s.
    p.setChildProcessModifier([] { ::close_range(3, ~0u, 0); });
    endWithThisProgram(p);
    p.start();
    for (int i = 0; i < 500 && !QFile::exists(pidFile); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::raise(SIGKILL);
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(parent(), ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10);
  std::ifstream in(QFile::encodeName(pidFile).toStdString());
  long pid = 0;
  ASSERT_TRUE(in >> pid);
  bool gone = false;
  for (int i = 0; i < 200 && !(gone = ended(pid)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone) << "the child outlived its parent by 2 s";
  if (!gone)
    ::kill(pid_t(pid), SIGKILL);
}

TEST(TempFolder, MarkedWhileHeldAndSweptOnceItsOwnerIsGone)
{
  QTemporaryDir root;
  const QByteArray saved = qgetenv("TMPDIR");
  qputenv("TMPDIR", QFile::encodeName(root.path()));
  const QString lockName = QLatin1String(talvex::kWorkFolderLock);
  // Left by a program that died: the mark is there, its lock free.
  QDir(root.path()).mkpath(QStringLiteral("quarlis_cloudcompare-dead01"));
  QFile mark(root.path() + "/quarlis_cloudcompare-dead01/" + lockName);
  ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
  mark.close();
  QString livePath, released;
  {
    TempFolder live(QStringLiteral("quarlis_cloudcompare-"));
    ASSERT_TRUE(live.ok());
    livePath = live.path();
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/quarlis_cloudcompare-dead01"));
    // Held: no other sweep takes it.
    const int probe = ::open(QFile::encodeName(livePath + '/' + lockName).constData(), O_RDWR);
    ASSERT_GE(probe, 0);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
    TempFolder other(QStringLiteral("quarlis_cloudcompare-"));
    EXPECT_TRUE(QFileInfo::exists(livePath));
    TempFolder kept(QStringLiteral("quarlis_cloudcompare-"));
    released = kept.release();
  }
  EXPECT_FALSE(QFileInfo::exists(livePath));
  TempFolder after(QStringLiteral("quarlis_cloudcompare-"));
  // A released folder is the caller's: never swept.
  EXPECT_TRUE(QFileInfo::exists(released));
  QDir(released).removeRecursively();
  qputenv("TMPDIR", saved);
}

QByteArray contents(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

TEST(ReplaceFile, WholeOrNotAtAll)
{
  QTemporaryDir dir;
  const QString source = dir.path() + "/new.dwg", target = dir.path() + "/plan.dwg";
  auto write = [](const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
  };
  write(source, QByteArray(1 << 20, 'n'));
  write(target, "old plan");
  QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
  const QStringList both{"new.dwg", "plan.dwg"};

  // No room for the copy (files capped at 64 KiB): the old plan stays, nothing beside it.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  QString why;
  const bool copied = copyReplacing(source, target, &why);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_FALSE(copied);
  EXPECT_FALSE(why.isEmpty());
  EXPECT_EQ(contents(target), "old plan");
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), both);

  // A source that cannot be read: the same.
  EXPECT_FALSE(copyReplacing(dir.path() + "/missing.dwg", target));
  EXPECT_EQ(contents(target), "old plan");
  EXPECT_FALSE(replaceFile(dir.path() + "/missing.dwg", target, &why));
  EXPECT_EQ(contents(target), "old plan");
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), both);

  // Copied whole, with the old file's permissions; then moved over it.
  ASSERT_TRUE(copyReplacing(source, target));
  EXPECT_EQ(contents(target), contents(source));
  const QFile::Permissions modeBits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                     QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                                     QFile::ExeOther;
  EXPECT_EQ(QFile::permissions(target) & modeBits, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
  write(source, "newer");
  ASSERT_TRUE(replaceFile(source, target));
  EXPECT_EQ(contents(target), "newer");
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"plan.dwg"});
}

}  // namespace
}  // namespace quarlis::app
