/*
 * Plays a scanner on the host: a temporary folder holds its file tree, a set of stub commands and
 * the logs, and a fake adbd child process serves that folder. Tests steer the device by changing
 * files and learn what happened by reading the logs, so the folder is the shared state between
 * this class and the daemon. The constructor lays out everything through reset, and start comes
 * after it. A later reset empties folders in place instead of replacing them.
 */
#include "testing/fakeadb/fake_device.h"

#include "testing/build_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace quarlis::testing {
namespace {

// Each name gets a script and an answers folder of its own. An answer for a name not listed here
// has no folder to go to, and opening its file fails.
const QStringList kStubs = {"uname", "systemctl", "systemd-run", "pgrep", "x11vnc"};

// Records its call, then prints the answer the test left for these arguments.
const char* kStub = R"sh(#!/bin/sh
printf '%s\n' "$(basename "$0") $*" >> /usr/local/bin/calls.log
key=$(printf '%s' "$*" | tr ' /' '__')
[ -n "$key" ] || key=_
answer="/usr/local/bin/answers/$(basename "$0")/$key"
[ -f "$answer" ] && cat "$answer"
[ -f "$answer.rc" ] && exit "$(cat "$answer.rc")"
exit 0
)sh";

// Must give the same key as the tr call in the script, or answers are not found. "is-active a/b"
// becomes "is-active_a_b", and a call without arguments becomes "_". Arguments differing only in
// blanks, slashes and underscores share one key.
QString stubKey(const QString& args)
{
  QString key = args;
  return key.isEmpty() ? QStringLiteral("_") : key.replace(' ', '_').replace('/', '_');
}

// Empties a folder but keeps it: the daemon's namespace has it bound by inode.
void emptyFolder(const QString& path, const QString& only = {})
{
  // Creates the folder on first use, so the same call serves a new device and a reset.
  QDir().mkpath(path);
  QDir dir(path);
  for (const QFileInfo& e : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    // With a prefix given, entries whose names do not begin with it are kept.
    if (!only.isEmpty() && !e.fileName().startsWith(only))
      continue;
    // A link to a folder is removed as a link; following it would empty its target.
    if (e.isDir() && !e.isSymLink())
      QDir(e.filePath()).removeRecursively();
    else
      QFile::remove(e.filePath());
  }
}

}  // namespace

FakeDevice::FakeDevice(bool doduz)
{
  reset(doduz);
}

FakeDevice::~FakeDevice() { stop(); }

void FakeDevice::reset(bool doduz)
{
  const QString scanner = m_dir.filePath("scanner");
  for (const char* place : {"home", "opt", "etc/systemd/system", "var/log", "tmp"})
    emptyFolder(scanner + '/' + place);
  // The system nodes bound there stay.
  emptyFolder(scanner + "/dev", "camera");
  // Takes the earlier answers and calls.log with it. writeStubs must run before the answer calls
  // below, because it makes the folders they write into.
  emptyFolder(m_dir.filePath("stubs"));
  QFile::remove(m_dir.filePath("sync.log"));
  setRecvDelay(0);
  writeStubs();
  setSystemX11vnc(true);
  mkdir("/home/sdcard/data");
  mkdir("/home/firefly/calibration");
  // The home tree was emptied above, so passing false also takes this folder away from a device
  // that had it.
  if (doduz)
    mkdir("/home/firefly/rshandheld_cap");
  write("/etc/os-release",
        "NAME=\"Ubuntu\"\nVERSION=\"20.04.6 LTS (Focal Fossa)\"\nID=ubuntu\nID_LIKE=debian\n"
        "PRETTY_NAME=\"Ubuntu 20.04.6 LTS\"\nVERSION_ID=\"20.04\"\n");
  write("/proc/meminfo", "MemTotal:        4194304 kB\nMemFree:         1048576 kB\n");
  write("/dev/camera_0", {});
  write("/dev/camera_1", {});
  // Default replies that a test can replace by answering the same stub and arguments again.
  answer("uname", "-m", "aarch64\n");
  answer("uname", "-n", "doduz-4f2a\n");
  answer("uname", "", "Linux\n");
  answer("systemctl", "is-active doduz-control-agent.service", "inactive\n");
}

