/*
 * Rasterises a point cloud for the plan editor, as a top-down image behind the plan or exported as
 * a file, and as a vertical section along a picked line. Both kinds follow one path: the editor's
 * state is read into a request on the calling side, a worker copies the cloud's arrays and
 * computes the raster, and a continuation turns it into a picture, a file and a message. The
 * worker touches the shared cloud only, and continuations reach the editor through a guarded
 * pointer, since it may close in between. Exports carry on without it, while the background image
 * is dropped.
 */
#include "app/plan/plan_rasters.h"

#include "app/common/raster_image.h"
#include "app/core/loc.h"
#include "app/plan/plan_dims.h"
#include "app/plan/plan_exports.h"
#include "app/widgets/icons.h"
#include "engine/core/common/numfmt.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace quarlis::app {

namespace {

bool hasPoints(const PlanState& st) { return st.args().cloud && st.args().cloud->count > 0; }

// The cloud's arrays as the worker's own copy; no colours when the cloud has
// fewer than one per point.
template <typename Request>
void copyCloud(const CloudData& cloud, Request& q)
{
  // Limited by the positions really there, three values to a point: a count of 10 over 24 values
  // copies 8 points, and a negative count copies none.
  const int64_t n = std::clamp<int64_t>(cloud.count, 0, int64_t(cloud.positions.size() / 3));
  q.count = n;
  q.pos.assign(cloud.positions.begin(), cloud.positions.begin() + 3 * n);
  if (cloud.colors.size() >= size_t(3 * n))
    q.col.assign(cloud.colors.begin(), cloud.colors.begin() + 3 * n);
}

// What an ortho image is computed for: a result for another level, turn or
// band is not shown.
struct OrthoKey {
  int level;
  double angle, theta, cx, cy, floor, ceiling;
  // Compares the doubles exactly, so even a tiny change of turn or band makes a pending result
  // stale.
  bool operator==(const OrthoKey&) const = default;
};

// Must cover every setting that prepareOrtho reads from the state; one added there but not here
// would let an outdated image be shown. Floor and ceiling stand in for the band derived from them.
OrthoKey orthoKey(const PlanState& st)
{
  return {st.active(),           st.data().angle,      st.underlayRotation(), st.underlayPivot().x(),
          st.underlayPivot().y(), st.data().floor, st.data().ceiling};
}

// The export base name: the cloud name without its last extension.
QString exportBase(const PlanState& st)
{
  // Cuts from the last dot, so "site.v2.las" gives "site.v2"; a name without a dot stays whole.
  return QString(st.args().cloudName).remove(QRegularExpression(QStringLiteral("\\.[^.]+$")));
}

// Runs `work` once the modal indicator shows (on the next turn without one).
void withProgress(const PlanStateHooks& hooks, std::function<void()> work)
{
  // The work is handed over to run later, so callers must capture what it needs by value.
  if (hooks.showProgress)
    hooks.showProgress(std::move(work));
  else
    QTimer::singleShot(0, qApp, std::move(work));
}

void hideProgress(const PlanStateHooks& hooks)
{
  if (hooks.hideProgress)
    hooks.hideProgress();
}

// A view of a picture that the wheel zooms about the pointer and a drag pans.
class ZoomView : public QGraphicsView {
 public:
  explicit ZoomView(QWidget* parent) : QGraphicsView(parent)
  {
    setDragMode(QGraphicsView::ScrollHandDrag);
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setRenderHint(QPainter::SmoothPixmapTransform);
  }

 protected:
  void wheelEvent(QWheelEvent* e) override
  {
    // A usual wheel notch of 120 gives 1.0015^120, about 1.2; the same notch backwards gives the
    // inverse, so the two cancel out.
    const double factor = std::pow(1.0015, e->angleDelta().y());
    const double now = transform().m11();
    // The limits are tested before scaling, so a step may end a little past them: from 39.9 one
    // notch leads to about 47.8. The way back stays open, as each limit blocks one direction only.
    if ((factor > 1 && now < 40) || (factor < 1 && now > 0.02))
      scale(factor, factor);
    // Accepted even at a limit and never passed to the base class, which would scroll the view
    // instead.
    e->accept();
  }
};

}  // namespace

