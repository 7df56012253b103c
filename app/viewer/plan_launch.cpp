// The viewer's 2-D plan: the plan saved for the shown cloud, else the storeys
// the engine finds in it, handed to the plan editor over the viewer.
#include "app/viewer/viewer_screen.h"

#include "app/core/loc.h"
#include "app/plan/plan_exports.h"
#include "app/plan/plan_model.h"
#include "app/plan/plan_rasters.h"
#include "app/plan/plan_screen.h"
#include "app/viewer/edit_geometry.h"
#include "app/viewer/gcp.h"
#include "app/widgets/messages.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>

namespace quarlis::app {

namespace {

// A new plan starts with its storeys only: the editor detects the rest storey
// by storey. A text that cannot be read that way goes through as it is.
QString storeysOnly(const QString& text)
{
  static const char* const items[] = {"walls", "arcs", "doors", "velux", "rooms", "carrez", "carrezline", "openings"};
  try {
    std::optional<PlanJson> doc = parsePlanJson(text.toStdString());
    if (!doc || !doc->is_object() || !doc->contains("levels") || !(*doc)["levels"].is_array())
      return text;
    for (PlanJson& level : (*doc)["levels"]) {
      if (!level.is_object())
        return text;
      for (const char* key : items)
        level.erase(std::string(key));
    }
    return QString::fromStdString(doc->dump());
  } catch (const std::exception&) {
    return text;
  }
}

}  // namespace

int64_t ViewerScreen::referenceHandle() const
{
  // The clouds, oldest first, end with the shown one; the newest one made by
  // a moving edit is where the shown cloud's frame starts.
  const size_t n = m_undoStack.size();
  const auto cloud = [&](size_t k) { return k < n ? m_undoStack[k] : m_handle; };
  size_t start = 0;
  for (size_t k = n; k >= 1; --k)
    if (m_movedClouds.count(cloud(k))) {
      start = k;
      break;
    }
  const int64_t reference = cloud(start);
  return reference == m_handle ? 0 : reference;
}

QString ViewerScreen::planFilePath() const
{
  const int dot = int(m_name.lastIndexOf('.'));
  const QString stem = dot > 0 ? m_name.left(dot) : m_name;
  return QFileInfo(m_path).absolutePath() + '/' + cleanFileName(stem) + QStringLiteral("-plan2d.json");
}

PlanScreen* ViewerScreen::planEditor() const { return qobject_cast<PlanScreen*>(m_planEditor.data()); }

void ViewerScreen::generatePlan()
{
  if (m_left || m_busy)
    return;
  QPointer<ViewerScreen> self(this);
  commitErase([self] {
    if (self && !self->m_left)
      self->openPlan();
  });
}

void ViewerScreen::openPlan()
{
  const QString path = planFilePath();
  QFile file(path);
  if (file.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = file.readAll();
    if (file.error() == QFileDevice::NoError) {
      showPlanEditor(QString::fromUtf8(bytes), path);
      return;
    }
  }
  setBusy(true);
  // The busy layer is drawn before the detection holds this thread (the
  // engine binding belongs to it).
  if (isVisible())
    repaint();
  const int64_t reference = referenceHandle();
  QPointer<ViewerScreen> self(this);
  QTimer::singleShot(0, this, [self, reference, path] {
    if (!self || self->m_left)
      return;
    std::optional<QString> text;
    if (self->m_engine.plan2d)
      text = self->m_engine.plan2d(self->m_handle, reference);
    if (!self || self->m_left)
      return;
    self->setBusy(false);
    if (!text) {
      SnackBar::show(self, l10n::tr(QStringLiteral("plan_failed")));
      return;
    }
    self->showPlanEditor(storeysOnly(*text), path);
  });
}

void ViewerScreen::showPlanEditor(const QString& planJson, const QString& planPath)
{
  PlanOpenArgs args;
  args.planJson = planJson.toStdString();
  // Station rows hold at least five numbers; x, y and z are the third to
  // fifth. After a ground-control fit they lie where the cloud was: moved
  // with it, as the walk is.
  std::vector<TumPose> at;
  for (const StationsRow& row : stations())
    at.push_back({row[1], row[2], row[3], row[4]});
  for (const TumPose& p : placeTrajectory(std::move(at)))
    args.stations.emplace_back(p.x, p.y);
  args.cloudName = m_name;
  args.cloud = m_cloudData;
  args.handle = m_handle;
  args.planPath = planPath;
  // The background switch and the section tool run on the editor's raster services.
  PlanScreen* editor = PlanScreen::open(std::move(args), std::make_shared<PlanRasterServices>());
  if (!editor) {
    SnackBar::show(this, l10n::tr(QStringLiteral("plan_failed")));
    return;
  }
  m_planEditor = editor;
  QPointer<ViewerScreen> self(this);
  // The Documents tab counts what the editor's exports write.
  connect(&editor->exports(), &PlanExports::exported, this, [self](const QString& path) {
    if (self && self->m_hooks.addWrittenFile)
      self->m_hooks.addWrittenFile(path);
  });
  QPointer<PlanScreen> page(editor);
  connect(editor, &PlanScreen::closed, this, [self, page, planPath](const QString& result) {
    if (page) {
      QStackedWidget* stack = nullptr;
      for (QWidget* w = page->parentWidget(); w && !stack; w = w->parentWidget())
        stack = qobject_cast<QStackedWidget*>(w);
      if (stack) {
        stack->removeWidget(page);
        if (self)
          stack->setCurrentWidget(self);
      }
      page->hide();
      page->deleteLater();
    }
    if (result != QLatin1String("reset") || !self)
      return;
    // The editor did not write its file back after the reset.
    QFile::remove(planPath);
    if (!self->m_left)
      self->generatePlan();
  });
  pushFullPage(this, editor);
}

}  // namespace quarlis::app
