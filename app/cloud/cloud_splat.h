#pragma once
// The application's one client of the maker's processing service: the
// session (token in the secret store, account identity in the preferences),
// the account operations, and the two roads for large archives (parts to the
// service's object storage, or FTPS with curl). Static members only: its
// state lives for the whole run, on the GUI thread's event loop.
#include <QDateTime>
#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <utility>

class QWidget;

namespace quarlis::app {

class CloudDialog;

struct CloudAccount {
  QString email;
  qint64 uid = 0;
  bool operator==(const CloudAccount&) const = default;
};

struct CreditRecord {
  bool admin = false;
  qint64 credits = 0;
};

struct PackRecord {
  qint64 credits = 0;
  QString id;
  double price = 0;
  QString url;
};

struct CaptchaRecord {
  QByteArray image;
  QString token;
};

// How one entry of the splat history shows.
struct CloudHistState {
  bool done = false;
  bool failed = false;
  double progress = 0;
  QString text;
  bool operator==(const CloudHistState&) const = default;
};

// One local folder that can be trained into a splat.
struct _Dataset {
  QString path;
  QString name;
  QDateTime modified;
  qint64 sizeMB = 0;
  // Photos directly in its `images` folder.
  int imageCount() const;
  // Tokens a cloud training costs: one up to 500 photos, one more per 1,500 begun.
  int cost() const;
  // "yyyy-MM-dd HH:mm" of the modification time.
  QString stamp() const;
};

// A path ending in .jpg, .jpeg or .png, in any case.
bool isPhotoPath(const QString& path);

// (success, identifier or text): the service's pair results.
using CloudResult = std::pair<bool, QString>;

// The change notifier of the process-wide observable values.
class CloudSession : public QObject {
  Q_OBJECT
 signals:
  void unlockedChanged(bool unlocked);
  void accountChanged();
  void workerOnlineChanged();
  void serverActiveChanged();
};

class DidazEvidi {
 public:
  // Secret store entries and preference keys.
  static constexpr const char* tokenEntry = "gsplat_token";
  static constexpr const char* ftpEntry = "gsplat_ftp";
  static constexpr const char* emailKey = "gsplat_email";
  static constexpr const char* uidKey = "gsplat_uid";
  // The setting holding the sign-up signature key (32 characters).
  static constexpr const char* signupKeySetting = "gsplat_signup_key";
  static QString defaultSignupKey();
  static QString signupKey();

  // The service script's address: QUARLIS_API when it is an https address,
  // else https://<service host>/api/gsplat.php; fixed at its first use. Empty
  // when unusable: every action then fails as a network failure.
  static QString _api();
  // The address of an action (and of a server project when given).
  static QUrl actionUrl(const QString& action, std::optional<qint64> project = std::nullopt);

  // Observable values (CloudSession notifies their changes).
  static CloudSession& notifier();
  static bool unlocked();
  static std::optional<CloudAccount> account();
  static std::optional<bool> workerOnline();
  static const QList<QJsonObject>& serverActive();
  // Dataset folders sent for splat processing during this run.
  static QSet<QString>& submittedPaths();

  // Session.
  static QFuture<std::optional<QString>> token();
  static QFuture<void> setToken(const QString& token);
  static QFuture<bool> hasToken();
  static void _setAccount(const QString& email, qint64 uid);
  static void _loadAccount();
  static QFuture<void> refreshUnlocked();
  static QFuture<void> logout();

  // Account.
  static QFuture<CloudResult> login(const QString& email, const QString& password);
  static QFuture<CloudResult> signup(const QString& email, const QString& password, const QString& captchaToken,
                                     const QString& captcha, const QString& city, const QString& country,
                                     const QString& firstName, const QString& lastName);
  static QFuture<std::optional<CaptchaRecord>> fetchCaptcha();
  static QFuture<std::optional<CreditRecord>> credits();
  static QFuture<bool> adminCached();
  static QFuture<QList<PackRecord>> packs();
  static QFuture<void> refreshHealth();
  static void startServerWatch();