namespace {

// An ortho request without its arrays, and the cloud to copy them from: all
// that the raster needs once the editor has moved on or closed.
struct PreparedOrtho {
  // Shared ownership keeps the points alive for the worker after the editor lets go of them.
  std::shared_ptr<const CloudData> cloud;
  OrthoRequest q;
};

// Reads the state without copying any points, so it is cheap enough for the calling thread. Gives
// nothing when the cloud is absent or empty.
std::optional<PreparedOrtho> prepareOrtho(const PlanState& st, int maxPx)
{
  if (!hasPoints(st))
    return std::nullopt;
  PreparedOrtho p{st.args().cloud, {}};
  p.q.angle = st.data().angle;
  p.q.theta = st.underlayRotation();
  p.q.cx = st.underlayPivot().x();
  p.q.cy = st.underlayPivot().y();
  std::tie(p.q.zLo, p.q.zHi) = orthoBand(st.data().floor, st.data().ceiling);
  p.q.maxPx = maxPx;
  return p;
}

QFuture<std::optional<RasterRecord>> runOrtho(std::optional<PreparedOrtho> p)
{
  // An already finished empty future lets callers chain the same continuation whether or not there
  // was anything to compute.
  if (!p)
    return QtFuture::makeReadyFuture(std::optional<RasterRecord>());
  // The copy is made in the worker: the editor's cloud is only read.
  return QtConcurrent::run([p = std::move(*p)]() mutable -> std::optional<RasterRecord> {
    copyCloud(*p.cloud, p.q);
    RasterRecord r = orthoRaster(p.q);
    // An empty raster becomes nullopt, the same answer as for a missing cloud, so callers have a
    // single failure to test.
    if (r.empty())
      return std::nullopt;
    return r;
  });
}

}  // namespace

// The state is read before this returns; the future keeps the cloud but no reference to the state.
QFuture<std::optional<RasterRecord>> renderOrthoRaw(const PlanState& st, int maxPx)
{
  return runOrtho(prepareOrtho(st, maxPx));
}

// Steps from nothing to points, then to the ortho image, then back to nothing. Without an image
// yet, the third step starts computing one and the points stay on until it arrives.
void cycleBackground(PlanState& st)
{
  PlanDisplay& d = st.display;
  // Tested first because showPoints is still set under the ortho image; both are cleared to come
  // back to the bare plan.
  if (d.orthoMode) {
    d.orthoMode = false;
    d.showPoints = false;
    emit st.changed();
    return;
  }
  if (!d.showPoints) {
    d.showPoints = true;
    emit st.changed();
    return;
  }
  if (d.orthoImage) {
    d.orthoMode = true;
    emit st.changed();
    return;
  }
  // Further presses are ignored while a computation runs, so two never overlap.
  if (d.orthoBusy)
    return;
  d.orthoBusy = true;
  emit st.changed();
  // Taken together with the request below, before control returns to the event loop, so key and
  // image describe the same settings.
  const OrthoKey key = orthoKey(st);
  QPointer<PlanState> self(&st);
  renderOrthoRaw(st, 2200).then(&st, [self, key](std::optional<RasterRecord> r) {
    if (!self)
      return;
    PlanState& st = *self;
    // Cleared before looking at the result: after a failure the flag would otherwise block every
    // later attempt.
    st.display.orthoBusy = false;
    // Computed for another level or turn: the next press computes again.
    if (r && st.isOpen() && orthoKey(st) == key) {
      st.display.orthoImage = rasterImage(*r);
      // The raster gives its left and upper edges; the others follow from size and pixel pitch.
      // With minX 2, maxY 10, 400 × 300 pixels and gsd 0.01 the rectangle is 2, 7, 6, 10.
      st.display.orthoRect = PlanRect{r->minX, r->maxY - r->h * r->gsd, r->minX + r->w * r->gsd, r->maxY};
      st.display.orthoMode = true;
    }
    emit st.changed();
  });
}

