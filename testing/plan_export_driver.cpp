/*
 * Drives one export from request to recorded outcome on a real plan screen, in a single blocking
 * call. The plan file, language and paper name are checked first, then the cloud and plan path are
 * settled, the screen is opened and shown, and the recorder takes over the export seams before
 * anything is triggered. The export starts from a menu entry or the section service, and the event
 * loop is turned by hand until nothing runs or the deadline passes. Failures before the start
 * return early with an error text; a time-out shows only as an unfinished outcome.
 */
#include "testing/plan_export_driver.h"

#include "app/core/loc.h"
#include "app/plan/plan_pdf.h"
#include "app/plan/plan_rasters.h"
#include "app/plan/plan_screen.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QPushButton>
#include <QThread>

namespace quarlis::testing {

// The lambdas and the caller share ownership of the log, so it stays valid whichever goes first.
// Call this before triggering an export: nothing that happened earlier is recorded.
std::shared_ptr<PlanSeamLog> recordPlanSeams(app::PlanExports& exports, const QString& answerDir)
{
  auto log = std::make_shared<PlanSeamLog>();
  log->answerDir = answerDir;
  exports.seams.saveFile = [log](const QString& title, const QString& suggested, const QString& ext) {
    log->dialogs.push_back({title, suggested, ext});
    return log->answerDir.isEmpty() ? QString() : log->answerDir + QLatin1Char('/') + suggested;
  };
  exports.seams.openUrl = [log](const QUrl& url) { log->opened.push_back(url); };
  exports.seams.snack = [log](const app::PlanSnack& s) { log->snacks.push_back(s); };
  QObject::connect(&exports, &app::PlanExports::exported, &exports,
                   [log](const QString& path) { log->exported << path; });
  return log;
}

namespace {

// Answers the PDF's paper dialog, once it shows, as the request says.
void answerPdfDialog(const PlanExportRequest& request)
{
  // The dialog is found among the application's top-level widgets, so no pointer to it is needed,
  // and a call while none is visible does nothing.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<app::PlanPdfDialog*>(w);
    if (!dialog || !dialog->isVisible())
      continue;
    const auto papers = app::paperSpecs();
    // Row i of the dialog is taken to be entry i of paperSpecs(). An empty request.paper matches
    // no name, so the paper already proposed stays selected.
    for (size_t i = 0; i < papers.size(); ++i)
      if (request.paper == QLatin1String(papers[i].name))
        dialog->paperRow(int(i))->click();
    if (dialog->backgroundSwitch())
      dialog->backgroundSwitch()->setChecked(request.background);
    dialog->fillsSwitch()->setChecked(request.fills);
    dialog->okButton()->click();
  }
}

// Failure comes back as a null pointer with `error` filled in, whether the engine returned a
// handle of 0 or less or threw a std::exception.
std::shared_ptr<const app::CloudData> openCloud(const QString& path, QString& error)
{
  try {
    app::Talvex& engine = app::Talvex::instance();
    const int64_t handle = engine.openCloudFile(path);
    if (handle <= 0) {
      error = QStringLiteral("the engine did not open ") + path;
      return {};
    }
    auto cloud = std::make_shared<app::CloudData>(engine.fillCloud(handle));
    engine.closeCloud(handle);
    return cloud;
  } catch (const std::exception& e) {
    error = QString::fromStdString(e.what());
    return {};
  }
}

}  // namespace

