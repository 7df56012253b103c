/*
 * Runs a private adb program with its own server port and uses it to find scanners over USB or the
 * local network and to attach to them. The executable is copied out of the assets once per object,
 * and each asynchronous command becomes a child process whose end settles a future. Discovery and
 * connection are chains of such futures, where a device counts as a scanner when a marker test in
 * its shell prints DODUZ. Child processes and the continuations that use the installer depend on
 * m_alive, so replacing that object ends pending work before shutdown.
 */
#include "app/scanner/doduz_installer.h"

#include "app/common/cloud_request.h"
#include "app/core/loc.h"
#include "platform/app_folders.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTcpSocket>
#include <QTimer>

namespace quarlis::app {

using l10n::tr;
using l10n::trf;

namespace {

QString& assetRootSlot()
{
  // The ":/" prefix is Qt's resource system, so assets come from inside the program until
  // setAssetRoot names another folder.
  static QString root = QStringLiteral(":/assets");
  return root;
}

// The word is printed only when the directory exists, so callers look for it in the output and
// ignore the exit code.
const QString kMarkerTest = QStringLiteral("test -d /home/firefly/rshandheld_cap && echo DODUZ");

// The items that pass `test`, tried one after the other in their order.
QFuture<QStringList> keepPassing(QObject* context, QStringList items, std::function<QFuture<bool>(const QString&)> test,
                                 QStringList kept = {})
{
  // Ends the recursion; an empty input list gives `kept` back without running a test.
  if (items.isEmpty())
    return QtFuture::makeReadyFuture(kept);
  const QString head = items.takeFirst();
  // The next test starts only after this one has finished, and unwrap() flattens the nested
  // futures into one. With A, B, C where B fails, the result is A, C. A test that ends in an
  // exception skips the continuation, so the whole chain fails with it.
  return test(head)
      .then(context,
            [context, items, test, kept, head](bool pass) {
              // Captures are const in this lambda, so the list is copied before it grows.
              QStringList more = kept;
              if (pass)
                more << head;
              return keepPassing(context, items, test, more);
            })
      .unwrap();
}

// Standard output and error as one log entry, without the lines that carry
// the agent's access token.
QString loggedOutput(const AdbResult& r)
{
  QStringList lines;
  for (const QString& line : (r.out + r.err).split('\n'))
    if (!line.trimmed().startsWith(QLatin1String("TOKEN:")))
      lines << line;
  // Output of nothing but blank lines becomes empty here, and _adb then writes no log entry for
  // it.
  return lines.join('\n').trimmed();
}

}  // namespace

QString DoduzInstaller::adbFolder() { return platform::appSupportFolder() + "/doduz_adb"; }

QString DoduzInstaller::adbProgram() { return adbFolder() + "/adb"; }

QString DoduzInstaller::assetRoot() { return assetRootSlot(); }

// An object that has already extracted adb keeps its copy; a new root matters only to later reads.
void DoduzInstaller::setAssetRoot(const QString& folder) { assetRootSlot() = folder; }

void DoduzInstaller::arreterServeurAdb()
{
  const QString program = adbProgram();
  // Checked first: a folder or program others could have replaced is never run.
  if (!platform::isPrivateFolder(adbFolder()) || !platform::isOwnFile(program) || !QFileInfo(program).isExecutable())
    return;
  QProcess adb;
  adb.setProcessEnvironment(_env());
  adb.setProgram(program);
  adb.setArguments({QStringLiteral("kill-server")});
  // With no pipes to drain, the child cannot stall on its output while this thread sits in the
  // waits below.
  adb.setStandardOutputFile(QProcess::nullDevice());
  adb.setStandardErrorFile(QProcess::nullDevice());
  adb.start();
  if (!adb.waitForStarted(3000))
    return;
  // This limit counts from a successful start; the wait above covers the start alone.
  if (!adb.waitForFinished(3000)) {
    adb.kill();
    // Lets the killed child end before the local QProcess is destroyed.
    adb.waitForFinished(500);
  }
}

// m_alive is both the parent of the adb processes and the context of the continuations, so it has
// to exist before the first command.
DoduzInstaller::DoduzInstaller() : m_alive(std::make_unique<QObject>()) {}

// Ends the child processes only; stopping the server is the work of dispose() or
// arreterServeurAdb().
DoduzInstaller::~DoduzInstaller() { endRunning(); }

void DoduzInstaller::endRunning()
{
  // Children still running are killed; their ends must not reach this
  // object. The promises they hold end with them, so the object their
  // continuations are tied to goes first: none of them runs any more.
  const QList<QProcess*> running = m_alive->findChildren<QProcess*>();
  // Taken out of the parent first, otherwise replacing m_alive would delete them while their
  // handlers are still connected.
  for (QProcess* p : running)
    p->setParent(nullptr);
  // The fresh object lets the installer take new commands afterwards.
  m_alive = std::make_unique<QObject>();
  for (QProcess* p : running) {
    // Deleting a running QProcess kills it and can emit finished, so the handlers, which use this
    // object, are cut off beforehand.
    p->disconnect();
    delete p;
  }
}

QProcessEnvironment DoduzInstaller::_env()
{
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Replaces an inherited value too, so the client talks to the private server and not to one the
  // user runs on another port.
  env.insert(QStringLiteral("ANDROID_ADB_SERVER_PORT"), QString::number(adbServerPort));
  return env;
}

void DoduzInstaller::_log(const QString& line) const
{
  // Calling an empty std::function would throw, and the listener is optional.
  if (onLog)
    onLog(line);
}

QString DoduzInstaller::_ensureAdb()
{
  // The folder check and the copy happen once per object; a call that threw left this unset, so
  // the next one tries again.
  if (m_adbPath)
    return *m_adbPath;
  if (!platform::makePrivateFolder(adbFolder()))
    throw AdbUnavailable("dossier privé d'adb inutilisable : " + adbFolder().toStdString());
  QFile asset(assetRoot() + QStringLiteral("/adb/linux/adb"));
  if (!asset.exists())
    throw AdbUnavailable("programme adb absent des ressources");
  const QString target = adbProgram();
  const QFileInfo copy(target);
  // Same length: kept as it is (a running server may be using it).
  if (!copy.exists() || copy.size() != asset.size() || !platform::isOwnFile(target)) {
    // QSaveFile writes a temporary file and renames it on commit, so a half-written program never
    // appears under the target name.
    QSaveFile out(target);
    if (asset.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly)) {
      out.write(asset.readAll());
      out.commit();  // a failure leaves whatever copy is there
    }
  }
  // Done for a kept copy as well as a new one, since a newly written file is not executable by
  // itself.
  QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // Also tells dispose() that this object may have used the server.
  m_adbPath = target;
  return target;
}

