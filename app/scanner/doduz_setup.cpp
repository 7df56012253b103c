// Putting the system's components on the scanner and taking them off: the
// control agent (published package or the assets' payload, staged in
// /tmp/doduz-agent-install) and the scanning program's package, with its
// consent-gated install ping.
#include "app/common/cloud_request.h"
#include "app/common/digest.h"
#include "app/core/app_info.h"
#include "app/core/consent_manager.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"
#include "app/scanner/doduz_installer.h"
#include "platform/app_folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quarlis::app {

using l10n::tr;
using l10n::trf;

namespace {

// The shell commands below spell this path out again, so a change here has to be made there as
// well.
const QString kStaging = QStringLiteral("/tmp/doduz-agent-install");
// Used for the log texts; runQsInstaller() writes the remote file name out itself.
const QString kQsPackage = QStringLiteral("quarlis-doduz.tar.gz");

// The failed name and adb's error text, or none when every file went.
using PushFailure = std::optional<std::pair<QString, QString>>;

// Pushes one file at a time by calling itself with the shortened list, so the next push starts
// only after the previous one succeeded. With names a, b and c and a failing b, the result is b
// with its error text and c is not sent.
QFuture<PushFailure> pushEach(DoduzInstaller* installer, QObject* context, QString serial, QString folder,
                              QStringList names)
{
  // The end of the recursion: nothing left to send means that each push before succeeded.
  if (names.isEmpty())
    return QtFuture::makeReadyFuture(PushFailure());
  const QString name = names.takeFirst();
  // The continuation returns a future itself, so unwrap() flattens the nesting. Callers pass
  // m_alive as the context: Qt drops the continuation when that object is destroyed, and the raw
  // installer pointer is then not used.
  return installer
      ->_adb({QStringLiteral("-s"), serial, QStringLiteral("push"), folder + '/' + name, kStaging + '/' + name}, true)
      .then(context,
            [installer, context, serial, folder, names, name](const AdbResult& r) {
              if (r.exitCode != 0)
                return QtFuture::makeReadyFuture(PushFailure(std::pair(name, r.err.trimmed())));
              return pushEach(installer, context, serial, folder, names);
            })
      .unwrap();
}

// The status probe of an attached scanner; none when it cannot be attached.
QFuture<std::optional<ScannerStatus>> attachedStatus(DoduzInstaller* installer, QObject* context, const QString& address)
{
  // Attaching comes first, and the status is asked only if it worked. An empty result therefore
  // means "not attached", while an attached but unsuitable scanner gives a status whose compatible
  // flag the caller must still check.
  return installer->connect(address)
      .then(context,
            [installer, address](bool attached) {
              if (!attached)
                return QtFuture::makeReadyFuture(std::optional<ScannerStatus>());
              return installer->status(address).then([](const ScannerStatus& st) { return std::optional<ScannerStatus>(st); });
            })
      .unwrap();
}

// Joins both streams, standard output first, so a marker is found whichever stream it came on.
// Carriage returns go so that lines can be compared exactly.
QString combined(const AdbResult& r) { return QString(r.out + r.err).remove('\r'); }

QString refusal(const ScannerStatus& st)
{
  // Falls back to a general text when the status gives no reason.
  return trf(QStringLiteral("ri_refused"), st.incompatReason.value_or(tr(QStringLiteral("ri_variant_unknown"))));
}

// The published package pushed and unpacked into the staging folder;
// false when either failed (the payload is staged instead).
QFuture<bool> unpackPublished(DoduzInstaller* installer, QObject* context, QString serial, QString pkg)
{
  return installer
      ->_adb({QStringLiteral("-s"), serial, QStringLiteral("push"), pkg, QStringLiteral("/tmp/doduz-agent.tar.gz")}, true)
      .then(context,
            [installer, serial](const AdbResult& pushed) -> QFuture<bool> {
              // A failed push is an ordinary false rather than an exception, so that install() can
              // go on to the bundled payload.
              if (pushed.exitCode != 0)
                return QtFuture::makeReadyFuture(false);
              // The old staging folder is removed first, so no file of an earlier package mixes
              // with this one. The && chain prints the marker only if each step worked and
              // install.sh is there; the archive is removed after the semicolon in either case.
              const QString unpack = QStringLiteral(
                  "rm -rf /tmp/doduz-agent-install && mkdir -p /tmp/doduz-agent-install && "
                  "tar xzf /tmp/doduz-agent.tar.gz -C /tmp/doduz-agent-install && "
                  "test -f /tmp/doduz-agent-install/install.sh && echo DEPLIE; rm -f /tmp/doduz-agent.tar.gz");
              // The marker decides because the command's last step is the rm, whose status says
              // nothing about the unpacking.
              return installer->_adb({QStringLiteral("-s"), serial, QStringLiteral("shell"), unpack}, true).then([](const AdbResult& r) {
                return r.out.contains(QLatin1String("DEPLIE"));
              });
            })
      .unwrap();
}

// The payload's files pushed one after the other; false (and logged) at
// the first that could not be sent.
QFuture<bool> stagePayload(DoduzInstaller* installer, QObject* context, QString serial)
{
  // May throw AdbUnavailable. install() calls this function inside a continuation, so the
  // exception ends up in the future it returned.
  const QString folder = installer->_ensurePayload();
  // Creates the subfolder that the payload names beginning with x4/ are pushed into. The result of
  // this command is not examined.
  return installer
      ->_adb({QStringLiteral("-s"), serial, QStringLiteral("shell"), QStringLiteral("mkdir -p /tmp/doduz-agent-install/x4")})
      .then(context,
            [installer, context, serial, folder](const AdbResult&) {
              return pushEach(installer, context, serial, folder, DoduzInstaller::payloadNames());
            })
      .unwrap()
      .then(context, [installer](const PushFailure& failure) {
        if (failure)
          installer->_log(trf(QStringLiteral("ri_send_failed"), failure->first, failure->second));
        return !failure;
      });
}

// The staged install.sh run; the token it printed when it succeeded.
QFuture<std::optional<QString>> runInstallScript(DoduzInstaller* installer, QObject* context, QString serial)
{
  installer->_log(QStringLiteral("Installation sur le Doduz (additive)…"));
  // The script is given the staging folder as its argument, so the files must all be staged before
  // this runs.
  return installer
      ->_adb({QStringLiteral("-s"), serial, QStringLiteral("shell"),
              QStringLiteral("bash /tmp/doduz-agent-install/install.sh /tmp/doduz-agent-install")})
      .then(context, [installer](const AdbResult& r) {
        const InstallOutput parsed = InstallOutput::parse(combined(r));
        installer->_log(tr(parsed.ok ? QStringLiteral("ri_installed") : QStringLiteral("ri_install_failed")));
        // Empty after a failure, but also after a success that printed no token line. The caller
        // cannot tell these apart from the value; the log line above can.
        return parsed.token;
      });
}

// The scanning program's package pushed and its installer run, judged by
// the command's status and the installer's word.
QFuture<bool> runQsInstaller(DoduzInstaller* installer, QObject* context, QString serial, QString pkg)
{
  installer->_log(tr(QStringLiteral("qs_sending")));
  return installer
      ->_adb({QStringLiteral("-s"), serial, QStringLiteral("push"), pkg, QStringLiteral("/tmp/quarlis-doduz.tar.gz")}, true)
      .then(context,
            [installer, context, serial](const AdbResult& pushed) -> QFuture<bool> {
              // Here a failed push is final: unlike the agent, this package has no second source
              // to fall back on.
              if (pushed.exitCode != 0) {
                installer->_log(trf(QStringLiteral("ri_send_failed"), kQsPackage, pushed.err.trimmed()));
                return QtFuture::makeReadyFuture(false);
              }
              // The semicolon after tar lets the rest run even if unpacking fails; bash then finds
              // no install.sh and reports a non-zero status. The echo must directly follow bash,
              // since $? holds the status of the last command only, and the clean-up comes after
              // it.
              const QString command = QStringLiteral(
                  "cd /tmp && rm -rf qs_inst && mkdir qs_inst && tar xzf quarlis-doduz.tar.gz -C qs_inst 2>/dev/null; "
                  "bash qs_inst/*/install.sh; echo RC=$?; rm -rf qs_inst quarlis-doduz.tar.gz");
              return installer->_adb({QStringLiteral("-s"), serial, QStringLiteral("shell"), command})
                  .then(context, [installer](const AdbResult& r) {
                    // Judged on both streams together; qsOutputOk() wants a zero status and the
                    // word, so neither is enough alone.
                    const bool ok = DoduzInstaller::qsOutputOk(combined(r), QStringLiteral("installé"));
                    installer->_log(tr(ok ? QStringLiteral("qs_installed") : QStringLiteral("qs_install_failed")));
                    return ok;
                  });
            })
      .unwrap();
}

}  // namespace