  // The account's splat projects in the service's order (empty on any
  // failure), and whether one is still queued or processing.
  static QFuture<QList<QJsonObject>> history(const QString& token);
  static bool cloudHistActive(const QJsonObject& entry);
  static CloudHistState cloudHistState(const QJsonObject& entry);
  // The message of a failed job: its code's own text, else the service's.
  static QString cloudJobError(const QJsonObject& entry);
  // A "yyyy-MM-dd HH:mm:ss" UTC time as local "yyyy-MM-dd HH:mm".
  static QString cloudLocalTime(const QString& utc);

  // Local datasets of a project (a folder, or a file inside it).
  static QString rootOf(const QString& path);
  static qint64 _dirSizeMB(const QString& folder);
  static QList<_Dataset> findDatasets(const QString& projectPath);
  static QList<_Dataset> findAllDatasets(const QString& projectPath);
  static bool hasDatasets(const QString& projectPath);
  // The dataset's content zipped at the archive's root, in a fresh temporary
  // folder that the caller removes: the archive, or "zip: " and the error.
  static QFuture<CloudResult> _zipDataset(const QString& folder);

  // The cloud send flow over `context`: the send dialog with the project's
  // datasets (`preferDir` selected, and listed first when outside them), or
  // with the jobs of this run, or a word on the account's running projects
  // or on the missing dataset. Does nothing without a session.
  static QFuture<void> run(QWidget* context, const std::optional<QString>& preferDir,
                           const std::optional<QString>& projectPath);
  static CloudDialog* _show(QWidget* context, const QList<_Dataset>& datasets, const QString& selected,
                            const QString& token, const std::optional<QString>& projectPath);

  // A trained splat into `destDir`: (true, the splat PLY) or (false, why).
  // A non-empty `base` names the files and writes the walk path.
  static QFuture<CloudResult> downloadResult(qint64 project, const QString& token, const QString& destDir,
                                             const QString& base, std::function<void(double)> onProgress = {});
  // <base>.path.txt: the centres of the largest camera's training images.
  static void _writePathFromPoses(const QString& destDir, const QString& base);
  // "<name, runs of other than A-Z a-z 0-9 _ - as one _>_cloud_<project>_SPLAT".
  static QString splatBase(const QString& name, qint64 project);
  // Every run of characters other than A-Z a-z 0-9 _ - as one "_".
  static QString cleanName(const QString& text);

  // Chunked upload of a file: the stored object's key, or none.
  static QFuture<std::optional<QString>> _deposerR2(const QString& path, const QString& token,
                                                    std::function<void(const QString&)> onStep);
  // Upload credentials {host, user, pass}: stored ones, else fetched.
  static QFuture<std::optional<QJsonObject>> ftpCreds();
  static QFuture<std::optional<QJsonObject>> _fetchFtpCreds();
  static QFuture<void> _setFtp(const std::optional<QJsonObject>& credentials);
  // FTPS host of the credentials (the service host when they name none);
  // none when it is not a host name or address with an optional port.
  static std::optional<QString> ftpsHost(const QJsonObject& credentials);
  // Uploads `path` by FTPS as <prefix><ms since epoch>.zip within `limitSec`:
  // (true, remote name) or (false, "FTPS: " and curl's error text).
  static QFuture<CloudResult> ftpsUpload(const QString& path, const QString& prefix, int limitSec,
                                         const QJsonObject& credentials);
  // The curl configuration carrying the login, escaped for curl's quoting.
  static QByteArray curlUserConfig(const QString& user, const QString& pass);

  // Server-side work on a scan folder: the raw scan sent for a LiDAR
  // extraction ((true, job number) or (false, text)), and its 360 station
  // photos sent for stitching (`all`: also those already stitched). The
  // folder is registered as the destination of the job's result.
  static QFuture<CloudResult> submitLidarExtraction(const QString& scanFolder,
                                                    const std::function<void(const QString&)>& onStep);
  static QFuture<CloudResult> submitStitch360(const QString& scanFolder, bool all = false);
};

}  // namespace quarlis::app