QFuture<AdbResult> DoduzInstaller::_adb(const QStringList& args, bool quiet)
{
  auto p = cloud::promise<AdbResult>();
  QString path;
  try {
    path = _ensureAdb();
  } catch (...) {
    // The exception travels in the future, so callers handle a missing adb and a failed start in
    // the same way.
    p->setException(std::current_exception());
    p->finish();
    return p->future();
  }
  if (!quiet)
    _log(QStringLiteral("$ adb ") + args.join(' '));
  // Being a child of m_alive is what lets endRunning() find it; otherwise it deletes itself when
  // it ends.
  auto* adb = new QProcess(m_alive.get());
  adb->setProgram(path);
  adb->setArguments(args);
  adb->setProcessEnvironment(_env());
  adb->setStandardInputFile(QProcess::nullDevice());
  QObject::connect(adb, &QProcess::finished, adb, [this, adb, p, quiet](int code, QProcess::ExitStatus status) {
    // Deferred because this runs inside the process's own signal, and its output is still read
    // below.
    adb->deleteLater();
    AdbResult r;
    // A crashed process has no meaningful exit code, so it is reported as -1.
    r.exitCode = status == QProcess::NormalExit ? code : -1;
    r.out = QString::fromUtf8(adb->readAllStandardOutput());
    r.err = QString::fromUtf8(adb->readAllStandardError());
    if (!quiet)
      if (const QString shown = loggedOutput(r); !shown.isEmpty())
        _log(shown);
    cloud::resolve(p, std::move(r));
  });
  QObject::connect(adb, &QProcess::errorOccurred, adb, [adb, p](QProcess::ProcessError error) {
    // A failed start is the one error with no finished signal after it. A crash, for instance,
    // arrives here and then in the handler above, which settles the promise; acting on both would
    // settle it twice.
    if (error != QProcess::FailedToStart)
      return;
    adb->deleteLater();
    p->setException(std::make_exception_ptr(AdbUnavailable("adb ne démarre pas : " + adb->errorString().toStdString())));
    p->finish();
  });
  // Both handlers are connected first because a failure can be reported before start() returns.
  adb->start();
  return p->future();
}

QString DoduzInstaller::_serial(const QString& address)
{
  return _isIp(address) ? address + ':' + QString::number(adbTcpPort) : address;
}