InstallOutput InstallOutput::parse(const QString& output)
{
  InstallOutput r;
  const QString out = QString(output).remove('\r');
  // The marker may stand anywhere in the output. Without it the function returns at once, and a
  // token printed before the failure is not passed on.
  r.ok = out.contains(QLatin1String("INSTALL_OK"));
  if (!r.ok)
    return r;
  // If several lines match, the last one wins. "TOKEN: abc " loses its six-character prefix and
  // the surrounding blanks, which leaves "abc".
  for (const QString& line : out.split('\n'))
    if (line.startsWith(QLatin1String("TOKEN:")))
      r.token = line.mid(6).trimmed();
  return r;
}

const QStringList& DoduzInstaller::payloadNames()
{
  // Built once, so the returned reference stays valid. The order is the push order, and each name
  // is a path both below the assets' doduz_agent folder and below the staging folder. A new
  // subfolder would also need its own mkdir on the scanner.
  static const QStringList names = {
      QStringLiteral("doduz_control_agent.py"), QStringLiteral("doduz_live_bridge.py"),
      QStringLiteral("x4_live.py"),             QStringLiteral("doduz_thumbnail.py"),
      QStringLiteral("doduz_ip_button.py"),     QStringLiteral("doduz_pair_dialog.py"),
      QStringLiteral("doduz-control-agent.service"), QStringLiteral("VERSION"),
      QStringLiteral("install.sh"),             QStringLiteral("uninstall.sh"),
      QStringLiteral("x11vnc"),                 QStringLiteral("libvncserver.so.1"),
      QStringLiteral("libvncclient.so.1"),      QStringLiteral("station_button.py"),
      QStringLiteral("point_photo.py"),         QStringLiteral("stop_zone.txt"),
      QStringLiteral("x4/camsnap"),             QStringLiteral("x4/libCameraSDK.so"),
      QStringLiteral("x4/shoot.sh"),            QStringLiteral("x4/camreel"),
      QStringLiteral("x4/video.sh"),            QStringLiteral("x4/camcast"),
  };
  return names;
}

