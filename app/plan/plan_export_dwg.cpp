// The menu's "dwg" entry: the plan's DXF converted by Linewright, a tool of
// the catalogue installed on first use (after the user agreed to the
// download), into <base>-plan.dwg with real dimensions.
#include "app/plan/plan_export_dwg.h"

#include "app/common/cloud_request.h"
#include "app/common/temp_folder.h"
#include "app/core/loc.h"
#include "app/plan/plan_dxf.h"
#include "app/plan/plan_exports.h"
#include "app/splats/local_train.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/messages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QPointer>

#include <cmath>
#include <memory>

namespace quarlis::app {
namespace {

using l10n::tr;

// Turns the active level into a DWG by giving an outside converter a DXF and a list of dimension
// commands. A DwgRun looks up the tool, asks about the download if it is absent, takes the
// destination, snapshots the plan, converts in a work folder and copies the result out. Each
// asynchronous step captures a shared pointer to the run, so the run lives until its last callback
// is dropped. The free functions after it build the command line and the failure text from their
// arguments alone.
const QString kTool = QStringLiteral("linewright");
const QString kStyle = QStringLiteral(
    R"(dimstyle {"name":"QUARLIS","current":true,"DIMDEC":2,"DIMTSZ":0.06,"DIMTXT":0.14,"DIMTAD":1,"DIMEXO":0.05,"DIMEXE":0.08,"DIMGAP":0.03})");

QString n4(double v) { return fixedNumber(v, 4); }
QString pair(double x, double y) { return QLatin1Char('[') + n4(x) + QLatin1Char(',') + n4(y) + QLatin1Char(']'); }

// One export, from the question to the cleaned work folder.
class DwgRun : public std::enable_shared_from_this<DwgRun> {
 public:
  // The window is taken now because failed() may need it after the exports object is gone. The job
  // handle is never read; holding it until the run is destroyed is its whole use.
  explicit DwgRun(PlanExports& exports)
      : m_exports(&exports), m_context(exports.context()),
        m_window(exports.context() ? exports.context()->window() : nullptr), m_job(exports.job())
  {
  }

  // Must be called on a run already owned by a shared_ptr, since shared_from_this() needs an
  // owner.
  void start()
  {
    // Brings the automatic dimensions up to date before chooseDestination() copies them.
    if (m_exports->screenOpen())
      m_exports->state().refreshAutoDims();
    m_installed = LocalTrain::installedTool(kTool);
    if (m_installed)
      return chooseDestination();
    auto self = shared_from_this();
    LocalTrain::toolInfo(kTool).then(QCoreApplication::instance(), [self](std::optional<QJsonObject> entry) {
      if (!entry) {
        if (self->m_exports)
          self->m_exports->snack(tr(QStringLiteral("lt_unavailable")));
        return;
      }
      // The catalogue answers later, and the screen may have closed by then.
      if (!self->screenOpen())
        return;
      ConfirmDialog::ask(self->m_context,
                         {tr(QStringLiteral("plan_dwg_dl_title")),
                          l10n::trf(QStringLiteral("plan_dwg_dl_body"), LocalTrain::sizeMb(*entry)),
                          tr(QStringLiteral("cancel")), tr(QStringLiteral("rac_dl_ok"))},
                         [self](bool yes) {
                           // A refusal does nothing more: dropping the callback releases the run,
                           // and the export ends without a message.
                           if (yes)
                             self->chooseDestination();
                         });
    });
  }

 private:
  bool screenOpen() const { return m_exports && m_exports->screenOpen(); }

  void chooseDestination()
  {
    if (!screenOpen())
      return;
    const QString base = m_exports->base();
    const auto path = m_exports->destination(QStringLiteral("dwg"), QStringLiteral("DWG"), base + QStringLiteral("-plan.dwg"));
    // The screen is checked again after destination() returns, since the plan state is read
    // through it next.
    if (!path || !screenOpen())
      return;
    m_destination = *path;
    // What the converter gets is the plan as it is now.
    PlanState& state = m_exports->state();
    PlanDxfOptions options;
    // The dimension lines travel as converter commands, so leaving them in the DXF would draw them
    // twice.
    options.cotes = false;
    options.nuage = false;
    // The DXF and the lines are copied before any download, so edits made while it runs do not
    // reach the converter.
    m_dxf = planDxf(state, options).toUtf8();
    m_lines = state.items().measures;
    // Hand-drawn lines come first, then the automatic ones; the commands keep this order.
    m_lines.insert(m_lines.end(), state.autoMeasures().begin(), state.autoMeasures().end());
    // A child of the screen: it goes when the screen goes, never left up alone.
    m_dialog = new ProgressDialog(m_context, QStringLiteral("DWG"), QStringLiteral("dwg"));
    m_dialog->setProgress(tr(QStringLiteral("plan_dwg_running")), -1);
    m_dialog->open();
    if (m_installed)
      return convert(*m_installed);
    auto self = shared_from_this();
    // A failed installation skips the conversion step and reaches onFailed, which reports it
    // through failed().
    LocalTrain::ensureTool(kTool,
                           [self](const QString& text, double fraction) {
                             if (self->m_dialog)
                               self->m_dialog->setProgress(text, fraction);
                           })
        .then(QCoreApplication::instance(),
              [self](const QString& exe) {
                if (self->m_dialog)
                  self->m_dialog->setProgress(tr(QStringLiteral("plan_dwg_running")), -1);
                self->convert(exe);
              })
        .onFailed(QCoreApplication::instance(), [self](const std::exception& e) { self->failed(ToolFailure::of(e)); });
  }

