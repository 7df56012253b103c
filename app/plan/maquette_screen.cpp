/*
 * Shows a building model built from plan levels and an optional cloud, and lets the user turn,
 * move and zoom it. The screen owns the camera, the chosen level and the model; the inner view
 * turns mouse, wheel and touchpad input into calls on the screen, then repaints by asking the
 * screen for a picture. The build is started from the event loop after construction, and ends by
 * setting either a model or a message, refreshing the page and emitting built(). When the capture
 * variable is set, the same build goes on to write PNG files and ends the application with an exit
 * code.
 */
#include "app/plan/maquette_screen.h"

#include "app/core/loc.h"
#include "app/plan/maquette_export.h"
#include "app/plan/maquette_painter.h"
#include "app/widgets/messages.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>
#include <cstdio>
#include <limits>

namespace quarlis::app {

class MaquetteView : public QWidget {
 public:
  explicit MaquetteView(MaquetteScreen* screen) : QWidget(screen), m_screen(screen)
  {
    setMouseTracking(false);
    auto* in = new QPushButton(QStringLiteral("+"), this);
    auto* out = new QPushButton(QStringLiteral("−"), this);
    in->setObjectName(QStringLiteral("maquette_zoom_in"));
    out->setObjectName(QStringLiteral("maquette_zoom_out"));
    in->setToolTip(l10n::tr("maquette_zoom_in"));
    out->setToolTip(l10n::tr("maquette_zoom_out"));
    for (QPushButton* b : {in, out})
      b->setFixedSize(32, 32);
    connect(in, &QPushButton::clicked, this, [this] { m_screen->zoom(true); });
    connect(out, &QPushButton::clicked, this, [this] { m_screen->zoom(false); });
    m_in = in;
    m_out = out;
    m_hint = new QLabel(l10n::tr("maquette_hint"), this);
    QFont f = m_hint->font();
    f.setPointSize(11);
    m_hint->setFont(f);
    m_hint->setStyleSheet(QStringLiteral("color: #808080;"));
  }

 protected:
  void resizeEvent(QResizeEvent*) override
  {
    // The buttons stack upwards from the bottom right corner, so the minus button must be placed
    // before the plus button that is measured from it. In a view 400 high, minus sits at y = 400 -
    // 76 - 32 = 292 and plus at 292 - 8 - 32 = 252.
    m_out->move(width() - 12 - m_out->width(), height() - 76 - m_out->height());
    m_in->move(m_out->x(), m_out->y() - 8 - m_in->height());
    m_hint->adjustSize();
    m_hint->move(12, height() - 10 - m_hint->height());
  }
  void paintEvent(QPaintEvent*) override
  {
    const auto& c = m_screen->camera();
    // Only yaw and pitch are passed along; picture() takes the distance and the centre from the
    // same camera itself.
    QPainter(this).drawImage(0, 0, m_screen->picture(size(), m_screen->selectedLevel(), c.yaw, c.pitch));
  }
  void mousePressEvent(QMouseEvent* e) override
  {
    m_buttons = e->buttons();
    m_last = e->position();
  }
  void mouseMoveEvent(QMouseEvent* e) override
  {
    // A drag exists only between a press and the next release. Releasing one of two held buttons
    // ends it too, until another press sets a new starting point.
    if (!m_last)
      return;
    const QPointF d = e->position() - *m_last;
    m_last = e->position();
    // The buttons are those held at the press, while Shift is read at each move, so pressing Shift
    // in mid-drag switches from orbiting to panning.
    if ((m_buttons & (Qt::RightButton | Qt::MiddleButton)) || (e->modifiers() & Qt::ShiftModifier))
      m_screen->pan(d.x(), d.y());
    else
      m_screen->orbit(d.x(), d.y());
  }
  void mouseReleaseEvent(QMouseEvent*) override { m_last.reset(); }
  // Touchpad pinches: the scale is counted from the start of the gesture.
  bool event(QEvent* e) override
  {
    if (e->type() != QEvent::NativeGesture)
      return QWidget::event(e);
    auto* g = static_cast<QNativeGestureEvent*>(e);
    if (g->gestureType() == Qt::BeginNativeGesture) {
      m_screen->pinchBegin();
      m_scale = 1;
    } else if (g->gestureType() == Qt::ZoomNativeGesture) {
      // Each zoom event carries an increment, while pinch() expects the whole scale since the
      // gesture began, so the steps are multiplied: 0.6 then 0.25 gives 1.6 × 1.25 = 2.
      m_scale *= 1 + g->value();
      m_screen->pinch(m_scale);
    }
    e->accept();
    return true;
  }
  void wheelEvent(QWheelEvent* e) override
  {
    // Eight units a degree, fifteen degrees a notch: one notch, 120 units,
    // moves like a 120 pixel scroll.
    m_screen->scroll(-e->angleDelta().y());
  }

