// The status probes: one shell command each, read back by marker words.
#include "app/scanner/doduz_installer.h"

#include "app/core/loc.h"

#include <QRegularExpression>

namespace quarlis::app {

using l10n::tr;
using l10n::trf;

namespace {

// attachedProbe joins these with "; " into one shell line, so a step that fails does not stop the
// ones after it. The "NAME=" markers are printed even when their command finds nothing: without a
// VERSION file the output holds "VER=", which parseStatus reads as no version. INSTALLED is a bare
// word, printed just when the test succeeds.
const QStringList kStatusSteps = {
    QStringLiteral("test -f /opt/doduz-control-agent/doduz_control_agent.py && echo INSTALLED"),
    QStringLiteral("echo ACT=$(systemctl is-active doduz-control-agent.service 2>/dev/null)"),
    QStringLiteral("echo VER=$(cat /opt/doduz-control-agent/VERSION 2>/dev/null)"),
    QStringLiteral("echo DODUZ=$(test -d /home/firefly/rshandheld_cap && echo 1 || echo 0)"),
    QStringLiteral("echo ARCH=$(uname -m)"),
    QStringLiteral("echo MODEL=$(uname -n)"),
    QStringLiteral(". /etc/os-release 2>/dev/null; echo OSID=$ID $VERSION_ID; echo OSNAME=$PRETTY_NAME"),
    QStringLiteral("echo PY3=$(command -v python3 >/dev/null && echo 1 || echo 0)"),
    QStringLiteral("echo SYSTEMD=$(command -v systemctl >/dev/null && echo 1 || echo 0)"),
    QStringLiteral("echo CAMS=$(ls -1 /dev/camera_* 2>/dev/null | wc -l)"),
    QStringLiteral("echo RAM=$(grep MemTotal /proc/meminfo 2>/dev/null | tr -s \" \" | cut -d\" \" -f2)"),
};

// The version comes first and without a marker, because parseQsStatus takes it from the first
// line. The bare echo ends that line when the file has no newline at its end, and makes an empty
// first line when there is no file, so DROPIN cannot be taken for a version. MODELE falls back on
// the first four characters of SN when the calibration names no model.
const QStringList kQsSteps = {
    QStringLiteral("cat /opt/quarlis-doduz/VERSION 2>/dev/null"),
    QStringLiteral("echo"),
    QStringLiteral("test -f /etc/systemd/system/start_win.service.d/quarlis.conf && echo DROPIN"),
    QStringLiteral("python3 -c \"import PyQt5.QtWidgets\" 2>/dev/null && echo PYQT"),
    QStringLiteral("echo MODELE=$(python3 -c \"import json; d=json.load(open('/home/firefly/calibration/calib.json'))"
                   ".get('device',{}); print(d.get('model') or d.get('SN','')[:4])\" 2>/dev/null)"),
    QStringLiteral("echo SN=$(python3 -c \"import json; print(json.load(open('/home/firefly/calibration/calib.json'))"
                   ".get('device',{}).get('SN',''))\" 2>/dev/null)"),
};

// The rest of the first line that begins with `marker` and "=", trimmed.
QString markerValue(const QString& out, const QString& marker)
{
  // The "=" belongs to the head, so "MODEL" does not match a line such as "MODELE=x". For "VER"
  // and the line "VER=1.2" the head is 4 characters long and the result is "1.2".
  const QString head = marker + '=';
  for (const QString& line : out.split('\n'))
    if (line.startsWith(head))
      return line.mid(head.size()).trimmed();
  // A marker that is missing and one without a value both give an empty string, so callers treat
  // the two alike.
  return {};
}

// Searches the whole text, not just line starts, and returns the first capture group of the first
// match. The pattern must therefore hold one group. No match gives a null string.
QString firstGroup(const QString& out, const QString& pattern)
{
  const QRegularExpressionMatch m = QRegularExpression(pattern).match(out);
  return m.hasMatch() ? m.captured(1) : QString();
}

}  // namespace

// An unreachable scanner yields five keys, so a reader should check "reachable" before looking for
// the others, such as "arch". On a reachable one an unset optional keeps its key and holds an
// invalid QVariant.
QVariantMap ScannerStatus::toMap() const
{
  const QVariant none;
  if (!reachable)
    return {{QStringLiteral("reachable"), false}, {QStringLiteral("installed"), false},
            {QStringLiteral("active"), false},     {QStringLiteral("version"), none},
            {QStringLiteral("compatible"), false}};
  return {{QStringLiteral("reachable"), true},
          {QStringLiteral("installed"), installed},
          {QStringLiteral("active"), active},
          {QStringLiteral("version"), version ? QVariant(*version) : none},
          {QStringLiteral("isDoduz"), isDoduz},
          {QStringLiteral("arch"), arch},
          {QStringLiteral("os"), os},
          {QStringLiteral("model"), model},
          {QStringLiteral("ram"), ram},
          {QStringLiteral("cameras"), cameras},
          {QStringLiteral("variant"), variant},
          {QStringLiteral("variantKey"), variantKey},
          {QStringLiteral("compatible"), compatible},
          {QStringLiteral("incompatReason"), incompatReason ? QVariant(*incompatReason) : none},
          {QStringLiteral("incompatCode"), incompatCode ? QVariant(*incompatCode) : none}};
}

// Without a connection the map holds two keys and not even "version"; when reachable, an unknown
// version is present as an invalid QVariant.
QVariantMap QsStatus::toMap() const
{
  if (!reachable)
    return {{QStringLiteral("reachable"), false}, {QStringLiteral("installed"), false}};
  return {{QStringLiteral("reachable"), true},
          {QStringLiteral("installed"), installed},
          {QStringLiteral("version"), version ? QVariant(*version) : QVariant()},
          {QStringLiteral("pyqt"), pyqt},
          {QStringLiteral("model"), model},
          {QStringLiteral("sn"), sn}};
}

ScannerStatus DoduzInstaller::parseStatus(const QString& rawOut)
{
  // A carriage return left at the start of a line would keep markerValue from seeing the marker
  // there.
  const QString out = QString(rawOut).remove('\r');
  ScannerStatus s;
  s.reachable = true;
  s.installed = out.contains(QLatin1String("INSTALLED"));
  // Compared as a whole word, since "inactive" contains "active". An empty answer, as when
  // systemctl is absent, counts as not active.
  s.active = markerValue(out, QStringLiteral("ACT")) == QLatin1String("active");
  // An empty value leaves the optional unset, so that toMap and profileLine can tell an unknown
  // version from a real one.
  if (const QString v = markerValue(out, QStringLiteral("VER")); !v.isEmpty())
    s.version = v;
  s.isDoduz = markerValue(out, QStringLiteral("DODUZ")) == QLatin1String("1");
  s.arch = markerValue(out, QStringLiteral("ARCH"));
  // The probe prints the ID and the version number on one line, for example "ubuntu 20.04", so
  // osOk below can look for both parts in this string. It is lowered because contains is
  // case-sensitive.
  const QString osId = markerValue(out, QStringLiteral("OSID")).toLower();
  const QString osName = markerValue(out, QStringLiteral("OSNAME"));
  s.os = osName.isEmpty() ? osId : osName;
  const bool py3 = markerValue(out, QStringLiteral("PY3")) == QLatin1String("1");
  const bool systemd = markerValue(out, QStringLiteral("SYSTEMD")) == QLatin1String("1");
  s.cameras = markerValue(out, QStringLiteral("CAMS")).toInt();  // 0 when not a number
  // MemTotal is given in kB, so two divisions by 1024 are needed: 8000000 becomes "7.6 Go". A
  // missing or unreadable number converts to 0 and leaves ram empty.
  const qint64 ramKb = markerValue(out, QStringLiteral("RAM")).toLongLong();
  s.model = markerValue(out, QStringLiteral("MODEL"));
  // QString::number writes a point whatever the locale.
  s.ram = ramKb < 1 ? QString() : QString::number(double(ramKb) / 1024.0 / 1024.0, 'f', 1) + QStringLiteral(" Go");

  const bool archOk = s.arch == QLatin1String("aarch64");
  const bool osOk = osId.contains(QLatin1String("ubuntu")) && osId.contains(QLatin1String("20.04"));
  // The chain below tests the same five conditions. A condition added here needs its own branch
  // there, or an incompatible scanner would carry no code and no reason.
  s.compatible = s.isDoduz && archOk && osOk && py3 && systemd;
  // The first failing test decides, so the order matters: an x86_64 machine without the
  // application folder is reported as "not_doduz", not as "arch".
  if (!s.isDoduz) {
    s.incompatCode = QStringLiteral("not_doduz");
    s.incompatReason = QStringLiteral("Ce n'est pas un Doduz (dossier applicatif absent).");
  } else if (!archOk) {
    s.incompatCode = QStringLiteral("arch");
    s.incompatReason = trf(QStringLiteral("ri_bad_arch"), s.arch);
  } else if (!osOk) {
    s.incompatCode = QStringLiteral("os");
    s.incompatReason = trf(QStringLiteral("ri_bad_os"), s.os);
  } else if (!py3) {
    s.incompatCode = QStringLiteral("py3");
    s.incompatReason = QStringLiteral("python3 absent sur le Doduz.");
  } else if (!systemd) {
    s.incompatCode = QStringLiteral("systemd");
    s.incompatReason = QStringLiteral("systemd absent sur le Doduz.");
  }

  // The camera count decides the variant: 2 or more give "max", 1 gives "simple". A count of 0,
  // which also stands for an unreadable one, gives "unknown".
  if (!s.isDoduz)
    s.variantKey = QStringLiteral("none");
  else if (s.cameras >= 2)
    s.variantKey = QStringLiteral("max");
  else if (s.cameras == 1)
    s.variantKey = QStringLiteral("simple");
  else
    s.variantKey = QStringLiteral("unknown");
  // The key completes the name of a translated text, as in "ri_variant_simple", so a new key needs
  // a text of that name. "none" has no text and shows a dash.
  s.variant = s.variantKey == QLatin1String("none") ? QStringLiteral("—") : tr(QStringLiteral("ri_variant_") + s.variantKey);
  return s;
}

// Builds the one-line summary that status logs. Missing model, architecture and agent version show
// as "?", and the reason for an incompatibility comes last.
QString DoduzInstaller::profileLine(const ScannerStatus& s)
{
  const QString dot = QStringLiteral(" · ");
  QString line = QStringLiteral("Profil : ") + (s.model.isEmpty() ? QStringLiteral("?") : s.model) + dot +
                 (s.arch.isEmpty() ? QStringLiteral("?") : s.arch) + dot + s.os + dot + s.variant;
  if (s.installed)
    line += QStringLiteral(" · agent v") + s.version.value_or(QStringLiteral("?")) + QStringLiteral(" (") +
            (s.active ? QStringLiteral("actif") : QStringLiteral("inactif")) + ')';
  else
    line += QStringLiteral(" · agent absent");
  if (!s.compatible)
    line += QStringLiteral(" · ⚠ ") + s.incompatReason.value_or(QString());
  return line;
}

// Attaches the device first, then runs all steps in one adb call. An empty optional means that
// attaching failed, which callers must keep apart from a command that ran and printed nothing.
QFuture<std::optional<AdbResult>> DoduzInstaller::attachedProbe(const QString& address, const QStringList& steps)
{
  // The continuation uses `this`, so it is tied to this object: Qt does not run it once the object
  // is destroyed.
  QObject* context = m_alive.get();
  const QString serial = _serial(address);
  return connect(address)
      .then(context,
            [this, serial, steps](bool attached) {
              // Both branches must return the same type, hence a future that is already finished.
              // The unwrap at the end flattens the nested future into one.
              if (!attached)
                return QtFuture::makeReadyFuture(std::optional<AdbResult>());
              return _adb({QStringLiteral("-s"), serial, QStringLiteral("shell"), steps.join(QStringLiteral("; "))}, true)
                  .then([](const AdbResult& r) { return std::optional<AdbResult>(r); });
            })
      .unwrap();
}

QFuture<ScannerStatus> DoduzInstaller::status(const QString& address)
{
  // When attaching failed, the default status goes back and no profile line is logged. The context
  // is needed again here because the continuation calls _log.
  return attachedProbe(address, kStatusSteps).then(m_alive.get(), [this](const std::optional<AdbResult>& r) {
    if (!r)
      return ScannerStatus{};
    ScannerStatus s = parseStatus(r->out);
    _log(profileLine(s));
    return s;
  });
}

QsStatus DoduzInstaller::parseQsStatus(const QString& rawOut)
{
  const QString out = QString(rawOut).remove('\r');
  QsStatus s;
  s.reachable = true;
  // This is the version file's first line, or empty when there is no file, thanks to the echo that
  // follows it in kQsSteps.
  const QString first = out.section('\n', 0, 0).trimmed();
  // Just the first word is kept, so "1.4 beta" gives "1.4". The line was trimmed before, as a
  // leading space would make that first word empty.
  if (!first.isEmpty())
    s.version = first.section(' ', 0, 0);
  // Both the version file and the service's drop-in must be there. With the file alone, version is
  // set while installed stays false.
  s.installed = s.version.has_value() && out.contains(QLatin1String("DROPIN"));
  s.pyqt = out.contains(QLatin1String("PYQT"));
  // \S* stops at a space or a line end, so an empty "MODELE=" gives an empty model and does not
  // run on into the next line.
  s.model = firstGroup(out, QStringLiteral("MODELE=(\\S*)"));
  s.sn = firstGroup(out, QStringLiteral("SN=(\\S*)"));
  return s;
}

QFuture<QsStatus> DoduzInstaller::qsStatus(const QString& address)
{
  // This continuation touches no member of the installer, so unlike the one in status it needs no
  // context object.
  return attachedProbe(address, kQsSteps).then([](const std::optional<AdbResult>& r) {
    return r ? parseQsStatus(r->out) : QsStatus{};
  });
}

QFuture<QString> DoduzInstaller::availableAgentVersion()
{
  // When _plusRecent yields no manifest, the bundled version is the answer, so the caller gets a
  // version in both cases.
  return _plusRecent(agentManifestUrl(), bundledVersion()).then([](const std::optional<Manifest>& m) {
    return m ? m->version : bundledVersion();
  });
}

QFuture<QString> DoduzInstaller::availableQsVersion()
{
  // The manifest address and the bundled version must belong to the same package, here the Qs one,
  // both in the call and in the fallback.
  return _plusRecent(qsManifestUrl(), bundledQsVersion()).then([](const std::optional<Manifest>& m) {
    return m ? m->version : bundledQsVersion();
  });
}

}  // namespace quarlis::app
