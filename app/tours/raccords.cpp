/*
 * Runs the downloaded seam scripts on a project as a child process and turns their output into
 * progress, a count of stations or an error text. A run passes through ameliorer: the tool is
 * ensured, its script located and the scripts refreshed, then a SeamRun drives the process and
 * settles the promise behind the caller's future. The home action puts its questions before that
 * and adds a progress dialog and snack bars. Two function-local statics are shared: the running
 * process, which annuler and enCours use, and the flag of a home run. Widgets may go while a run
 * is pending, so callbacks hold them through QPointer.
 */
#include "app/tours/raccords.h"

#include "app/common/cloud_request.h"
#include "app/common/digest.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"
#include "app/models/app_model.h"
#include "app/splats/local_train.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/messages.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPromise>
#include <QPushButton>
#include <QSaveFile>
#include <QStringDecoder>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>

namespace quarlis::app {
namespace {

using l10n::tr;
using l10n::trf;

// Bounds the output kept in memory, and so also what a failure can quote: finished() searches only
// these last lines.
constexpr int kKeptLines = 40;
constexpr int kScriptTimeoutSec = 15;
// Each name serves three times in mettreAJourScripts: as the end of the URL, as the key of the
// digest and as the file to replace.
const char* const kScripts[] = {"raccords.py", "owl_tour.py", "owl_refine.py"};

// The QPointer turns null by itself if the process object is deleted; end() clears it sooner,
// because deleteLater() acts only once control is back in the event loop.
QPointer<QProcess>& runningProcess()
{
  static QPointer<QProcess> process;
  return process;
}

// Covers more than runningProcess(): it is set before the tool is ensured and the scripts are
// refreshed, when no process exists yet.
bool& homeRunActive()
{
  static bool active = false;
  return active;
}

QString tourFolder(const QString& project) { return project + QStringLiteral("/Visite virtuelle"); }

bool insideTools(const QString& folder)
{
  // Canonical paths resolve links and "..", and are empty for a path that does not exist, in which
  // case the answer is no. The added slash keeps a sibling out: with the root "/a/tools",
  // "/a/tools/x" passes and "/a/tools-old" does not.
  const QString root = QFileInfo(LocalTrain::toolsDir()).canonicalFilePath();
  const QString path = QFileInfo(folder).canonicalFilePath();
  return !root.isEmpty() && !path.isEmpty() && (path == root || path.startsWith(root + QLatin1Char('/')));
}

// One run of the seam scripts, from its start to its exit.
class SeamRun : public std::enable_shared_from_this<SeamRun> {
 public:
  SeamRun(QString exe, QStringList args, QString project, Raccords::Progress progress,
          std::shared_ptr<QPromise<int>> promise)
      : m_exe(std::move(exe)), m_args(std::move(args)), m_project(std::move(project)),
        m_progress(std::move(progress)), m_promise(std::move(promise))
  {
  }