 private:
  // Not owned: the screen is an ancestor of this widget and outlives it.
  MaquetteScreen* m_screen;
  QPushButton *m_in, *m_out;
  QLabel* m_hint;
  Qt::MouseButtons m_buttons;
  std::optional<QPointF> m_last;
  double m_scale = 1;
};

MaquetteScreen::MaquetteScreen(std::vector<PlanJson> levels, std::shared_ptr<const CloudData> cloud, QString cloudName,
                               std::optional<QString> exportDir, QWidget* parent)
    : Screen(parent), m_levels(std::move(levels)), m_cloud(std::move(cloud)), m_cloudName(std::move(cloudName)),
      m_exportDir(std::move(exportDir))
{
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* bar = new QWidget(this);
  bar->setAutoFillBackground(true);
  bar->setStyleSheet(QStringLiteral("background: #141A26; color: white;"));
  auto* barLayout = new QHBoxLayout(bar);
  m_title = new QLabel(bar);
  barLayout->addWidget(m_title, 1);
  m_chips = new QHBoxLayout;
  barLayout->addLayout(m_chips);
  auto* top = new QPushButton(QStringLiteral("□"), bar);
  top->setObjectName(QStringLiteral("maquette_top"));
  top->setToolTip(l10n::tr("maquette_top"));
  connect(top, &QPushButton::clicked, this, [this] { topView(); });
  auto* iso = new QPushButton(QStringLiteral("⬚"), bar);
  iso->setObjectName(QStringLiteral("maquette_iso"));
  iso->setToolTip(l10n::tr("maquette_iso"));
  connect(iso, &QPushButton::clicked, this, [this] { isoView(); });
  m_export = new QPushButton(bar);
  m_export->setObjectName(QStringLiteral("maquette_export"));
  connect(m_export, &QPushButton::clicked, this, [this] { exporter(); });
  barLayout->addWidget(top);
  barLayout->addWidget(iso);
  barLayout->addWidget(m_export);
  barLayout->addSpacing(8);
  root->addWidget(bar);

  m_body = new QStackedWidget(this);
  m_body->setStyleSheet(QStringLiteral("background: #F2F1EC;"));
  m_messageLabel = new QLabel(m_body);
  m_messageLabel->setAlignment(Qt::AlignCenter);
  m_messageLabel->setWordWrap(true);
  m_view = new MaquetteView(this);
  m_body->addWidget(m_messageLabel);
  m_body->addWidget(m_view);
  root->addWidget(m_body, 1);

  // The zero timer leaves the build to the event loop, so the caller can connect to built() first.
  // With this screen as its context, the call is dropped if the screen is destroyed before it
  // runs.
  QTimer::singleShot(0, this, [this] { construire(); });
  refresh();
}

MaquetteScreen::~MaquetteScreen() = default;

void MaquetteScreen::refresh()
{
  m_title->setText(l10n::tr("maquette_title") + QStringLiteral(" — ") + m_cloudName);
  while (QLayoutItem* item = m_chips->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const int n = m_model ? m_model->niveaux : 0;
  // A choice needs at least two levels. With n = 3 the chips are 0, 1 and "all": the top level
  // gets no number, since choosing it as the highest shown already means everything.
  if (n > 1) {
    auto chip = [&](const QString& text, bool selected, int level) {
      auto* b = new QPushButton(text);
      b->setCheckable(true);
      b->setChecked(selected);
      b->setObjectName(QStringLiteral("maquette_chip"));
      connect(b, &QPushButton::clicked, this, [this, level] { selectLevel(level); });
      m_chips->addWidget(b);
    };
    for (int j = 0; j + 1 < n; ++j)
      chip(l10n::tr("plan_level") + QLatin1Char(' ') + QString::number(j), m_selected == j, j);
    // The comparison is >= because selectLevel() does not clamp: a level past the top also counts
    // as all of them.
    chip(l10n::tr("maquette_all_levels"), m_selected >= n - 1, n - 1);
  }
  m_export->setText(l10n::tr("maquette_export"));
  m_export->setVisible(m_exportDir.has_value() && m_model && !m_model->faces.empty() && m_message.isEmpty());
  // A message wins over a model, and no message with no model means that the build has not
  // finished.
  if (!m_message.isEmpty()) {
    m_messageLabel->setText(m_message);
    m_body->setCurrentWidget(m_messageLabel);
  } else if (!m_model) {
    m_messageLabel->setText(l10n::tr("maquette_cuisson"));
    m_body->setCurrentWidget(m_messageLabel);
  } else {
    m_body->setCurrentWidget(m_view);
    m_view->update();
  }
}

void MaquetteScreen::selectLevel(int level)
{
  m_selected = level;
  refresh();
}

void MaquetteScreen::orbit(double dx, double dy)
{
  m_camera.yaw -= 0.008 * dx;
  // The limits stop short of a quarter turn, about 1.571, so cos(pitch) stays above zero and pan()
  // keeps a usable horizontal direction. A drag of 100 pixels turns by 0.8 radian.
  m_camera.pitch = std::clamp(m_camera.pitch + 0.008 * dy, -1.45, 1.5);
  m_view->update();
}

void MaquetteScreen::pan(double dx, double dy)
{
  // The step grows with the distance so that a drag feels alike near and far: at distance 18 a
  // pixel moves the centre by 0.0216.
  const double k = 0.0012 * m_camera.distance, yaw = m_camera.yaw, pitch = m_camera.pitch;
  std::array<double, 3> r{-std::cos(yaw) * std::cos(pitch), std::sin(yaw) * std::cos(pitch), 0};
  const double len = std::hypot(r[0], r[1]);
  if (len > 1e-6)
    r = {r[0] / len, r[1] / len, 0};
  const std::array<double, 3> f{-std::sin(yaw) * std::cos(pitch), -std::cos(yaw) * std::cos(pitch), -std::sin(pitch)};
  // The view's upward direction is the cross product of r (sideways, level) and f (the line of
  // sight). At yaw 0 and pitch 0, r is (-1, 0, 0), f is (0, -1, 0) and u is (0, 0, 1). The centre
  // moves against the drag, so the model follows the pointer.
  const std::array<double, 3> u{r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2], r[0] * f[1] - r[1] * f[0]};
  for (int i = 0; i < 3; ++i)
    m_camera.centre[size_t(i)] += -k * dx * r[size_t(i)] + k * dy * u[size_t(i)];
  m_view->update();
}

void MaquetteScreen::scroll(double dy)
{
  // A wheel notch forward arrives as -120 and multiplies the distance by 0.8, for example 18 to
  // 14.4. Below -600 the factor turns negative, and the clamp then gives 2.
  m_camera.distance = std::clamp(m_camera.distance * (1 + dy / 600), 2.0, 300.0);
  m_view->update();
}

void MaquetteScreen::pinchBegin() { m_camera.pinchStart = m_camera.distance; }

void MaquetteScreen::pinch(double scale)
{
  // Scales within half a percent of 1 are ignored as too small to act on, and zero or less would
  // make the division below meaningless.
  if (std::abs(scale - 1) < 0.005 || scale <= 0)
    return;
  // Counted from the distance stored by pinchBegin(), not from the current one, because the scale
  // is already cumulative.
  m_camera.distance = std::clamp(m_camera.pinchStart / scale, 2.0, 300.0);
  m_view->update();
}

void MaquetteScreen::zoom(bool in)
{
  m_camera.distance = std::clamp(in ? m_camera.distance / 1.25 : m_camera.distance * 1.25, 2.0, 300.0);
  m_view->update();
}

void MaquetteScreen::topView()
{
  m_camera.pitch = 1.5;
  m_view->update();
}

void MaquetteScreen::isoView()
{
  m_camera.pitch = 0.55;
  m_camera.yaw = 0.75;
  m_view->update();
}

QImage MaquetteScreen::picture(QSize size, int level, double yaw, double pitch) const
{
  QImage canvas(size, QImage::Format_ARGB32_Premultiplied);
  if (!m_model) {
    // The same colour as the stacked widget's background.
    canvas.fill(0xFFF2F1EC);
    return canvas;
  }
  MaquettePainter painter(m_model->faces, m_model->contour, m_model->zContour, level, yaw, pitch,
                          m_camera.distance, m_camera.centre);
  painter.paint(canvas);
  return canvas;
}

void MaquetteScreen::construire()
{
  const QString captureFolder = qEnvironmentVariable("QUARLIS_MAQUETTE_CAPTURE");
  try {
    MaquetteModel model = batirMaquette(m_levels, m_cloud.get());
    if (model.faces.empty()) {
      m_message = l10n::tr("maquette_vide");
      refresh();
      if (!captureFolder.isEmpty()) {
        std::fprintf(stderr, "maquette : %s\n", qPrintable(m_message));
        QCoreApplication::exit(1);
      }
      emit built();
      return;
    }
    constexpr double inf = std::numeric_limits<double>::infinity();
    double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
    auto add = [&](int axis, double v) {
      lo[axis] = std::min(lo[axis], v);
      hi[axis] = std::max(hi[axis], v);
    };
    for (const MaquetteFace& f : model.faces)
      for (size_t i = 0; i + 2 < f.positions.size(); i += 3) {
        add(2, f.positions[i + 2]);
        // Heights come from the faces in either case; x and y come from the plan points when there
        // are some, and from the faces otherwise.
        if (model.points.empty()) {
          add(0, f.positions[i]);
          add(1, f.positions[i + 1]);
        }
      }
    for (QPointF p : model.points) {
      add(0, p.x());
      add(1, p.y());
    }
    double largest = 0;
    for (int a = 0; a < 3; ++a) {
      m_camera.centre[size_t(a)] = (lo[a] + hi[a]) / 2;
      largest = std::max(largest, hi[a] - lo[a]);
    }
    // A largest side of 10 gives a distance of 16, and one of 3 gives 4.8, raised to 6. The 300
    // limit of the zoom functions is not applied here, so a very large model starts farther away
    // until the first zoom.
    m_camera.distance = std::max(1.6 * largest, 6.0);
    m_camera.pinchStart = m_camera.distance;
    // Kept apart because listeners of built() may move the camera before capture() runs.
    m_frameDistance = m_camera.distance;
    m_frameCentre = m_camera.centre;
    bool ok = false;
    const int wanted = qEnvironmentVariable("QUARLIS_MAQUETTE_NIVEAU").trimmed().toInt(&ok);
    if (qEnvironmentVariable("QUARLIS_MAQUETTE_VUE") == QLatin1String("dessus"))
      m_camera.pitch = 1.5;
    const int n = model.niveaux;
    // With three levels, 7 becomes 2, -1 becomes 0, and text that is no number gives the top
    // level. The inner max keeps the clamp's bounds in order when there are no levels.
    m_selected = std::clamp(ok ? wanted : n - 1, 0, std::max(n - 1, 0));
    m_model = std::move(model);
    refresh();
    emit built();
    if (!captureFolder.isEmpty())
      capture(captureFolder);
  } catch (const std::exception& e) {
    m_message = QString::fromStdString(e.what());
    refresh();
    if (!captureFolder.isEmpty()) {
      std::fprintf(stderr, "maquette : %s\n", e.what());
      QCoreApplication::exit(1);
    }
    emit built();
  }
}

void MaquetteScreen::capture(const QString& folder)
{
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "maquette : dossier impossible à créer : %s\n", qPrintable(folder));
    QCoreApplication::exit(1);
    return;
  }
  for (int j = 0; j < m_model->niveaux; ++j)
    for (const char* view : {"perspective", "dessus"}) {
      const bool top = QLatin1String(view) == QLatin1String("dessus");
      // picture() reads distance and centre from m_camera, so the framing values are put in for
      // one picture and the user's camera is restored right after.
      Camera saved = m_camera;
      m_camera.distance = m_frameDistance;
      m_camera.centre = m_frameCentre;
      const QImage image = picture(QSize(1800, 1200), j, 0.75, top ? 1.5 : 0.55);
      m_camera = saved;
      const QString path = folder + QStringLiteral("/niveau%1-%2.png").arg(j).arg(QLatin1String(view));
      QByteArray png;
      QBuffer buffer(&png);
      buffer.open(QIODevice::WriteOnly);
      QSaveFile file(path);
      // The PNG is encoded in memory first, and QSaveFile replaces the target only on commit, so a
      // failure on the way leaves no half-written picture under the final name.
      if (!image.save(&buffer, "PNG") || !file.open(QIODevice::WriteOnly) || file.write(png) != png.size() ||
          !file.commit()) {
        std::fprintf(stderr, "maquette : %s : %s\n", qPrintable(path), qPrintable(file.errorString()));
        QCoreApplication::exit(1);
        return;
      }
    }
  QCoreApplication::exit(0);
}

void MaquetteScreen::exporter()
{
  if (!m_exportDir || !m_model)
    return;
  try {
    const QString folder = writeMaquetteExport(*m_model, *m_exportDir, m_cloudName);
    SnackBar::show(this, l10n::tr("maquette_export_done") + QStringLiteral(" : ") + folder);
  } catch (const std::exception& e) {
    SnackBar::show(this, QStringLiteral("OBJ : ") + QString::fromStdString(e.what()));
  }
}

}  // namespace quarlis::app
