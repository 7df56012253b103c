#pragma once
// The second of the two ADB peers: a fake scanner (fakeadbd) that Debian's
// real adb attaches to over TCP. Its shell and file transfers see the
// fixture tree made here in place of the scanner's own places, and stubs of
// uname, systemctl, systemd-run, pgrep and x11vnc that record their
// arguments and print what the test gave them.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace quarlis::testing {

class FakeDevice {
 public:
  // A Doduz as shipped: the maker's capture folder, Ubuntu 20.04 on aarch64,
  // host name "doduz-4f2a", 4 GiB of memory, two cameras, no agent (its
  // unit "inactive"). `doduz` false: the same board without the capture folder.
  explicit FakeDevice(bool doduz = true);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // Starts the daemon on address:port (the test's network namespace must own
  // the address); false when it did not come up.
  bool start(const QString& address, int port = 5555);
  void stop();
  // Back to the shipped state (the daemon may keep running).
  void reset(bool doduz = true);

  // The fixture file behind a scanner path (/home, /opt, /etc/os-release,
  // /etc/systemd/system, /proc/meminfo, /dev, /var/log, /tmp).
  QString hostPath(const QString& scannerPath) const;
  // Written in place: a file bound over a system file keeps its inode.
  void write(const QString& scannerPath, const QByteArray& content);
  // Removes a file or folder; the bound files (/etc/os-release,
  // /proc/meminfo) are emptied instead.
  void remove(const QString& scannerPath);
  void mkdir(const QString& scannerPath);
  // What `stub` prints when called with `args` (joined by blanks), and the
  // status it exits with.
  void answer(const QString& stub, const QString& args, const QByteArray& out, int exitCode = 0);
  // Whether the system's /usr/bin/x11vnc is there (an executable stub bound
  // over it when this machine has one) or not (the file not executable).
  void setSystemX11vnc(bool present);
  // The stubs' calls in order, as "name arg1 arg2...".
  QStringList stubCalls() const;
  // Files sent by pulls, in order: "recv-begin PATH" and "recv-end PATH";
  // files stored by pushes: "send PATH".
  QStringList transfers() const;
  // The scanner paths that pushes stored, in order.
  QStringList pushes() const;
  // A pause after each 64 KiB chunk a pull sends (0: none), so that
  // transfers last long enough to be seen overlapping.
  void setRecvDelay(int ms);

 private:
  void writeStubs();
  QTemporaryDir m_dir;
  QProcess m_daemon;
};

}  // namespace quarlis::testing