bool DoduzInstaller::_isTextPayload(const QString& name)
{
  // Binaries must arrive byte for byte, and a CR LF pair inside one may be plain data, so they are
  // ruled out first.
  if (name.endsWith(QLatin1String(".so.1")) || name.endsWith(QLatin1String(".so")) || name == QLatin1String("x11vnc") ||
      name.endsWith(QLatin1String("/camsnap")) || name.endsWith(QLatin1String("/camreel")))
    return false;
  // Names that match nothing here count as not text and are copied unchanged, as happens with
  // stop_zone.txt and x4/camcast. A new script without one of these endings would keep its CR LF
  // line ends.
  return name.endsWith(QLatin1String(".sh")) || name.endsWith(QLatin1String(".py")) ||
         name.endsWith(QLatin1String(".service")) || name == QLatin1String("VERSION");
}

QByteArray DoduzInstaller::_stripCr(const QByteArray& bytes)
{
  QByteArray out;
  out.reserve(bytes.size());
  // Drops a CR only when an LF follows directly. A lone CR, or one at the very end, stays; the
  // bytes CR CR LF become CR LF, since only the second CR precedes the LF.
  for (qsizetype i = 0; i < bytes.size(); ++i)
    if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
      out.append(bytes[i]);
  return out;
}

QString DoduzInstaller::_ensurePayload()
{
  // The folder is written once per installer object; later installs and uninstalls reuse the same
  // copy.
  if (m_payload)
    return *m_payload;
  // Checked before anything is written, because the payload folder is created inside this one.
  if (!platform::makePrivateFolder(adbFolder()))
    throw AdbUnavailable("dossier privé inutilisable : " + adbFolder().toStdString());
  // Rewritten whole: whatever an earlier run (or anyone) left there is never
  // pushed to the scanner and run as root.
  const QString folder = adbFolder() + QStringLiteral("/doduz_payload");
  QDir(folder).removeRecursively();
  if (!QDir().mkpath(folder))
    throw AdbUnavailable("dossier de l'agent inutilisable : " + folder.toStdString());
  for (const QString& name : payloadNames()) {
    QFile asset(assetRoot() + QStringLiteral("/doduz_agent/") + name);
    if (!asset.open(QIODevice::ReadOnly))
      continue;  // its push then fails and stops the installation
    const QString target = folder + '/' + name;
    // Names such as x4/shoot.sh need their parent folder before the file can be opened for
    // writing.
    QDir().mkpath(QFileInfo(target).path());
    QByteArray bytes = asset.readAll();
    if (_isTextPayload(name))
      bytes = _stripCr(bytes);
    QFile out(target);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      // A short write leaves a file whose push would stage it cut: none instead.
      if (out.write(bytes) != bytes.size() || !out.flush()) {
        // Closed before removal, so that the handle no longer refers to the file when it is
        // deleted.
        out.close();
        QFile::remove(target);
      }
    }
  }
  // Set only after the whole loop. If one of the checks above throws, it stays empty and the next
  // call starts again.
  m_payload = folder;
  return folder;
}

