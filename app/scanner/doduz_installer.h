#pragma once
// The one road from the desktop to the scanner: the private copy of adb and
// its own server, finding the scanner over USB or the network, the status
// probes, and the published packages that installs take. Qt Core and Network
// only; everything runs on the GUI thread's event loop and answers futures.
#include <QFuture>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include "app/scanner/doduz_scans.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quarlis::app {

// An adb command's end: exit code and both streams, decoded as UTF-8 with
// malformed bytes replaced.
struct AdbResult {
  int exitCode = -1;
  QString out;
  QString err;
};

// The private adb cannot be made available or started.
struct AdbUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the agent probe learnt of a scanner. toMap() gives the keys the
// set-up screen and the report read, in the reachable or unreachable form.
struct ScannerStatus {
  bool reachable = false;
  bool installed = false;
  bool active = false;
  std::optional<QString> version;
  bool isDoduz = false;
  QString arch, os, model, ram;
  int cameras = 0;
  QString variant, variantKey;
  bool compatible = false;
  std::optional<QString> incompatReason, incompatCode;
  QVariantMap toMap() const;
};

// What the scanning-program probe learnt.
struct QsStatus {
  bool reachable = false;
  bool installed = false;
  std::optional<QString> version;
  bool pyqt = false;
  QString model, sn;
  QVariantMap toMap() const;
};

// A published version manifest (only valid ones are ever made).
struct Manifest {
  QString version, url, sha256;
  std::optional<QString> diagUrl, diagSha256;
  static std::optional<Manifest> parse(const QByteArray& body);
};

// What the agent's install.sh printed: its success marker and the last
// access token it gave (held in memory only).
struct InstallOutput {
  bool ok = false;
  std::optional<QString> token;
  static InstallOutput parse(const QString& output);
};

// The scanner's VNC server as started for the remote screen: its port and
// the one-time password of that start (held in memory only).
struct ScreenAccess {
  int port = 5900;
  QString password;
};

class DoduzInstaller {
 public:
  // The port of the private ADB server, apart from a system adb's 5037.
  static constexpr int adbServerPort = 15037;
  // ADB over the network on the scanner.
  static constexpr int adbTcpPort = 5555;

  // The folder of the private ADB copy: inside the application's data
  // folder, owned by the user with mode 0700, so nobody else can put a
  // program there.
  static QString adbFolder();
  static QString adbProgram();

  // Runs the private copy with "kill-server" (port 15037, at most 3 s) when
  // it exists in a private folder and is the user's own file; every failure
  // is swallowed. Blocks: call it from a worker.
  static void arreterServeurAdb();

  // Where the assets are read (adb/linux/adb, doduz_agent/VERSION,
  // doduz_qs/...): the application's own by default; tests give a folder.
  static QString assetRoot();
  static void setAssetRoot(const QString& folder);

  DoduzInstaller();
  // The scans screen's operations are virtual so that a page can be shown
  // with a link of a test's own.
  virtual ~DoduzInstaller();
  DoduzInstaller(const DoduzInstaller&) = delete;
  DoduzInstaller& operator=(const DoduzInstaller&) = delete;

  // The log listener: the set-up screen's log; unset on the scans screen.
  std::function<void(const QString& line)> onLog;

  // --- Transport ---
  // Runs the private adb with `args` and the private port. Fails (with
  // AdbUnavailable) only when adb cannot be made available or started.
  QFuture<AdbResult> _adb(const QStringList& args, bool quiet = false);
  // The inherited environment plus ANDROID_ADB_SERVER_PORT.
  static QProcessEnvironment _env();
  void _log(const QString& line) const;
  // The extracted executable; throws AdbUnavailable.
  QString _ensureAdb();
  static QString _serial(const QString& address);
  static bool _isIp(const QString& address);
  // Stops the private server (without waiting) when this object used adb;
  // the adb commands still running end first, and what was waiting on them
  // with them.
  virtual void dispose();

  // --- Discovery ---
  virtual QFuture<QStringList> detectUsb();
  virtual QFuture<QStringList> scanForDoduz(std::function<void(const QString&)> onProgress);
  virtual QFuture<bool> connect(const QString& address);
  QFuture<bool> _isDoduz(const QString& address);
  // Whether host:port accepts a TCP connection within `timeoutMs`.
  static QFuture<bool> _portOpen(const QString& host, int port, int timeoutMs);
  // "a.b.c." of the first private IPv4 address by the prefix rule, from the
  // addresses in the platform's order; loopback and link-local ones skipped.
  static std::optional<QString> _localSubnet(const QList<QHostAddress>& addresses);
  static std::optional<QString> _localSubnet();