QString orthoPath(const QString& path)
{
  // The 9 is the length of "-plan.png": "house-plan.png" becomes "house-ortho.png", so the plan's
  // own picture is not overwritten. Other names pass unchanged.
  if (path.endsWith(QStringLiteral("-plan.png")))
    return path.left(path.size() - 9) + QStringLiteral("-ortho.png");
  return path;
}

void exportOrtho(PlanState& st, OrthoExportSeams seams)
{
  if (!hasPoints(st))
    return;
  // There is no dialog to fall back on: without a destination callback, or with an empty answer,
  // nothing is exported.
  const std::optional<QString> chosen = seams.destination ? seams.destination() : std::nullopt;
  if (!chosen || chosen->isEmpty() || !st.isOpen())
    return;
  const QString path = orthoPath(*chosen);
  const PlanStateHooks hooks = st.hooks();  // they outlive the screen
  // Taken now: a screen closed meanwhile still gets its file.
  std::optional<PreparedOrtho> prepared = prepareOrtho(st, 4000);
  QPointer<PlanState> self(&st);
  const auto open = [self] { return self && self->isOpen(); };
  // The prepared request is moved out when this runs, so the work can be started only once.
  withProgress(hooks, [open, hooks, path, seams, prepared = std::move(prepared)]() mutable {
    // Bound to the application rather than to the state, whose end would otherwise cancel the
    // continuation and lose the file.
    runOrtho(std::move(prepared)).then(qApp, [open, hooks, path, seams](std::optional<RasterRecord> r) {
      QString error;
      if (!r) {
        error = QStringLiteral("empty");
      } else if (const std::optional<QByteArray> png = pngBytes(rasterImage(*r)); !png) {
        error = QStringLiteral("png");
      } else if (writeWhole(path, *png, &error)) {
        // A world file places the centre of the upper left pixel, hence the half pixel inwards:
        // minX 2, maxY 10 and gsd 0.01 give 2.005 and 9.995. It is written only once the picture
        // is on disk.
        const std::string world = worldFileText(r->gsd, r->minX + r->gsd / 2, r->maxY - r->gsd / 2);
        writeWhole(worldFilePath(path), QByteArray::fromStdString(world), &error);
      }
      // Comes before the open test, so the indicator goes away even when the screen has closed.
      hideProgress(hooks);
      if (!open())
        return;
      if (!error.isEmpty()) {
        const QString text = QStringLiteral("Ortho : ") + error;
        if (seams.failed)
          seams.failed(text);
        else if (hooks.snack)
          hooks.snack(text);
        return;
      }
      // With no error the raster exists, which makes reading it here valid. The pitch is rounded
      // to whole millimetres: 0.0124 shows as 12 mm/px.
      if (hooks.toast)
        hooks.toast(QStringLiteral("Ortho ") + QString::number(r->w) + QString::fromUtf8("×") + QString::number(r->h) +
                    QString::fromUtf8(" px · ") + QString::number(std::lround(r->gsd * 1000)) +
                    QStringLiteral(" mm/px"));
      if (seams.exported)
        seams.exported(path);
    });
  });
}

QImage sectionPicture(const RasterRecord& r)
{
  if (r.empty())
    return {};
  QImage out(r.w, r.h, QImage::Format_RGB32);
  // The white ground shows through wherever the raster is transparent, as the output format has no
  // alpha.
  out.fill(Qt::white);
  QPainter p(&out);
  p.drawImage(0, 0, rasterImage(r));
  const double ppm = 1 / r.gsd;
  // The scale bar is drawn only on pictures wider than 1.4 m: at gsd 0.005 a metre is 200 pixels,
  // so the width must exceed 280.
  if (r.w > 1.4 * ppm) {
    const int h = r.h;
    const QColor ink = QColor::fromRgba(0xFF16191E);
    p.fillRect(QRectF(10, h - 40, ppm + 24, 34), QColor::fromRgba(0xCCFFFFFF));
    p.fillRect(QRectF(20, h - 18, ppm, 4), ink);
    QFont font = p.font();
    font.setPixelSize(13);
    p.setFont(font);
    p.setPen(ink);
    const QString label = QStringLiteral("1 m");
    const QFontMetricsF metrics(font);
    // Text is placed by its baseline, so the ascent is added to put the label's top at h - 36;
    // half its width is taken off to centre it on the bar.
    p.drawText(QPointF(20 + ppm / 2 - metrics.horizontalAdvance(label) / 2, h - 36 + metrics.ascent()), label);
  }
  return out;
}

