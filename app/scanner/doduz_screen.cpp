// Power commands and the remote screen's server start on the scanner.
#include "app/common/cloud_request.h"
#include "app/core/loc.h"
#include "app/scanner/doduz_installer.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

namespace quarlis::app {

using l10n::tr;
using l10n::trf;

// Reaches the scanner through adb in chains of futures, to schedule a reboot or shutdown and to
// start a VNC server. startScreen() joins a start already under way, or connects and reuses a held
// password while the port still answers; otherwise freshScreen() pushes a new one, runs
// startCommand() and waits with pollVnc(). This state links those calls: password and address are
// set together, and `starting` belongs to startingFor. A failed connection, a failed push or a
// missing x11vnc yields an empty result and leaves the held pair as it was.
struct DoduzInstaller::ScreenState {
  std::optional<QString> password, address;
  QString startingFor;
  std::optional<QFuture<std::optional<ScreenAccess>>> starting;
};

namespace {

// startCommand() writes the same number after -rfbport as text; the two must change together.
constexpr int kVncPort = 5900;
// Pushed with the local file's mode 0600; x11vnc reads and removes it.
const QString kRemotePassword = QStringLiteral("/tmp/.doduz-x11vnc-pass");

QFuture<void> pause(QObject* context, int ms)
{
  auto p = cloud::promise<void>();
  QTimer::singleShot(ms, context, [p] { p->finish(); });
  return p->future();
}

// Up to `left` probes of host:5900, 400 ms each, 250 ms apart.
QFuture<bool> pollVnc(QObject* context, QString host, int left)
{
  // Each round returns a future that unwrap() flattens into one. Twenty-five silent probes take
  // about 25 × 400 ms plus 24 pauses of 250 ms, 16 s at the longest.
  return DoduzInstaller::_portOpen(host, kVncPort, 400)
      .then(context,
            [context, host, left](bool open) {
              if (open || left <= 1)
                return QtFuture::makeReadyFuture(open);
              return pause(context, 250).then(context, [context, host, left] { return pollVnc(context, host, left - 1); }).unwrap();
            })
      .unwrap();
}

// The password in a new file of the private adb folder, readable by the
// user only; empty when it cannot be made.
QString writePrivateFile(const QString& folder, const QString& password)
{
  const QString path = folder + QStringLiteral("/screen-") + QString::number(QRandomGenerator::system()->generate64(), 16);
  const QByteArray name = QFile::encodeName(path);
  // O_EXCL refuses a name that already exists, a link included, so the password goes into no other
  // file. The mode holds from creation, with no moment of wider access, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return {};
  const QByteArray bytes = password.toUtf8() + '\n';
  const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
  ::close(fd);
  if (!ok) {
    QFile::remove(path);
    return {};
  }
  return path;
}

// The parts are joined by "; ", so each runs whatever the one before returned: a first start has
// no unit to stop or reset. The unit name is fixed and must be free before systemd-run takes it
// again. With no x11vnc found, the last branch removes the pushed password and prints the marker
// freshScreen() looks for.
QString startCommand()
{
  const QString options = QStringLiteral("-display :0 -rfbport 5900 -scale 0.5:nb -passwdfile rm:") + kRemotePassword +
                          QStringLiteral(" -shared -forever -noxdamage -quiet");
  // A transient unit runs apart from the adb shell, so the server outlives the command that
  // started it.
  const QString unit = QStringLiteral("systemd-run --unit=doduz-x11vnc --collect --setenv=DISPLAY=:0 ");
  return QStringList{
      // A server of an earlier start, whose password nobody holds any more, never stays.
      QStringLiteral("systemctl is-active --quiet doduz-x11vnc && systemctl stop doduz-x11vnc 2>/dev/null"),
      QStringLiteral("systemctl reset-failed doduz-x11vnc 2>/dev/null"),
      QStringLiteral("chmod 600 ") + kRemotePassword,
      QStringLiteral("if [ -e /opt/doduz-control-agent/x11vnc ]; then ") + unit +
          QStringLiteral("--setenv=LD_LIBRARY_PATH=/opt/doduz-control-agent/lib /opt/doduz-control-agent/x11vnc ") +
          options + QStringLiteral("; elif [ -x /usr/bin/x11vnc ]; then ") + unit + QStringLiteral("/usr/bin/x11vnc ") +
          options + QStringLiteral("; else rm -f ") + kRemotePassword + QStringLiteral("; echo NO_X11VNC; fi")}
      .join(QStringLiteral("; "));
}

}  // namespace

QString DoduzInstaller::_makePassword()
{
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  QString password;
  while (password.size() < 8) {
    // 248 = 4 × 62: bytes at or above it are drawn again, so no letter is favoured.
    const quint32 byte = QRandomGenerator::system()->generate() & 0xff;
    // A byte of 200 gives 200 % 62 = 14, the letter O; 250 is drawn again. Taking all 256 values
    // would give the first eight letters five chances instead of four.
    if (byte < 248)
      password += QLatin1Char(alphabet[byte % 62]);
  }
  return password;
}

// Resolves to "unreachable" when the connection fails, to "scan" when a recording is running,
// otherwise to nothing.
QFuture<std::optional<QString>> DoduzInstaller::power(const QString& address, const QString& action)
{
  QObject* context = m_alive.get();
  const QString serial = _serial(address);
  return connect(address)
      .then(context,
            [this, serial, action](bool attached) {
              if (!attached)
                return QtFuture::makeReadyFuture(std::optional<QString>(QStringLiteral("unreachable")));
              // The brackets in [r]osbag keep pgrep -f from matching this shell's own command
              // line. The request is logged before that check, so a refused one leaves a line too.
              // The braces run only when pgrep finds nothing, and the 2 s delay lets the shell
              // return its output before the scanner goes down.
              const QString command =
                  QStringLiteral("echo \"$(date \"+%F %T\") app : ") + action +
                  QStringLiteral(" demandé\" >> /var/log/quarlis-doduz.log; pgrep -f \"[r]osbag record\" >/dev/null && echo SCAN"
                                 " || { echo GO; sync; systemd-run --on-active=2 --collect systemctl ") +
                  action + QStringLiteral(" 2>&1; }");
              return _adb({QStringLiteral("-s"), serial, QStringLiteral("shell"), command}, true)
                  .then(m_alive.get(), [this, action](const AdbResult& r) {
                    _log((r.out + r.err).trimmed());
                    if (r.out.contains(QLatin1String("SCAN")))
                      return std::optional<QString>(QStringLiteral("scan"));
                    _log(tr(action == QLatin1String("reboot") ? QStringLiteral("qs_rebooting")
                                                              : QStringLiteral("qs_powering_off")));
                    return std::optional<QString>();
                  });
            })
      .unwrap();
}

QFuture<std::optional<ScreenAccess>> DoduzInstaller::startScreen(const QString& address)
{
  if (!m_screen)
    m_screen = std::make_shared<ScreenState>();
  // Only an unfinished start for the same address is shared; a call for another address replaces
  // it as the one that later calls can join.
  if (m_screen->starting && m_screen->startingFor == address && !m_screen->starting->isFinished())
    return *m_screen->starting;
  QObject* context = m_alive.get();
  const QString serial = _serial(address);
  using Access = std::optional<ScreenAccess>;
  QFuture<Access> start =
      connect(address)
          .then(context,
                [this, context, address, serial](bool attached) -> QFuture<Access> {
                  if (!attached)
                    return QtFuture::makeReadyFuture(Access());
                  // A server that answers is of no use without its password, so the port is probed
                  // only when this object holds one for the address.
                  const bool held = m_screen->password && m_screen->address == address;
                  return (held ? _portOpen(address, kVncPort, 600) : QtFuture::makeReadyFuture(false))
                      .then(context,
                            [this, context, address, serial](bool reuse) -> QFuture<Access> {
                              if (reuse)
                                return QtFuture::makeReadyFuture(Access(ScreenAccess{kVncPort, *m_screen->password}));
                              return freshScreen(address, serial);
                            })
                      .unwrap();
                })
          .unwrap();
  m_screen->starting = start;
  m_screen->startingFor = address;
  return start;
}

QFuture<std::optional<ScreenAccess>> DoduzInstaller::freshScreen(const QString& address, const QString& serial)
{
  using Access = std::optional<ScreenAccess>;
  QObject* context = m_alive.get();
  const QString password = _makePassword();
  // Never on a command line: a private file pushed to the scanner, then gone here.
  const QString local = writePrivateFile(adbFolder(), password);
  if (local.isEmpty()) {
    _log(trf(QStringLiteral("ri_send_failed"), QStringLiteral(".doduz-x11vnc-pass"), adbFolder()));
    return QtFuture::makeReadyFuture(Access());
  }
  // onFailed turns an exception from the push into a plain result, so the next step still runs and
  // removes the local file, before it looks at the exit code.
  return _adb({QStringLiteral("-s"), serial, QStringLiteral("push"), local, kRemotePassword}, true)
      .onFailed(context, [] { return AdbResult{}; })
      .then(context,
            [this, context, address, serial, password, local](const AdbResult& pushed) -> QFuture<Access> {
              QFile::remove(local);
              if (pushed.exitCode != 0) {
                _log(trf(QStringLiteral("ri_send_failed"), QStringLiteral(".doduz-x11vnc-pass"), pushed.err.trimmed()));
                return QtFuture::makeReadyFuture(Access());
              }
              return _adb({QStringLiteral("-s"), serial, QStringLiteral("shell"), startCommand()}, true)
                  .then(context,
                        [this, context, address, password](const AdbResult& r) -> QFuture<Access> {
                          if ((r.out + r.err).contains(QLatin1String("NO_X11VNC"))) {
                            _log(tr(QStringLiteral("ri_no_x11vnc")));
                            return QtFuture::makeReadyFuture(Access());
                          }
                          // Silence after the last probe is only logged: the password is kept and
                          // returned, and the next startScreen() for this address probes again and
                          // starts afresh if the port is still shut.
                          return pollVnc(context, address, 25).then(context, [this, address, password](bool answered) {
                            if (!answered)
                              _log(tr(QStringLiteral("ri_x11vnc_mute")));
                            m_screen->password = password;
                            m_screen->address = address;
                            return Access(ScreenAccess{kVncPort, password});
                          });
                        })
                  .unwrap();
            })
      .unwrap();
}

}  // namespace quarlis::app