  // The run must already be owned by a shared_ptr. The handlers below each hold `self`, so the run
  // lives as long as their connections, that is until the process object is deleted.
  void start()
  {
    // -1 means that no fraction is known, the same value readLine gives for an unreadable number.
    if (m_progress)
      m_progress(tr(QStringLiteral("rac_running")), -1);
    auto* p = new QProcess;
    m_process = p;
    p->setProgram(m_exe);
    p->setArguments(m_args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONNOUSERSITE"), QStringLiteral("1"));
    env.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    env.insert(QStringLiteral("PYTHONUTF8"), QStringLiteral("1"));
    env.insert(QStringLiteral("OMP_NUM_THREADS"), QString::number(QThread::idealThreadCount()));
    p->setProcessEnvironment(env);
    // A script that reads its standard input gets end of file at once instead of waiting for input
    // that never comes.
    p->setStandardInputFile(QProcess::nullDevice());
    auto self = shared_from_this();
    QObject::connect(p, &QProcess::readyReadStandardOutput, p, [self] { self->readOut(false); });
    QObject::connect(p, &QProcess::readyReadStandardError, p, [self] { self->readErr(); });
    // A process that crashed or was ended by a signal has no usable exit code; -1 keeps it from
    // passing for a success.
    QObject::connect(p, &QProcess::finished, p, [self](int code, QProcess::ExitStatus status) {
      self->finished(status == QProcess::NormalExit ? code : -1);
    });
    // Only a failed start is handled here, because QProcess sends no finished() after it. Other
    // errors, such as a crash, are left to finished(), which would otherwise report them a second
    // time.
    QObject::connect(p, &QProcess::errorOccurred, p, [self](QProcess::ProcessError e) {
      if (e == QProcess::FailedToStart)
        self->failedToStart();
    });
    // The process is registered and the log opened before start(), so a start that fails at once
    // already finds both in place for end() to undo.
    runningProcess() = p;
    openLog();
    p->start();
  }

 private:
  // The log is optional: if the folder or the file cannot be made, m_log stays closed, log()
  // writes nothing and the run goes on. Append mode keeps the entries of earlier runs.
  void openLog()
  {
    const QString dir = tourFolder(m_project) + QStringLiteral("/raccords");
    if (!QDir().mkpath(dir))
      return;
    m_log.setFileName(dir + QStringLiteral("/app.log"));
    if (!m_log.open(QIODevice::WriteOnly | QIODevice::Append))
      return;
    m_log.write((QStringLiteral("--- ") + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) +
                 QStringLiteral(" linux exe=") + m_exe + QStringLiteral(" args=[") + m_args.join(QStringLiteral(", ")) +
                 QStringLiteral("]\n"))
                    .toUtf8());
  }

  void log(const QString& text)
  {
    if (m_log.isOpen())
      m_log.write((QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QLatin1Char(' ') + text +
                   QLatin1Char('\n'))
                      .toUtf8());
  }

  // Lines are cut from the bytes: a line or a character split between two
  // reads waits for the rest.
  void readOut(bool atEnd)
  {
    m_pending += m_process->readAllStandardOutput();
    qsizetype from = 0;
    // With "a\nb\nc" pending, "a" and "b" are handled, `from` ends at 4 and "c" stays for the next
    // read. Removing the handled bytes once, after the loop, avoids shifting the buffer for each
    // line.
    for (qsizetype nl = m_pending.indexOf('\n'); nl >= 0; nl = m_pending.indexOf('\n', from)) {
      handleLine(m_pending.mid(from, nl - from));
      from = nl + 1;
    }
    m_pending.remove(0, from);
    // A last line without a newline is complete only when the process has ended, so only
    // finished() asks for it.
    if (atEnd && !m_pending.isEmpty()) {
      handleLine(m_pending);
      m_pending.clear();
    }
  }

  void handleLine(QByteArray bytes)
  {
    if (bytes.endsWith('\r'))
      bytes.chop(1);
    // A new decoder for each line keeps a broken byte sequence at the end of one line from
    // spoiling the start of the next.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString line = decoder.decode(bytes);
    m_lines.push_back(line);
    if (int(m_lines.size()) > kKeptLines)
      m_lines.pop_front();
    std::fprintf(stdout, "[raccords] %s\n", line.toUtf8().constData());
    std::fflush(stdout);
    log(line);
    // The progress callback is the caller's code. What it throws is logged here, so that the lines
    // after it are still read and counted.
    try {
      const Raccords::Line read = Raccords::readLine(line);
      if (read.kind == Raccords::Line::Kind::progress && m_progress)
        m_progress(read.label, read.fraction);
      else if (read.kind == Raccords::Line::Kind::ok)
        ++m_count;
    } catch (const std::exception& e) {
      log(QStringLiteral("onProgress: ") + QString::fromUtf8(e.what()));
    }
  }

  void readErr()
  {
    // Error output is not cut into lines, so one decoder lives for the whole run and holds back a
    // character split between two reads. m_errors keeps the pieces untrimmed, as trimming would
    // join lines; only the log entry is trimmed.
    const QString piece = m_errDecoder.decode(m_process->readAllStandardError());
    if (piece.isEmpty())
      return;
    m_errors += piece;
    log(QStringLiteral("stderr: ") + piece.trimmed());
  }

