// The diagnostic report sent to the maker's support: the desktop's version,
// the scanner's last status, a survey of its hardware and software, the
// scanning program's diagnostic script output and the tail of the log.
#include "app/common/cloud_request.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"
#include "app/scanner/doduz_installer.h"
#include "platform/app_folders.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStringDecoder>

namespace quarlis::app {

using l10n::tr;
using l10n::trf;

namespace {

// Both limits count UTF-16 units, not bytes. The script's output keeps its beginning, the log its
// end.
constexpr qsizetype kScriptLimit = 60000;
constexpr qsizetype kLogLimit = 40000;

// Throws when the file cannot be opened. In the chain below that becomes an empty script output,
// so the report is still built.
QByteArray readAll(const QString& path)
{
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    throw AdbUnavailable("lecture impossible : " + path.toStdString());
  return f.readAll();
}

// The script's output; empty on any failure on the way.
QFuture<QString> runDiagnosticScript(DoduzInstaller* installer, QObject* context, QString serial)
{
  // Picks the published script or the asset's, writes a local copy, pushes it, runs it and
  // shortens what it prints. Exceptions thrown on the way skip the remaining steps and reach
  // onFailed at the end.
  return DoduzInstaller::_diagPublie()
      .then(context,
            [installer, context, serial](const std::optional<QString>& published) -> QFuture<QString> {
              const QByteArray bytes =
                  readAll(published ? *published : DoduzInstaller::assetRoot() + QStringLiteral("/doduz_qs/diag.sh"));
              if (!platform::makePrivateFolder(DoduzInstaller::adbFolder()))
                throw AdbUnavailable("dossier privé inutilisable");
              const QString local = DoduzInstaller::adbFolder() + QStringLiteral("/qs_diag.sh");
              QFile out(local);
              const QByteArray script = DoduzInstaller::_stripCr(bytes);
              // The flush makes a write error show here, before adb is asked to read the file.
              if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(script) != script.size() ||
                  !out.flush())
                throw AdbUnavailable("écriture impossible : " + local.toStdString());
              out.close();
              // A published script is newer than any installed one.
              const QString pick = published ? QStringLiteral("D=/tmp/qs_diag.sh")
                                             : QStringLiteral("D=/opt/quarlis-doduz/diag.sh; [ -s \"$D\" ] || D=/tmp/qs_diag.sh");
              // Without a published script, the installed one is used if it exists and is not
              // empty, else the pushed copy. The run is stopped after 90 seconds and its error
              // output is kept with the rest. The ";" before rm makes the removal happen however
              // the script ended.
              const QString command = pick + QStringLiteral("; timeout 90 bash \"$D\" 2>&1; rm -f /tmp/qs_diag.sh");
              return installer
                  ->_adb({QStringLiteral("-s"), serial, QStringLiteral("push"), local, QStringLiteral("/tmp/qs_diag.sh")},
                         true)
                  .then(context,
                        [installer, serial, command](const AdbResult& pushed) {
                          if (pushed.exitCode != 0)
                            throw AdbUnavailable("envoi du script impossible");
                          // The exit code of this run is not examined here, so what a failing or
                          // stopped script printed is still kept.
                          return installer->_adb({QStringLiteral("-s"), serial, QStringLiteral("shell"), command}, true);
                        })
                  .unwrap()
                  .then([](const AdbResult& r) { return DoduzInstaller::headOf(QString(r.out).remove('\r'), kScriptLimit); });
            })
      .unwrap()
      .onFailed([] { return QString(); });
}

}  // namespace

// Builds one shell line in which a "### name" title precedes the output of each command, as in:
// echo "### uname"; uname -a; echo "### os-release"; and so on.
QString DoduzInstaller::surveyCommand()
{
  // The backslashes are doubled for C++: the shell receives \| for grep's alternatives and \0 for
  // tr, which turns the NUL separators of the device tree entry into blanks.
  static const char* const sections[][2] = {
      {"uname", "uname -a"},
      {"os-release", "cat /etc/os-release 2>/dev/null"},
      {"cpu", "nproc 2>/dev/null; grep -m1 \"model name\\|Hardware\\|Processor\" /proc/cpuinfo 2>/dev/null"},
      {"soc", "cat /proc/device-tree/compatible 2>/dev/null | tr \"\\0\" \" \""},
      {"mem", "grep MemTotal /proc/meminfo 2>/dev/null"},
      {"glibc", "ldd --version 2>/dev/null | head -1"},
      {"python", "python3 --version 2>&1"},
      {"dev-cameras", "ls -la /dev/camera_* 2>/dev/null"},
      {"dev-video", "ls /dev/video* 2>/dev/null"},
      {"lidar-config", "ls /home/firefly/rshandheld_cap/lio_mapping_ws/src/FAST_LIO/config/ 2>/dev/null"},
      {"app-dir", "ls /home/firefly/rshandheld_cap 2>/dev/null"},
  };
  QStringList steps;
  // The command is appended separately and not passed through arg, so a percent sign in it would
  // stay as it is.
  for (const auto& [name, command] : sections)
    steps << QStringLiteral("echo \"### %1\"").arg(QLatin1String(name)) << QString::fromLatin1(command);
  // Joined with ";" and not "&&", so a command missing on the scanner does not stop those after
  // it.
  return steps.join(QStringLiteral("; "));
}