// Tries the published package first and the bundled payload second, and runs the script only when
// one of them was staged. An unattached or incompatible scanner, a failed staging and a failed
// script all give an empty token.
QFuture<std::optional<QString>> DoduzInstaller::install(const QString& address)
{
  using Token = std::optional<QString>;
  QObject* context = m_alive.get();
  const QString serial = _serial(address);
  return attachedStatus(this, context, address)
      .then(context,
            [this, context, serial](const std::optional<ScannerStatus>& st) -> QFuture<Token> {
              if (!st)
                return QtFuture::makeReadyFuture(Token());
              // Refused before the first file is sent, so an incompatible scanner gets nothing in
              // its staging folder.
              if (!st->compatible) {
                _log(refusal(*st));
                return QtFuture::makeReadyFuture(Token());
              }
              _log(tr(QStringLiteral("ri_sending_files")));
              return _agentPublie()
                  .then(context,
                        [this, context, serial](const std::optional<QString>& pkg) {
                          // No published package counts as "not deployed", the same as a failed
                          // unpacking, and leads to the payload in the next step.
                          return pkg ? unpackPublished(this, context, serial, *pkg) : QtFuture::makeReadyFuture(false);
                        })
                  .unwrap()
                  .then(context,
                        [this, context, serial](bool deployed) {
                          return deployed ? QtFuture::makeReadyFuture(true) : stagePayload(this, context, serial);
                        })
                  .unwrap()
                  .then(context,
                        [this, context, serial](bool staged) {
                          // After a failed staging the script is skipped, so an incomplete set of
                          // files is not installed.
                          return staged ? runInstallScript(this, context, serial) : QtFuture::makeReadyFuture(Token());
                        })
                  .unwrap();
            })
      .unwrap();
}