PlanExportOutcome runPlanExport(const PlanExportRequest& request)
{
  PlanExportOutcome outcome;
  QFile file(request.planPath);
  if (!file.open(QIODevice::ReadOnly)) {
    outcome.error = QStringLiteral("cannot read ") + request.planPath;
    return outcome;
  }
  const QByteArray json = file.readAll();
  if (!request.lang.isEmpty()) {
    if (!app::Loc::isLanguage(request.lang)) {
      outcome.error = QStringLiteral("unknown language ") + request.lang;
      return outcome;
    }
    // Through the switch, not the stored preference: the user's settings stay.
    qputenv("QUARLIS_LANG", request.lang.toUtf8());
    app::Loc::instance().load();
  }
  // Checked up front because answerPdfDialog() would pass over an unknown name silently and export
  // on the proposed paper.
  if (!request.paper.isEmpty()) {
    bool known = false;
    for (const app::PaperSpec& p : app::paperSpecs())
      known = known || request.paper == QLatin1String(p.name);
    if (!known) {
      outcome.error = QStringLiteral("no paper ") + request.paper;
      return outcome;
    }
  }
  QDir().mkpath(request.outDir);

  app::PlanOpenArgs args;
  args.planJson = json.toStdString();
  args.cloud = request.cloud;
  if (!args.cloud && !request.cloudPath.isEmpty()) {
    args.cloud = openCloud(request.cloudPath, outcome.error);
    if (!args.cloud)
      return outcome;
  }
  if (!args.cloud)
    args.cloud = std::make_shared<app::CloudData>();
  // With neither name nor cloud path given, the plan file supplies it: "house.v2.json" gives
  // "house.v2.ply", as completeBaseName() drops only the last suffix.
  args.cloudName = !request.cloudName.isEmpty()   ? request.cloudName
                   : !request.cloudPath.isEmpty() ? QFileInfo(request.cloudPath).fileName()
                                                  : QFileInfo(request.planPath).completeBaseName() + QStringLiteral(".ply");
  if (request.destination == PlanExportRequest::Destination::plans) {
    // A copy: the editor keeps its plan file written, the caller's stays as it was.
    const QString copy = QDir(request.outDir).filePath(QFileInfo(request.planPath).fileName());
    // QFile::copy() does not overwrite, so an older copy is removed first. A plan already lying in
    // outDir must skip both steps, or the removal would delete the source itself.
    if (QFileInfo(copy).absoluteFilePath() != QFileInfo(request.planPath).absoluteFilePath()) {
      QFile::remove(copy);
      if (!QFile::copy(request.planPath, copy)) {
        outcome.error = QStringLiteral("cannot copy the plan into ") + request.outDir;
        return outcome;
      }
    }
    args.planPath = copy;
  }

  auto services = std::make_shared<app::PlanRasterServices>();
  std::unique_ptr<app::PlanScreen> screen(app::PlanScreen::open(std::move(args), services));
  if (!screen) {
    outcome.error = QStringLiteral("the plan does not open: ") + request.planPath;
    return outcome;
  }
  // A negative level short-circuits the test, so switchLevel() is not called and the level the
  // document opened with stays.
  if (request.level >= 0 && !screen->state().switchLevel(request.level)) {
    outcome.error = QStringLiteral("no readable level %1").arg(request.level);
    return outcome;
  }
  screen->state().display.imperial = request.imperial;
  screen->resize(1200, 800);
  screen->show();
  screen->refresh();
  // Installed before prepare() runs, so whatever the callback sets off is recorded too.
  outcome.seams = recordPlanSeams(screen->exports(), QDir(request.outDir).absolutePath());
  if (request.prepare)
    request.prepare(*screen);

  app::PlanExports& exports = screen->exports();
  if (request.kind == QStringLiteral("section")) {
    // The section tool: its dialog answered, its viewer closed once shown.
    services->sectionSeams.ask = [request](QWidget*, std::function<void(std::optional<app::SectionChoice>)> answer) {
      answer(app::SectionChoice{request.sectionThickness, request.sectionAllLevels});
    };
    services->sectionSeams.show = [log = outcome.seams](QWidget*, const QImage&, const QString& header,
                                                         std::function<void()> closed) {
      log->sections << header;
      closed();
    };
    screen->state().services().makeSection(screen->state(), request.sectionFrom, request.sectionTo);
  } else {
    QAction* entry = nullptr;
    // Entries are matched by their data value, not their visible text, so the interface language
    // does not matter.
    for (QAction* a : exports.menu()->actions())
      if (a->data().toString() == request.kind)
        entry = a;
    if (!entry) {
      outcome.error = QStringLiteral("no menu entry ") + request.kind;
      return outcome;
    }
    entry->trigger();
  }
  const QDeadlineTimer deadline(request.timeoutMs);
  // The paper dialog may show only after some event turns, so each pass looks for it again before
  // processing events.
  while (exports.running() > 0 && !deadline.hasExpired()) {
    answerPdfDialog(request);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  // Notices queued by the export's last turn.
  QCoreApplication::processEvents();
  outcome.finished = exports.running() == 0;
  return outcome;
}

}  // namespace quarlis::testing