  // There is no screen check here: once started, an export whose screen closes still converts and
  // saves its file.
  void convert(const QString& exe)
  {
    m_work = std::make_unique<TempFolder>(QStringLiteral("qs_dwg"));
    if (!m_work->ok())
      return failed(QStringLiteral("mkdtemp : ") + QDir::tempPath());
    const QString dxf = m_work->path() + QStringLiteral("/plan.dxf");
    const QString dwg = m_work->path() + QStringLiteral("/plan.dwg");
    if (!writeExportFile(dxf, m_dxf))
      return failed(tr(QStringLiteral("export_write_failed")) + QStringLiteral(" : plan.dxf"));
    auto self = shared_from_this();
    cloud::runProgram(exe, linewrightArguments(dxf, dwg, m_lines), m_work->path(), [self, dwg](cloud::ProgramRun run) {
      // An exit status of 0 is not enough; a run that left no DWG is a failure too.
      if (run.exitCode != 0 || !QFileInfo(dwg).isFile())
        return self->failed(linewrightFailure(run.exitCode, run.errorText));
      // QFile::copy does not overwrite, so an earlier export at this path has to go first.
      QFile::remove(self->m_destination);
      QFile saved(dwg);
      if (!saved.copy(self->m_destination))
        return self->failed(self->m_destination + QStringLiteral(" : ") + saved.errorString());
      // Dropped only after the copy, because the converted file lies in this folder.
      self->m_work.reset();
      self->closeDialog();
      if (self->m_exports)
        self->m_exports->notifyExported(self->m_destination);
    });
  }

  void closeDialog()
  {
    // With the screen closed there is nothing to do, as the dialog goes with it. Otherwise it is
    // hidden at once and deleted later by the event loop.
    if (screenOpen() && m_dialog) {
      m_dialog->hide();
      m_dialog->deleteLater();
    }
  }

  // The failure's snack bar appears even when the screen has closed meanwhile.
  void failed(const QString& text)
  {
    m_work.reset();
    closeDialog();
    const QString message = QStringLiteral("DWG : ") + text;
    if (m_exports && m_exports->seams.snack)
      m_exports->seams.snack(PlanSnack{message});
    else if (m_window)
      SnackBar::show(m_window, message);
  }

  QPointer<PlanExports> m_exports;
  QPointer<QWidget> m_context;
  QPointer<QWidget> m_window;
  std::shared_ptr<void> m_job;
  // Empty when the tool was absent at the start; chooseDestination() then installs it before
  // converting.
  std::optional<QString> m_installed;
  QString m_destination;
  QByteArray m_dxf;
  std::vector<PlanMeasure> m_lines;
  QPointer<ProgressDialog> m_dialog;
  std::unique_ptr<TempFolder> m_work;
};

}  // namespace

// The text position is the middle of a-b moved by `off` along the left-hand normal. For (0,0) to
// (3,4) with off 0.5 the length is 5 and the normal (-0.8, 0.6), so (1.5, 2) becomes (1.1, 2.3).
QString linewrightDimension(const PlanMeasure& m)
{
  const double dx = m.b.x() - m.a.x(), dy = m.b.y() - m.a.y();
  const double length = std::hypot(dx, dy);
  // Also keeps the division by the length below away from zero.
  if (length < 1e-6)
    return {};
  const double nx = -dy / length, ny = dx / length;
  const double atX = (m.a.x() + m.b.x()) / 2 + nx * m.off, atY = (m.a.y() + m.b.y()) / 2 + ny * m.off;
  const QString at = pair(atX, atY);
  // With both measured points known, the dimension runs between them, while its position still
  // comes from a and b. With one or neither it is aligned on a and b.
  if (m.fromA && m.fromB) {
    // A vertical difference of 1e-6 or more gives 90, whatever the horizontal one: (0,0) to (4,0)
    // gives 0, (0,0) to (0,3) gives 90.
    const int rotation = std::fabs(dy) >= 1e-6 ? 90 : 0;
    return QStringLiteral(R"(dimlinear {"p1":%1,"p2":%2,"at":%3,"rotation":%4})")
        .arg(pair(m.fromA->x(), m.fromA->y()), pair(m.fromB->x(), m.fromB->y()), at)
        .arg(rotation);
  }
  return QStringLiteral(R"(dimaligned {"p1":%1,"p2":%2,"at":%3})")
      .arg(pair(m.a.x(), m.a.y()), pair(m.b.x(), m.b.y()), at);
}

// The style command precedes the dimensions because it makes the style current, and the save comes
// last so that the file holds them all. A line too short for a command adds no "--cmd" either.
QStringList linewrightArguments(const QString& dxf, const QString& dwg, const std::vector<PlanMeasure>& lines)
{
  QStringList args{QStringLiteral("run"), dxf, QStringLiteral("--cmd"), kStyle};
  for (const PlanMeasure& m : lines)
    if (const QString command = linewrightDimension(m); !command.isEmpty())
      args << QStringLiteral("--cmd") << command;
  args << QStringLiteral("--save") << dwg;
  return args;
}

QString linewrightFailure(int status, const QString& errorText)
{
  // Splitting an empty text still yields one empty string, so the message then ends after the
  // colon.
  const QStringList lines = errorText.trimmed().split(QLatin1Char('\n'));
  return QStringLiteral("Exception: Linewright %1 : ").arg(status) + lines.mid(0, 3).join(QLatin1Char(' '));
}

void exportDwg(PlanExports& exports) { std::make_shared<DwgRun>(exports)->start(); }

}  // namespace quarlis::app