// Keeps at most limit units and does not split a surrogate pair. With a limit of 5 and a high
// surrogate at index 4, the cut moves to 4 and the half character is dropped.
QString DoduzInstaller::headOf(const QString& text, qsizetype limit)
{
  if (text.size() <= limit)
    return text;
  qsizetype end = limit;
  if (end > 0 && text[end - 1].isHighSurrogate())
    --end;
  return text.left(end);
}

// The counterpart for the end of a text. With 10 units and a limit of 4 the tail starts at 6, or
// at 7 if index 6 holds the second half of a pair.
QString DoduzInstaller::tailOf(const QString& text, qsizetype limit)
{
  if (text.size() <= limit)
    return text;
  qsizetype start = text.size() - limit;
  if (text[start].isLowSurrogate())
    ++start;
  return text.mid(start);
}

QFuture<QVariantMap> DoduzInstaller::collectReport(const QString& address, const QString& appVersion,
                                                   const QStringList& logLines, const QVariantMap& profile)
{
  QObject* context = m_alive.get();
  const QString serial = _serial(address);
  // A failed survey becomes an empty text, so the script is still run and the report still
  // assembled.
  auto survey = _adb({QStringLiteral("-s"), serial, QStringLiteral("shell"), surveyCommand()}, true)
                    .then([](const AdbResult& r) { return QString(r.out).remove('\r'); })
                    .onFailed([] { return QString(); });
  return survey
      .then(context,
            [this, context, serial](const QString& diagnostic) {
              // The next step receives a single value, so the survey's text is paired with the
              // script's output.
              return runDiagnosticScript(this, context, serial).then([diagnostic](const QString& script) {
                return std::pair(diagnostic, script);
              });
            })
      .unwrap()
      .then(context, [appVersion, logLines, profile](const std::pair<QString, QString>& outputs) {
        return QVariantMap{
            {QStringLiteral("app"), QStringLiteral("quarlis_desktop")},
            {QStringLiteral("app_version"), appVersion},
            {QStringLiteral("platform"), QStringLiteral("linux")},
            {QStringLiteral("profile"), profile},
            {QStringLiteral("diagnostic"), outputs.first},
            {QStringLiteral("qs_diagnostic"), outputs.second},
            {QStringLiteral("log"), tailOf(logLines.join('\n'), kLogLimit)},
        };
      });
}

// The future gives true only for an accepted report; a network error, an unreadable answer and a
// refusal all give false, each with its own log line.
QFuture<bool> DoduzInstaller::sendReport(const QVariantMap& report)
{
  auto p = cloud::promise<bool>();
  cloud::Exchange exchange;
  exchange.method = "POST";
  exchange.url = serviceUrl(QStringLiteral("/version/doduz-report.php"));
  exchange.contentType = "application/json; charset=utf-8";
  exchange.body = QJsonDocument(QJsonObject::fromVariantMap(report)).toJson(QJsonDocument::Compact);
  exchange.connectTimeoutSec = 12;
  exchange.headTimeoutSec = 15;
  // The answer may come after this object is gone: nothing is logged then.
  QPointer<QObject> alive = m_alive.get();
  cloud::call(std::move(exchange), [this, p, alive](const cloud::Answer& answer) {
    bool ok = false;
    // alive turns null when its object is destroyed, so it has to be tested when the answer
    // arrives, not when the request is sent.
    auto log = [this, alive](const QString& line) {
      if (alive)
        _log(line);
    };
    if (!answer.ok()) {
      log(trf(QStringLiteral("ri_profile_failed"), answer.errorText));
    } else {
      QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      // Storing the result in a QString is what performs the decoding. Held as auto it would stay
      // pending, and hasError below would be asked too early.
      const QString body = decoder.decode(answer.body);
      if (decoder.hasError()) {
        log(trf(QStringLiteral("ri_profile_failed"), QStringLiteral("réponse non UTF-8")));
      } else {
        // A text search, not a JSON parse, so {"ok":true} and {"ok": true} both count.
        ok = answer.status == 200 && body.contains(QLatin1String("\"ok\"")) && body.contains(QLatin1String("true"));
        log(ok ? tr(QStringLiteral("ri_profile_sent")) : trf(QStringLiteral("ri_profile_refused"), answer.status));
      }
    }
    // Reached from each branch, so whoever waits on the future gets an answer even when nothing
    // could be logged.
    cloud::resolve(p, ok);
  });
  return p->future();
}

}  // namespace quarlis::app