// Tries "house-coupe.png", then "house-coupe-2.png", "house-coupe-3.png" and so on, taking the
// first free name. Nothing is reserved, so the caller has to write the file before asking again.
QString sectionPath(const QString& folder, const QString& base)
{
  const QString first = folder + QLatin1Char('/') + base + QStringLiteral("-coupe.png");
  if (!QFileInfo::exists(first))
    return first;
  for (int n = 2;; ++n) {
    const QString next = folder + QLatin1Char('/') + base + QStringLiteral("-coupe-") + QString::number(n) +
                         QStringLiteral(".png");
    if (!QFileInfo::exists(next))
      return next;
  }
}

QString sectionHeader(const RasterRecord& r, double zLo, double zHi)
{
  return l10n::tr("plan_section") + QString::fromUtf8(" · ") + planFixed(r.len, 2) + QString::fromUtf8(" m × ") +
         planFixed(zHi - zLo, 2) + QString::fromUtf8(" m · ") + planFixed(r.gsd * 1000, 0) + QStringLiteral(" mm/px");
}

namespace {

// Dereferences the cloud untested: makeSection has checked for points before asking the user.
void runSection(PlanState& st, QPointF a, QPointF b, const SectionChoice& choice, PlanSectionSeams seams)
{
  const std::shared_ptr<const CloudData> cloud = st.args().cloud;
  SectionRequest q;
  const QPointF wa = st.planToWorld(a), wb = st.planToWorld(b);
  q.ax = wa.x(), q.ay = wa.y(), q.bx = wb.x(), q.by = wb.y();
  // The request takes half the thickness: 0.20 becomes 0.10.
  q.half = sectionThickness(choice.thickness.toStdString()) / 2;
  // The margins keep points lying right at the limits inside the cut. For one level with floor 0
  // and ceiling 2.5 the band is -0.1 to 2.6, and the header then gives a height of 2.7 m.
  if (choice.allLevels) {
    q.zLo = cloud->min[2] - 0.05;
    q.zHi = cloud->max[2] + 0.05;
  } else {
    q.zLo = st.data().floor - 0.1;
    q.zHi = st.data().ceiling + 0.1;
  }
  q.maxPx = 4000;
  // Taken now: a screen closed meanwhile still gets its file.
  const std::optional<QString> folder = st.exportDir();
  const QString base = exportBase(st);
  const PlanStateHooks hooks = st.hooks();
  QPointer<PlanState> self(&st);
  withProgress(hooks, [self, cloud, q, folder, base, hooks, seams]() mutable {
    // The worker fills its own copy of the request; the one kept for the continuation stays
    // without arrays and serves only for the header's heights.
    QtConcurrent::run([cloud, q]() mutable {
      copyCloud(*cloud, q);
      return sectionRaster(q);
    }).then(qApp, [self, q, folder, base, hooks, seams](RasterRecord r) {
      const auto open = [self] { return self && self->isOpen(); };
      // The anchor is asked for only while the editor is open; afterwards dialogs get no parent.
      const auto parent = [&]() -> QWidget* { return open() && hooks.anchor ? hooks.anchor() : nullptr; };
      // Every failure ends here, so the indicator is always taken down, but a message appears only
      // if the editor is still open.
      const auto fail = [&](const QString& error) {
        hideProgress(hooks);
        if (!open())
          return;
        const QString text = l10n::tr("plan_section") + QStringLiteral(" : ") + error;
        if (seams.failed)
          seams.failed(text);
        else if (hooks.snack)
          hooks.snack(text);
      };
      if (r.empty())
        return fail(QStringLiteral("empty"));
      const QImage picture = sectionPicture(r);
      const std::optional<QByteArray> png = pngBytes(picture);
      if (!png)
        return fail(QStringLiteral("png"));
      QString path;
      if (!folder) {
        // Without an export folder the user must name the file, which needs an open screen. A
        // cancelled choice leaves the path empty: nothing is written, yet the section is still
        // shown.
        if (open()) {
          const QString suggested = base + QStringLiteral("-coupe.png");
          path = seams.saveFile ? seams.saveFile(parent(), l10n::tr("plan_section"), suggested)
                                : QFileDialog::getSaveFileName(parent(), l10n::tr("plan_section"), suggested,
                                                               QStringLiteral("*.png"));
        }
      } else {
        QDir().mkpath(*folder);
        // Chosen just before writing, not when the section was requested, so a file created during
        // the computation is not overwritten.
        path = sectionPath(*folder, base);
      }
      if (!path.isEmpty()) {
        QString error;
        if (!writeWhole(path, *png, &error))
          return fail(error);
      }
      hideProgress(hooks);
      if (!open())
        return;
      // The export is announced when the viewer closes, not when the file is written, and only if
      // there is a file and the editor is still open.
      const auto closed = [self, path, seams] {
        if (!path.isEmpty() && self && self->isOpen() && seams.exported)
          seams.exported(path);
      };
      const QString header = sectionHeader(r, q.zLo, q.zHi);
      if (seams.show)
        seams.show(parent(), picture, header, closed);
      else
        showSection(parent(), picture, header, closed);
    });
  });
}

}  // namespace