QFuture<bool> DoduzInstaller::uninstall(const QString& address)
{
  QObject* context = m_alive.get();
  const QString serial = _serial(address);
  // Only attaches, without the compatibility check that install() makes, so the agent can also be
  // removed from a scanner that install() would refuse.
  return connect(address)
      .then(context,
            [this, context, serial](bool attached) -> QFuture<bool> {
              if (!attached)
                return QtFuture::makeReadyFuture(false);
              // Writes the full payload if this installer has not done so yet, although only
              // uninstall.sh is pushed from it.
              const QString folder = _ensurePayload();
              // The staging folder may not exist on the scanner at this point; mkdir -p creates it
              // or leaves an existing one as it is.
              return _adb({QStringLiteral("-s"), serial, QStringLiteral("shell"),
                           QStringLiteral("mkdir -p /tmp/doduz-agent-install/x4")})
                  .then(context,
                        [this, serial, folder](const AdbResult&) {
                          return _adb({QStringLiteral("-s"), serial, QStringLiteral("push"),
                                       folder + QStringLiteral("/uninstall.sh"), kStaging + QStringLiteral("/uninstall.sh")},
                                      true);
                        })
                  .unwrap()
                  .then(context,
                        [this, serial](const AdbResult& pushed) -> QFuture<bool> {
                          // A script of an earlier stay in the scanner's /tmp is not run in its place.
                          if (pushed.exitCode != 0) {
                            _log(trf(QStringLiteral("ri_send_failed"), QStringLiteral("uninstall.sh"), pushed.err.trimmed()));
                            _log(tr(QStringLiteral("ri_uninstall_partial")));
                            return QtFuture::makeReadyFuture(false);
                          }
                          _log(tr(QStringLiteral("ri_uninstalling")));
                          return _adb({QStringLiteral("-s"), serial, QStringLiteral("shell"),
                                       QStringLiteral("bash /tmp/doduz-agent-install/uninstall.sh")})
                              .then(m_alive.get(), [this](const AdbResult& r) {
                                // The script's own marker decides; without it the removal is
                                // logged as partial and the result is false.
                                const bool ok = combined(r).contains(QLatin1String("UNINSTALL_OK"));
                                _log(tr(ok ? QStringLiteral("ri_uninstalled") : QStringLiteral("ri_uninstall_partial")));
                                return ok;
                              });
                        })
                  .unwrap();
            })
      .unwrap();
}

bool DoduzInstaller::qsOutputOk(const QString& output, const QString& word)
{
  const QString out = QString(output).remove('\r');
  // The command's own status line is its last "RC=" line: a script cannot
  // print one of its own after it.
  QString status;
  for (const QString& line : out.split('\n'))
    if (line.startsWith(QLatin1String("RC=")))
      status = line.trimmed();
  // Both conditions must hold: "RC=0" without the word fails, and so does the word followed by
  // "RC=1". Output without a status line leaves the status empty and fails as well.
  return status == QLatin1String("RC=0") && out.contains(word);
}

QFuture<bool> DoduzInstaller::installQs(const QString& address)
{
  QObject* context = m_alive.get();
  const QString serial = _serial(address);
  // Same gate as in install(): the package is fetched only for an attached scanner that reports
  // itself compatible.
  return attachedStatus(this, context, address)
      .then(context,
            [this, context, serial, address](const std::optional<ScannerStatus>& st) -> QFuture<bool> {
              if (!st)
                return QtFuture::makeReadyFuture(false);
              if (!st->compatible) {
                _log(refusal(*st));
                return QtFuture::makeReadyFuture(false);
              }
              // An onFailed() handler has to return the future's own type, so the path is first
              // wrapped in an optional, which lets an empty one stand for the failure. Only
              // AdbUnavailable is handled here; another exception passes on to the caller's
              // future.
              return _paquetQs()
                  .then(context, [](const QString& path) { return std::optional<QString>(path); })
                  .onFailed(context,
                            [this](const AdbUnavailable& e) {
                              _log(trf(QStringLiteral("ri_send_failed"), kQsPackage, QString::fromStdString(e.what())));
                              return std::optional<QString>();
                            })
                  .then(context,
                        [this, context, serial](const std::optional<QString>& pkg) {
                          // The failure was already logged by the handler above, so an empty
                          // package just ends in false.
                          return pkg ? runQsInstaller(this, context, serial, *pkg) : QtFuture::makeReadyFuture(false);
                        })
                  .unwrap()
                  .then(context,
                        [this, context, address](bool ok) {
                          // The ping never changes the result.
                          return ok ? _signalerInstallQs(address).then(context, [] { return true; })
                                    : QtFuture::makeReadyFuture(false);
                        })
                  .unwrap();
            })
      .unwrap();
}