  // --- Status probes ---
  QFuture<ScannerStatus> status(const QString& address);
  QFuture<QsStatus> qsStatus(const QString& address);
  // Parse a probe's standard output (the log line of status aside).
  static ScannerStatus parseStatus(const QString& out);
  static QsStatus parseQsStatus(const QString& out);
  static QString profileLine(const ScannerStatus& s);
  static QFuture<QString> availableAgentVersion();
  static QFuture<QString> availableQsVersion();

  // --- Published packages ---
  static int compareVersions(const QString& a, const QString& b);
  static QString bundledVersion();
  static QString bundledQsVersion();
  static QString _cache();
  static QString _nomFichier(const QString& url);
  static QUrl agentManifestUrl();
  static QUrl qsManifestUrl();
  static QFuture<std::optional<Manifest>> _manifeste(const QUrl& url);
  static QFuture<std::optional<Manifest>> _plusRecent(const QUrl& url, const QString& current);
  static QFuture<std::optional<QString>> _fichierPublie(const QString& url, const QString& sha256,
                                                        std::function<void()> avantTelechargement = {},
                                                        std::function<void(const QString&)> echec = {});
  QFuture<std::optional<QString>> _agentPublie();
  QFuture<QString> _paquetQs();
  static QFuture<std::optional<QString>> _diagPublie();
  static QFuture<void> prechargerPaquets();
  // Forgets the manifests fetched during this run (tests).
  static void forgetManifests();

  // --- Scans (doduz_scans.cpp) ---
  virtual QFuture<QList<ScanEntry>> listScans(const QString& address);
  // Pulls /home/sdcard/data/<name> into <destParent>/<name>, two top-level
  // entries at a time, with onProgress(percent, MiB/s, "") twice a second.
  virtual QFuture<ScanDownload> downloadScan(const QString& address, const QString& name, const QString& destParent,
                                     std::function<void(int, double, const QString&)> onProgress, qint64 totalBytes);
  // The plain files under a local folder, links not followed.
  static qint64 _dirSize(const QString& path);

  // --- Power and the remote screen (doduz_screen.cpp) ---
  // "reboot" or "poweroff": "unreachable", "scan" (a recording runs; nothing
  // scheduled) or none (scheduled two seconds later).
  QFuture<std::optional<QString>> power(const QString& address, const QString& action);
  // Starts (or reuses) the scanner's x11vnc with a fresh one-time password;
  // calls during a start for the same address share it.
  QFuture<std::optional<ScreenAccess>> startScreen(const QString& address);
  // 8 letters or digits from the system's secure generator, uniform.
  static QString _makePassword();

  // --- Installs and removals (doduz_setup.cpp) ---
  // The agent's access token when install.sh succeeded and printed one.
  QFuture<std::optional<QString>> install(const QString& address);
  QFuture<bool> uninstall(const QString& address);
  QFuture<bool> installQs(const QString& address);
  QFuture<bool> uninstallQs(const QString& address);
  // The consent-gated install ping; never fails.
  QFuture<void> _signalerInstallQs(const QString& address);
  // The agent payload's relative names, in the order they are pushed.
  static const QStringList& payloadNames();
  // The payload folder in the private adb folder, rewritten whole from the
  // assets once per object; throws AdbUnavailable when it cannot be made.
  QString _ensurePayload();
  static bool _isTextPayload(const QString& name);
  // Drops every carriage return directly followed by a line feed.
  static QByteArray _stripCr(const QByteArray& bytes);
  // Whether the scanning program's installer or remover succeeded: the
  // command's own last "RC=" line says 0 and the script printed `word`.
  static bool qsOutputOk(const QString& output, const QString& word);
  static QUrl qsPingUrl(const QsStatus& status);

  // --- Diagnostic report (doduz_report.cpp) ---
  // The scanner must be attached already; scanner-side failures leave the
  // survey or the script output empty.
  QFuture<QVariantMap> collectReport(const QString& address, const QString& appVersion, const QStringList& logLines,
                                     const QVariantMap& profile);
  QFuture<bool> sendReport(const QVariantMap& report);
  static QString surveyCommand();
  // At most `limit` UTF-16 units from the head or the tail, never half of
  // a surrogate pair.
  static QString headOf(const QString& text, qsizetype limit);
  static QString tailOf(const QString& text, qsizetype limit);

 private:
  // Attaches, then runs the steps joined by "; " as one quiet shell command;
  // none when the attach failed.
  QFuture<std::optional<AdbResult>> attachedProbe(const QString& address, const QStringList& steps);
  std::optional<QString> m_adbPath;
  // Kills the children still running; no continuation of this object's
  // operations runs after.
  void endRunning();
  // A new password pushed to the scanner and its x11vnc (re)started.
  QFuture<std::optional<ScreenAccess>> freshScreen(const QString& address, const QString& serial);
  struct ScreenState;
  std::shared_ptr<ScreenState> m_screen;
  // Continuations of this object's operations run only while it lives.
  std::unique_ptr<QObject> m_alive;
  std::optional<QString> m_payload;
};

}  // namespace quarlis::app