  void finished(int status)
  {
    // Both pipes are drained first: the last lines can still raise m_count or name the failure,
    // and they must reach the log before end() closes it.
    readOut(true);
    readErr();
    log(QStringLiteral("exit %1 · ok=%2").arg(status).arg(m_count));
    end();
    // Success depends on the exit code alone. A run without OK lines yields 0, and ERREUR lines do
    // not turn exit code 0 into a failure.
    if (status == 0)
      return settle(m_count, {});
    QStringList failures;
    for (const QString& line : m_lines)
      if (line.startsWith(QLatin1String("ECHEC")) || line.startsWith(QLatin1String("ERREUR")))
        failures << line;
    QString text = failures.join(QLatin1Char('\n'));
    // Next choice is the last line of the error output, where a Python traceback names its
    // exception. Splitting an empty text still gives one empty element, so last() is valid and the
    // exit code then takes over.
    if (text.isEmpty())
      text = m_errors.trimmed().split(QLatin1Char('\n')).last().trimmed();
    if (text.isEmpty())
      text = QStringLiteral("code de sortie %1").arg(status);
    settle(std::nullopt, text);
  }

  void failedToStart()
  {
    log(QStringLiteral("démarrage impossible : ") + m_process->errorString());
    const QString text = m_process->errorString();
    end();
    settle(std::nullopt, text);
  }

  // Called from the process's own signals, hence deleteLater() instead of delete. Deleting the
  // process also drops the handlers and with them the references that keep this run alive.
  void end()
  {
    if (m_log.isOpen()) {
      m_log.flush();
      m_log.close();
    }
    // Cleared only if the slot still holds this process, so that a run registered later stays
    // reachable for annuler().
    if (runningProcess() == m_process)
      runningProcess() = nullptr;
    m_process->deleteLater();
  }

  void settle(std::optional<int> count, const QString& error)
  {
    // The promise may be completed only once; exchange() returns the old value, so every call
    // after the first leaves here.
    if (std::exchange(m_settled, true))
      return;
    if (count) {
      m_promise->addResult(*count);
    } else {
      m_promise->setException(std::make_exception_ptr(ToolFailure(error)));
    }
    m_promise->finish();
  }