void makeSection(PlanState& st, QPointF a, QPointF b, PlanSectionSeams seams)
{
  if (!hasPoints(st) || !st.isOpen())
    return;
  QWidget* parent = st.hooks().anchor ? st.hooks().anchor() : nullptr;
  QPointer<PlanState> self(&st);
  // The answer may come long after this returns, so the state is checked again before it is used.
  auto answer = [self, a, b, seams](std::optional<SectionChoice> choice) {
    if (choice && self && self->isOpen())
      runSection(*self, a, b, *choice, seams);
  };
  if (seams.ask)
    seams.ask(parent, std::move(answer));
  else
    askSection(parent, std::move(answer));
}

void PlanRasterServices::makeSection(PlanState& st, QPointF a, QPointF b)
{
  // A copy, so the defaults filled in below last for this section only; callbacks already set take
  // precedence over those of the screen's exports.
  PlanSectionSeams seams = sectionSeams;
  QWidget* screen = st.hooks().anchor ? st.hooks().anchor() : nullptr;
  if (PlanExports* exports = screen ? screen->findChild<PlanExports*>() : nullptr) {
    // Guarded because the callbacks run after the computation, when the exports object may be
    // gone; they then do nothing or give an empty path.
    QPointer<PlanExports> e(exports);
    if (!seams.saveFile)
      seams.saveFile = [e](QWidget*, const QString& title, const QString& suggested) {
        return e && e->seams.saveFile ? e->seams.saveFile(title, suggested, QStringLiteral("png")) : QString();
      };
    if (!seams.exported)
      seams.exported = [e](const QString& path) {
        if (e)
          e->notifyExported(path);
      };
    if (!seams.failed)
      seams.failed = [e](const QString& text) {
        if (e)
          e->snack(text);
      };
    if (!seams.job)
      seams.job = exports->job();
  }
  // Qualified because the bare name would find this member function instead of the free one.
  app::makeSection(st, a, b, std::move(seams));
}