bool DoduzInstaller::_isIp(const QString& address)
{
  static const QRegularExpression ip(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
  // \d would take other scripts' digits too.
  static const QRegularExpression ascii(QStringLiteral("^[0-9.]*$"));
  return ip.match(address).hasMatch() && ascii.match(address).hasMatch();
}

void DoduzInstaller::dispose()
{
  // Unset means that this object never got as far as running adb, so a server started by another
  // one is left alone.
  if (!m_adbPath)
    return;
  // A client still running would start the server again as it goes down.
  endRunning();
  // Not waited for, and it may outlive this object.
  QProcess kill;
  kill.setProgram(*m_adbPath);
  kill.setArguments({QStringLiteral("kill-server")});
  kill.setProcessEnvironment(_env());
  kill.setStandardInputFile(QProcess::nullDevice());
  kill.setStandardOutputFile(QProcess::nullDevice());
  kill.setStandardErrorFile(QProcess::nullDevice());
  kill.startDetached();
}

// --- Discovery ---

QFuture<QStringList> DoduzInstaller::detectUsb()
{
  QObject* context = m_alive.get();
  return _adb({QStringLiteral("devices")}, true)
      .then(context,
            [this, context](const AdbResult& r) {
              QStringList lines = QString(r.out).remove('\r').split('\n');
              // The first line of "adb devices" is a heading, not a device.
              if (!lines.isEmpty())
                lines.removeFirst();
              QStringList candidates;
              static const QRegularExpression blanks(QStringLiteral("\\s+"));
              for (const QString& line : lines) {
                const QStringList fields = line.trimmed().split(blanks, Qt::SkipEmptyParts);
                // Network attachments (host:port) and devices in another state are not USB candidates.
                if (fields.size() >= 2 && fields[1] == QLatin1String("device") && !fields[0].contains(':'))
                  candidates << fields[0];
              }
              return keepPassing(context, candidates,
                                 [this](const QString& serial) {
                                   return _adb({QStringLiteral("-s"), serial, QStringLiteral("shell"), kMarkerTest}, true)
                                       .then([](const AdbResult& marker) { return marker.out.contains(QLatin1String("DODUZ")); });
                                 })
                  .then(context, [this](const QStringList& found) {
                    if (!found.isEmpty())
                      _log(trf(QStringLiteral("ri_usb_found"), found.join(QStringLiteral(", "))));
                    return found;
                  });
            })
      .unwrap();
}

// Sweeps the /24 for open ports in parallel, then checks the hosts that answered one by one. The
// list is empty when there is no usable subnet, no open port or no host that passes the check.
QFuture<QStringList> DoduzInstaller::scanForDoduz(std::function<void(const QString&)> onProgress)
{
  QObject* context = m_alive.get();
  if (onProgress)
    onProgress(tr(QStringLiteral("phone_detect_net")));
  const std::optional<QString> prefix = _localSubnet();
  if (!prefix) {
    _log(tr(QStringLiteral("ri_no_lan")));
    return QtFuture::makeReadyFuture(QStringList());
  }
  if (onProgress)
    onProgress(trf(QStringLiteral("phone_scan"), *prefix + QStringLiteral("0/24")));
  // All 254 at once; an address joins the list when its port answers.
  auto answered = std::make_shared<QStringList>();
  // Has to equal the number of probes started below: a higher count would leave the sweep
  // unfinished, a lower one would end it early.
  auto pending = std::make_shared<int>(254);
  auto swept = cloud::promise<QStringList>();
  for (int n = 1; n <= 254; ++n) {
    const QString host = *prefix + QString::number(n);
    // The context runs these continuations in its own thread, so the plain list and counter need
    // no lock. Hosts are listed in the order they answered, not by address.
    _portOpen(host, adbTcpPort, 500).then(context, [host, answered, pending, swept](bool open) {
      if (open)
        answered->append(host);
      if (--*pending == 0)
        cloud::resolve(swept, *answered);
    });
  }
  return swept->future()
      .then(context,
            [this, context, onProgress](const QStringList& answers) {
              if (answers.isEmpty()) {
                _log(tr(QStringLiteral("ri_no_adb")));
                return QtFuture::makeReadyFuture(QStringList());
              }
              if (onProgress)
                onProgress(trf(QStringLiteral("phone_verify"), answers.size()));
              // One after the other: each check drives the one private server.
              return keepPassing(context, answers, [this](const QString& a) { return _isDoduz(a); })
                  .then(context, [this, answers](const QStringList& kept) {
                    if (!kept.isEmpty())
                      _log(trf(QStringLiteral("ri_found"), kept.join(QStringLiteral(", "))));
                    else
                      _log(trf(QStringLiteral("ri_adb_no_doduz"), answers.join(QStringLiteral(", "))));
                    return kept;
                  });
            })
      .unwrap();
}

// The answer to "connect" is ignored and get-state decides. The attachment stays in place
// afterwards, whatever the result.
QFuture<bool> DoduzInstaller::_isDoduz(const QString& address)
{
  QObject* context = m_alive.get();
  const QString serial = _serial(address);
  return _adb({QStringLiteral("connect"), serial}, true)
      .then(context, [this, serial](const AdbResult&) { return _adb({QStringLiteral("-s"), serial, QStringLiteral("get-state")}, true); })
      .unwrap()
      .then(context,
            [this, serial](const AdbResult& state) {
              // A device that is offline or has not authorised this computer stops here, before
              // any shell command is sent to it.
              if (state.out.trimmed() != QLatin1String("device"))
                return QtFuture::makeReadyFuture(false);
              return _adb({QStringLiteral("-s"), serial, QStringLiteral("shell"), kMarkerTest}, true).then([](const AdbResult& r) {
                return r.out.contains(QLatin1String("DODUZ"));
              });
            })
      .unwrap();
}

QFuture<bool> DoduzInstaller::connect(const QString& address)
{
  QObject* context = m_alive.get();
  const QString serial = _serial(address);
  // A USB serial gets a ready-made result in place of the attach command, so both kinds go through
  // the same state check.
  const bool network = _isIp(address);
  // A USB serial is attached already.
  QFuture<AdbResult> attach =
      network ? _adb({QStringLiteral("connect"), serial}) : QtFuture::makeReadyFuture(AdbResult{0, {}, {}});
  return attach
      .then(context, [this, serial](const AdbResult&) { return _adb({QStringLiteral("-s"), serial, QStringLiteral("get-state")}, true); })
      .unwrap()
      .then(context, [this, network](const AdbResult& r) {
        const QString state = r.out.trimmed();
        const bool ok = state == QLatin1String("device");
        if (ok)
          _log(trf(QStringLiteral("ri_connected"), network ? QStringLiteral("Wi-Fi") : QStringLiteral("USB")));
        else
          _log(trf(QStringLiteral("ri_unreachable"), state));
        return ok;
      });
}

QFuture<bool> DoduzInstaller::_portOpen(const QString& host, int port, int timeoutMs)
{
  auto p = cloud::promise<bool>();
  // It has no parent, so `end` must delete it; the timer is its child and goes with it.
  auto* socket = new QTcpSocket;
  auto* timer = new QTimer(socket);
  timer->setSingleShot(true);
  auto end = [socket, p](bool open) {
    // Connected, error and timeout compete, and the first one settles the result. The timer's
    // connection is not removed by socket->disconnect(), so a timeout can still arrive before the
    // deferred deletion and must do nothing.
    if (p->future().isFinished())
      return;
    // Comes before abort(), so that closing the socket cannot call back into these handlers.
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
    cloud::resolve(p, open);
  };
  QObject::connect(socket, &QTcpSocket::connected, socket, [end] { end(true); });
  QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [end] { end(false); });
  QObject::connect(timer, &QTimer::timeout, socket, [end] { end(false); });
  // A refused connection gives false at once; a host that never replies gives false when this runs
  // out.
  timer->start(timeoutMs);
  socket->connectToHost(host, quint16(port));
  return p->future();
}

std::optional<QString> DoduzInstaller::_localSubnet(const QList<QHostAddress>& addresses)
{
  std::optional<QString> other;
  for (const QHostAddress& a : addresses) {
    if (a.isLoopback() || a.isLinkLocal())
      continue;
    const QString text = a.toString();
    // Keeps the last dot, so callers append a host number directly. Text without a dot, such as an
    // IPv6 address, gives an empty string, but matches none of the prefixes below.
    const QString cut = text.left(text.lastIndexOf('.') + 1);
    if (text.startsWith(QLatin1String("192.168.")))
      return cut;
    if (!other && (text.startsWith(QLatin1String("10.")) || text.startsWith(QLatin1String("172."))))
      other = cut;
  }
  return other;
}

std::optional<QString> DoduzInstaller::_localSubnet()
{
  // Collected in the order the system lists them, which settles the choice between addresses of
  // equal rank.
  QList<QHostAddress> addresses;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces())
    for (const QNetworkAddressEntry& e : i.addressEntries())
      addresses << e.ip();
  return _localSubnet(addresses);
}

}  // namespace quarlis::app