  QString m_exe;
  QStringList m_args;
  QString m_project;
  Raccords::Progress m_progress;
  std::shared_ptr<QPromise<int>> m_promise;
  // Not owned through this pointer: end() hands the object to deleteLater().
  QProcess* m_process = nullptr;
  QFile m_log;
  // Bytes after the last newline, waiting for the rest of their line.
  QByteArray m_pending;
  QStringDecoder m_errDecoder{QStringDecoder::Utf8};
  QString m_errors;
  std::deque<QString> m_lines;
  // Lines of kind ok so far; it becomes the result of the future.
  int m_count = 0;
  bool m_settled = false;
};

// The restore choice: "refaire", "retablir", or nothing.
class SeamChoiceDialog : public QDialog {
 public:
  SeamChoiceDialog(QWidget* parent, std::function<void(std::optional<QString>)> done) : QDialog(parent)
  {
    setObjectName(QStringLiteral("seamChoiceDialog"));
    setWindowTitle(l10n::tr(QStringLiteral("rac_btn")));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(this);
    auto* title = new QLabel(l10n::tr(QStringLiteral("rac_btn")), this);
    title->setProperty("role", "title");
    column->addWidget(title);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    // Shared by the buttons and the finished handler. It stays empty unless a button with a value
    // is clicked, so cancelling, Escape and closing the window all reach `done` as nullopt.
    auto answer = std::make_shared<std::optional<QString>>();
    const struct {
      const char* key;
      const char* value;
    } options[] = {{"cancel", nullptr}, {"rac_restore", "retablir"}, {"rac_btn", "refaire"}};
    for (const auto& option : options) {
      auto* b = new QPushButton(l10n::tr(QString::fromLatin1(option.key)), this);
      b->setObjectName(QString::fromLatin1(option.value ? option.value : "cancel"));
      b->setAutoDefault(false);
      row->addWidget(b);
      const QString value = option.value ? QString::fromLatin1(option.value) : QString();
      connect(b, &QPushButton::clicked, this, [this, answer, value] {
        if (!value.isEmpty())
          *answer = value;
        accept();
      });
    }
    column->addLayout(row);
    // QDialog sends finished for accept and reject alike, so `done` gets its answer however the
    // dialog is left. The click handler sets the answer before accept() for this reason.
    connect(this, &QDialog::finished, this, [answer, done] { done(*answer); });
  }
};

// The run's progress; only its cancel button acts, and the run closes it.
class SeamProgressDialog : public ProgressDialog {
 public:
  explicit SeamProgressDialog(QWidget* parent) : ProgressDialog(parent, l10n::tr(QStringLiteral("rac_btn")), QStringLiteral("seam"))
  {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* cancel = new QPushButton(l10n::tr(QStringLiteral("cancel")), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setAutoDefault(false);
    row->addWidget(cancel);
    column()->addLayout(row);
    // This only asks the process to stop. The dialog stays until the run has settled and
    // runFromHome deletes it.
    connect(cancel, &QPushButton::clicked, this, [] { Raccords::annuler(); });
    setProgress(l10n::tr(QStringLiteral("rac_running")), -1);
  }
};

// Step 4 of the home action: the run with its progress dialog.
void runFromHome(QPointer<QWidget> screen, QPointer<AppModel> model, const QString& project, bool retablir)
{
  if (!screen || !model)
    return;
  homeRunActive() = true;
  // Cleared when the run starts, so it stays false even if the run fails or is cancelled. notify()
  // follows both changes, so listeners that read them see the new state.
  model->tourFresh = false;
  model->notify();
  QPointer<SeamProgressDialog> dialog = new SeamProgressDialog(screen->window());
  dialog->open();
  // Called after success and failure alike. The flag is reset even if screen and model have gone,
  // or seamRunActive() would stay true.
  auto finish = [screen, model, dialog] {
    if (screen && dialog)
      delete dialog.data();
    homeRunActive() = false;
    if (model)
      model->notify();
  };
  Raccords::ameliorer(
      project,
      [dialog](const QString& label, double fraction) {
        if (dialog)
          dialog->setProgress(label, fraction);
      },
      retablir)
      .then(QCoreApplication::instance(),
            [screen, retablir, finish](int count) {
              if (screen)
                SnackBar::show(screen, retablir ? tr(QStringLiteral("rac_restored")) : trf(QStringLiteral("rac_done"), count));
              std::fprintf(stderr, "[raccords] terminé : %d station(s)\n", count);
              finish();
            })
      .onFailed(QCoreApplication::instance(), [screen, finish](const std::exception& e) {
        const QString text = ToolFailure::of(e);
        if (screen)
          SnackBar::show(screen, trf(QStringLiteral("rac_fail"), text));
        std::fprintf(stderr, "[raccords] échec : %s\n", text.toUtf8().constData());
        finish();
      });
}

// Step 3: the download question when the tool is missing.
void askDownload(QPointer<QWidget> screen, QPointer<AppModel> model, const QString& project, bool retablir,
                 bool autoMode)
{
  // A restore, an automatic run and an installed tool need no question; ameliorer ensures the tool
  // itself in each case.
  if (autoMode || retablir || Raccords::installe())
    return runFromHome(screen, model, project, retablir);
  Raccords::disponible().then(QCoreApplication::instance(), [screen, model, project](bool there) {
    if (!screen)
      return;
    if (!there) {
      SnackBar::show(screen, tr(QStringLiteral("lt_unavailable")));
      return;
    }
    Raccords::tailleMb().then(QCoreApplication::instance(), [screen, model, project](int mb) {
      if (!screen)
        return;
      ConfirmDialog::ask(screen,
                         {tr(QStringLiteral("rac_dl_title")), trf(QStringLiteral("rac_dl_body"), mb),
                          tr(QStringLiteral("cancel")), tr(QStringLiteral("rac_dl_ok"))},
                         [screen, model, project](bool yes) {
                           // Restores have already left above, so a run confirmed here is an
                           // improvement, hence the fixed false.
                           if (yes)
                             runFromHome(screen, model, project, false);
                         });
    });
  });
}

}  // namespace

bool Raccords::applicable(const std::optional<QString>& project)
{
  // An empty project is refused first: it would otherwise look for "/Visite virtuelle/nodes.json"
  // at the root of the file system.
  return project && !project->isEmpty() && QFileInfo::exists(tourFolder(*project) + QStringLiteral("/nodes.json")) &&
         QFileInfo(*project + QStringLiteral("/Station1")).isDir();
}

bool Raccords::dejaFait(const QString& project)
{
  const QDir tour(tourFolder(project));
  if (!tour.exists())
    return false;
  for (const QString& name : tour.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
    if (name.endsWith(QLatin1String(".moteur.jpg")))
      return true;
  return false;
}

QFuture<bool> Raccords::disponible()
{
  return LocalTrain::toolInfo(QStringLiteral("raccords")).then([](std::optional<QJsonObject> e) { return e.has_value(); });
}

bool Raccords::installe() { return LocalTrain::installedTool(QStringLiteral("raccords")).has_value(); }

QFuture<int> Raccords::tailleMb()
{
  return LocalTrain::toolInfo(QStringLiteral("raccords")).then([](std::optional<QJsonObject> e) {
    // 0 stands for a tool without a catalogue entry.
    return e ? LocalTrain::sizeMb(*e) : 0;
  });
}

QString Raccords::script(const QString& exe)
{
  QDir dir = QFileInfo(exe).absoluteDir();
  // For ".../raccords/bin/python3" the first pass looks in "bin" and the second in "raccords". At
  // most four folders are tried, and a script in a folder outside the tools folder is passed over.
  for (int i = 0; i < 4; ++i) {
    const QString candidate = dir.filePath(QStringLiteral("raccords.py"));
    if (QFileInfo(candidate).isFile() && insideTools(dir.path()))
      return candidate;
    if (!dir.cdUp())
      break;
  }
  throw ToolFailure(QStringLiteral("raccords.py introuvable à côté de ") + exe);
}

QFuture<void> Raccords::mettreAJourScripts(const QString& folder, const QJsonObject& digests)
{
  // The scripts are fetched one after the other, each reply starting the next step. One that
  // cannot be fetched or fails a check leaves the installed copy in place, and the future finishes
  // normally all the same.
  auto promise = cloud::promise<void>();
  auto next = std::make_shared<std::function<void(int)>>();
  *next = [promise, folder, digests, next](int i) {
    if (i >= int(std::size(kScripts))) {
      promise->finish();
      *next = nullptr;  // the chain holds itself until here
      return;
    }
    const QString name = QString::fromLatin1(kScripts[i]);
    const QUrl url = serviceUrl(QStringLiteral("/download/tools/raccords/") + name);
    if (url.scheme() != QLatin1String("https"))
      return (*next)(i + 1);
    netGet(url, kScriptTimeoutSec, QCoreApplication::instance(),
           [folder, digests, next, name, i](std::optional<QString> body) {
             const auto expected = LocalTrain::digest(digests.value(name));
             // The length counts characters and must exceed 1000, so exactly 1000 is refused. A
             // script without a digest in the catalogue is never replaced.
             if (body && body->size() > 1000 && body->contains(QLatin1String("import")) && expected) {
               const QByteArray bytes = body->toUtf8();
               if (sha256Hex(bytes) == *expected) {
                 // QSaveFile writes to a temporary file and replaces the old script only on
                 // commit(), so a failed or short write leaves the old one whole.
                 QSaveFile out(folder + QLatin1Char('/') + name);
                 if (out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size())
                   out.commit();
               }
             }
             (*next)(i + 1);
           });
  };
  (*next)(0);
  return promise->future();
}

Raccords::Line Raccords::readLine(const QString& line)
{
  Line out;
  if (line.startsWith(QLatin1String("PROGRESS "))) {
    out.kind = Line::Kind::progress;
    // "PROGRESS 0.25 Station 3/12" leaves "0.25 Station 3/12"; the first blank, at 4, separates
    // the number from the label, which may itself hold blanks.
    const QString rest = line.mid(9);
    const qsizetype blank = rest.indexOf(QLatin1Char(' '));
    const QString number = blank < 0 ? rest : rest.left(blank);
    out.label = blank < 0 ? QString() : rest.mid(blank + 1);
    bool ok = false;
    const double value = number.toDouble(&ok);
    out.fraction = ok && std::isfinite(value) ? value : -1;
  } else if (line.startsWith(QLatin1String("OK "))) {
    out.kind = Line::Kind::ok;
  }
  return out;
}

QStringList Raccords::arguments(const QString& script, const QString& project, bool retablir)
{
  // "-I" is an option of the interpreter and must stand before the script; what follows the script
  // is for the script itself.
  QStringList args{QStringLiteral("-I"), script, project, QStringLiteral("--width"), QStringLiteral("4096")};
  if (retablir)
    args << QStringLiteral("--retablir");
  return args;
}

QFuture<int> Raccords::ameliorer(const QString& project, Progress onProgress, bool retablir)
{
  // Settled either by failWith or by the SeamRun, which takes over the promise once the scripts
  // have been refreshed.
  auto promise = cloud::promise<int>();
  auto failWith = [promise](const QString& text) {
    promise->setException(std::make_exception_ptr(ToolFailure(text)));
    promise->finish();
  };
  auto* loop = QCoreApplication::instance();
  LocalTrain::ensureTool(QStringLiteral("raccords"), onProgress)
      .then(loop,
            [promise, project, onProgress, retablir, failWith, loop](QString exe) {
              QString path;
              try {
                path = script(exe);
              } catch (const ToolFailure& f) {
                return failWith(f.message);
              }
              LocalTrain::toolInfo(QStringLiteral("raccords"))
                  .then(loop, [=](std::optional<QJsonObject> entry) {
                    // Without an entry the digests are empty, so no script is replaced and the run
                    // uses the installed ones.
                    const QJsonObject digests = entry ? entry->value(QStringLiteral("scripts")).toObject() : QJsonObject();
                    mettreAJourScripts(QFileInfo(path).absolutePath(), digests).then(loop, [=] {
                      std::make_shared<SeamRun>(exe, arguments(path, project, retablir), project, onProgress, promise)
                          ->start();
                    });
                  });
            })
      .onFailed(loop, [failWith](const std::exception& e) { failWith(ToolFailure::of(e)); });
  return promise->future();
}

void Raccords::annuler()
{
  // terminate() only requests the end. The process stays registered until its finished signal
  // arrives, so enCours() can still be true right after this call.
  if (QProcess* p = runningProcess())
    p->terminate();
}

bool Raccords::enCours() { return !runningProcess().isNull(); }

bool seamRunActive() { return homeRunActive(); }

void ameliorerRaccords(QWidget* screen, AppModel& model, bool autoMode)
{
  if (!model.folder)
    return;
  const QString project = *model.folder;
  QPointer<QWidget> alive(screen);
  QPointer<AppModel> owner(&model);
  // An automatic run skips the choice and improves again even if copies of the originals exist.
  if (!autoMode && Raccords::dejaFait(project)) {
    auto* dialog = new SeamChoiceDialog(screen->window(), [alive, owner, project](std::optional<QString> answer) {
      if (!answer || !alive)
        return;
      askDownload(alive, owner, project, *answer == QLatin1String("retablir"), false);
    });
    dialog->open();
    return;
  }
  askDownload(alive, owner, project, false, autoMode);
}

}  // namespace quarlis::app