// Returns at once; the answer comes when the dialog finishes, with nullopt for anything but OK.
// The thickness is passed on as typed and is parsed only in runSection.
void askSection(QWidget* parent, std::function<void(std::optional<SectionChoice>)> answer)
{
  auto* dialog = new QDialog(parent ? parent->window() : nullptr);
  dialog->setObjectName(QStringLiteral("planSectionDialog"));
  dialog->setWindowTitle(l10n::tr("plan_section"));
  dialog->setModal(true);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(12);
  auto* title = new QLabel(l10n::tr("plan_section"), dialog);
  title->setProperty("role", "title");
  column->addWidget(title);
  column->addWidget(new QLabel(l10n::tr("plan_section_thickness"), dialog));
  auto* thickness = new QLineEdit(QStringLiteral("0.20"), dialog);
  thickness->setObjectName(QStringLiteral("planSectionThickness"));
  column->addWidget(thickness);
  auto* all = new QCheckBox(l10n::tr("plan_section_all_levels"), dialog);
  all->setObjectName(QStringLiteral("planSectionAllLevels"));
  all->setChecked(true);
  column->addWidget(all);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(l10n::tr("cancel"), dialog);
  cancel->setObjectName(QStringLiteral("planSectionCancel"));
  cancel->setProperty("role", "text");
  auto* ok = new QPushButton(l10n::tr("ok"), dialog);
  ok->setObjectName(QStringLiteral("planSectionOk"));
  ok->setProperty("role", "filled");
  ok->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(ok);
  column->addLayout(buttons);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  // The fields can still be read here, since deletion on close waits for the event loop.
  QObject::connect(dialog, &QDialog::finished, dialog, [thickness, all, answer = std::move(answer)](int result) {
    if (!answer)
      return;
    if (result == QDialog::Accepted)
      answer(SectionChoice{thickness->text(), all->isChecked()});
    else
      answer(std::nullopt);
  });
  dialog->setMinimumWidth(360);
  dialog->open();
  thickness->setFocus();
}

// Returns at once, and `closed` runs however the viewer is dismissed, because finished is emitted
// for accepting and rejecting alike.
void showSection(QWidget* parent, const QImage& picture, const QString& header, std::function<void()> closed)
{
  QWidget* window = parent ? parent->window() : nullptr;
  auto* dialog = new QDialog(window);
  dialog->setObjectName(QStringLiteral("planSectionViewer"));
  dialog->setWindowTitle(l10n::tr("plan_section"));
  dialog->setModal(true);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The light theme whatever the application's.
  dialog->setStyleSheet(QStringLiteral("QDialog#planSectionViewer{background:white}"
                                       "QDialog#planSectionViewer QLabel{color:#16191E}"));
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(12, 8, 12, 0);
  column->setSpacing(6);
  auto* row = new QHBoxLayout;
  auto* text = new QLabel(header, dialog);
  text->setObjectName(QStringLiteral("planSectionHeader"));
  text->setStyleSheet(QStringLiteral("font-weight:600"));
  row->addWidget(text, 1);
  auto* close = new QToolButton(dialog);
  close->setObjectName(QStringLiteral("planSectionClose"));
  close->setIcon(materialIcon(QStringLiteral("close"), QColor(0x16191E)));
  close->setAutoRaise(true);
  row->addWidget(close);
  column->addLayout(row);
  auto* view = new ZoomView(dialog);
  view->setObjectName(QStringLiteral("planSectionView"));
  auto* scene = new QGraphicsScene(view);
  scene->addPixmap(QPixmap::fromImage(picture));
  view->setScene(scene);
  column->addWidget(view, 1);
  column->addSpacing(8);
  QObject::connect(close, &QToolButton::clicked, dialog, &QDialog::accept);
  QObject::connect(dialog, &QDialog::finished, dialog, [closed = std::move(closed)](int) {
    if (closed)
      closed();
  });
  // Nine tenths of the parent window, so 1200 × 800 gives 1080 × 720; a fixed size serves when
  // there is no parent.
  const QSize room = window ? window->size() * 0.9 : QSize(1000, 700);
  dialog->resize(room);
  // Opened before the fit below, which waits one turn so that the layout has given the view its
  // real size.
  dialog->open();
  // The whole section in view at first.
  QTimer::singleShot(0, view, [view, scene] { view->fitInView(scene->sceneRect(), Qt::KeepAspectRatio); });
}

}  // namespace quarlis::app