void FakeDevice::writeStubs()
{
  const QString stubs = m_dir.filePath("stubs");
  QDir().mkpath(stubs + "/answers");
  for (const QString& name : kStubs) {
    QFile f(stubs + '/' + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // All stubs share one script, which learns from the name it was started under which answers
    // folder to read.
    f.write(kStub);
    f.close();
    // The execute bits let the stub be run as a command; a newly created file does not have them.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    QDir().mkpath(stubs + "/answers/" + name);
  }
}

bool FakeDevice::start(const QString& address, int port)
{
  m_daemon.setProgram(QString::fromStdString(fakeAdbdProgram()));
  m_daemon.setArguments({"--listen", address + ':' + QString::number(port), "--root", m_dir.path()});
  m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  m_daemon.start();
  if (!m_daemon.waitForStarted(5000))
    return false;
  // Waits for a whole line, since a partial one does not satisfy canReadLine. If the daemon exits
  // first the loop ends too, and the comparison below then yields false unless "ready" was
  // printed.
  while (m_daemon.state() == QProcess::Running && !m_daemon.canReadLine())
    m_daemon.waitForReadyRead(5000);
  return m_daemon.readLine().trimmed() == "ready";
}

void FakeDevice::stop()
{
  if (m_daemon.state() == QProcess::NotRunning)
    return;
  m_daemon.kill();
  // Gives the daemon time to end before the destructor goes on to delete the folder it serves.
  m_daemon.waitForFinished(5000);
}

QString FakeDevice::hostPath(const QString& scannerPath) const { return m_dir.filePath("scanner") + scannerPath; }

void FakeDevice::write(const QString& scannerPath, const QByteArray& content)
{
  const QString path = hostPath(scannerPath);
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  f.write(content);
}

void FakeDevice::remove(const QString& scannerPath)
{
  // These two are emptied in place, so a reader finds an empty file and not a missing one.
  if (scannerPath == "/etc/os-release" || scannerPath == "/proc/meminfo")
    return write(scannerPath, {});
  const QString path = hostPath(scannerPath);
  if (QFileInfo(path).isDir())
    QDir(path).removeRecursively();
  else
    QFile::remove(path);
}

void FakeDevice::mkdir(const QString& scannerPath) { QDir().mkpath(hostPath(scannerPath)); }

// Output and exit code lie side by side: for "uname" with "-m" the files are
// stubs/answers/uname/-m and, for a non-zero code, -m.rc. The script prints the first, then exits
// with the second.
void FakeDevice::answer(const QString& stub, const QString& args, const QByteArray& out, int exitCode)
{
  if (exitCode != 0) {
    QFile rc(m_dir.filePath("stubs/answers/" + stub + '/' + stubKey(args) + ".rc"));
    EXPECT_TRUE(rc.open(QIODevice::WriteOnly));
    rc.write(QByteArray::number(exitCode));
  }
  QFile f(m_dir.filePath("stubs/answers/" + stub + '/' + stubKey(args)));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(out);
}

// Each line is the stub's name, a blank and its arguments, such as "uname -m", in call order.
// Before the first call there is no log and the list is empty.
QStringList FakeDevice::stubCalls() const
{
  QFile f(m_dir.filePath("stubs/calls.log"));
  if (!f.open(QIODevice::ReadOnly))
    return {};
  return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

QStringList FakeDevice::transfers() const
{
  QFile f(m_dir.filePath("sync.log"));
  if (!f.open(QIODevice::ReadOnly))
    return {};
  return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

QStringList FakeDevice::pushes() const
{
  QStringList paths;
  // Keeps the lines for files sent to the device and cuts the five characters of "send ", so "send
  // /tmp/a" gives "/tmp/a".
  for (const QString& line : transfers())
    if (line.startsWith(QLatin1String("send ")))
      paths << line.mid(5);
  return paths;
}

void FakeDevice::setRecvDelay(int ms)
{
  QFile f(m_dir.filePath("recv_delay_ms"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(QByteArray::number(ms));
}

void FakeDevice::setSystemX11vnc(bool present)
{
  // Written in place: the daemon has it bound over /usr/bin/x11vnc by inode.
  QFile f(m_dir.filePath("system_x11vnc"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  // Passes the call on to the stub of the same name, so starting the system program also shows up
  // in stubCalls.
  f.write("#!/bin/sh\nexec /usr/local/bin/x11vnc \"$@\"\n");
  f.close();
  // Absence is played by dropping the execute and public read bits; the file itself stays where it
  // is.
  f.setPermissions(present ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther
                           : QFile::ReadOwner | QFile::WriteOwner);
}

}  // namespace quarlis::testing