QFuture<bool> DoduzInstaller::uninstallQs(const QString& address)
{
  QObject* context = m_alive.get();
  const QString serial = _serial(address);
  return connect(address)
      .then(context,
            [this, context, serial](bool attached) -> QFuture<bool> {
              if (!attached)
                return QtFuture::makeReadyFuture(false);
              // Runs the uninstaller already on the scanner, so nothing is pushed. If that script
              // is absent, test returns 1, && skips bash and the output is RC=1, which is reported
              // as a failed removal.
              return _adb({QStringLiteral("-s"), serial, QStringLiteral("shell"),
                           QStringLiteral("test -f /opt/quarlis-doduz/desinstaller.sh && "
                                          "bash /opt/quarlis-doduz/desinstaller.sh; echo RC=$?")})
                  .then(context, [this](const AdbResult& r) {
                    const bool ok = qsOutputOk(combined(r), QStringLiteral("désinstallé"));
                    _log(tr(ok ? QStringLiteral("qs_uninstalled") : QStringLiteral("qs_uninstall_failed")));
                    return ok;
                  });
            })
      .unwrap();
}

QUrl DoduzInstaller::qsPingUrl(const QsStatus& s)
{
  QUrl url = serviceUrl(QStringLiteral("/version/doduz_qs_ping.php"));
  // An empty address is handed back as it is, before a query is added to it.
  if (url.isEmpty())
    return url;
  // Only a digest of the serial number leaves the desktop.
  const QString id = sha256Hex(s.sn.toUtf8()).left(16);
  // The id is the first 16 of the digest's 64 hex digits. An unknown version is sent as an empty
  // field, so the set of fields stays the same.
  const std::vector<std::pair<QString, QString>> fields = {
      {QStringLiteral("id"), id},
      {QStringLiteral("model"), s.model},
      {QStringLiteral("v"), s.version.value_or(QString())},
      {QStringLiteral("app_v"), AppInfo::version},
      {QStringLiteral("platform"), QStringLiteral("linux")},
      {QStringLiteral("lang"), Loc::instance().lang()},
  };
  // The form body is taken as already encoded; strict mode makes Qt reject a malformed query
  // instead of repairing it.
  url.setQuery(QString::fromLatin1(cloud::formBody(fields)), QUrl::StrictMode);
  return url;
}

QFuture<void> DoduzInstaller::_signalerInstallQs(const QString& address)
{
  // Consent is checked before the scanner is even asked for its status; without it the future is
  // simply finished.
  if (!ConsentManager::instance().granted())
    return QtFuture::makeReadyFuture();
  QObject* context = m_alive.get();
  // The closing onFailed() turns an exception from the status query into a normal finish.
  // Otherwise the continuation in installQs() that returns true would be skipped and a successful
  // installation would end in an exception.
  return qsStatus(address)
      .then(context,
            [context](const QsStatus& s) -> QFuture<void> {
              // Without a serial number there is nothing to derive the id from, so no request is
              // made.
              if (s.sn.isEmpty())
                return QtFuture::makeReadyFuture();
              auto done = cloud::promise<void>();
              // The reply is ignored: the promise finishes whether or not there was an answer, and
              // installQs() waits for that before it reports its result.
              netGet(qsPingUrl(s), 8, context, [done](const std::optional<QString>&) { done->finish(); });
              return done->future();
            })
      .unwrap()
      .onFailed([] {});
}

}  // namespace quarlis::app
