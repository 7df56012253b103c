/*
 * Shows a point cloud that the engine holds under a handle, and lets the user look at it, edit it
 * and replay the walk that recorded it. Setters change members and call rebuild(), which gives the
 * view a fresh configuration and refreshes the panels; clicks and hovers return through that
 * configuration's callbacks. An edit yields a new handle that reload() swaps in and undoEdit()
 * takes back, while a shared record closes the handles after the screen is left. Slow work runs in
 * a worker or a queued timer, so its continuation must check that the screen still exists and was
 * not left.
 */
#include "app/viewer/viewer_screen.h"

#include "app/core/loc.h"
#include "app/core/ui_common.h"
#include "app/core/prefs.h"
#include "app/core/project_layout.h"
#include "app/models/worker.h"
#include "app/viewer/gcp_panel.h"
#include "app/viewer/replay_photo_panel.h"
#include "app/viewer/replay_video.h"
#include "app/widgets/about_dialog.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/key_tap.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QBuffer>
#include <QKeyEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSlider>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>

namespace quarlis::app {

// The engine clouds the screen owns. Background fills hold it too, so the
// clouds are closed only once the screen is left and no fill still reads them.
struct ViewerScreen::Owned {
  // The cloud shown now. reload() and undoEdit() must update it together with the screen's
  // m_handle, or release() would close the wrong one.
  int64_t handle = 0;
  std::vector<int64_t> earlier;  // replaced clouds kept for undo, owned too
  std::vector<int64_t> layers;   // the layers' clouds
  // Background fills started and not yet handed back. It is raised before the worker starts and
  // lowered in the continuation, so a positive count means an engine cloud may still be being
  // read.
  int pending = 0;
  bool left = false;
  bool closed = false;
  // A copy of the engine's closer, because the last fill may call it after the screen and its
  // m_engine are gone.
  std::function<void(int64_t)> close;

  // Called by leave(), by the destructor and by each finished fill. Whichever comes last finds the
  // screen left and no fill pending, and does the closing; the closed flag makes later calls do
  // nothing.
  void release()
  {
    if (!left || pending > 0 || closed)
      return;
    closed = true;
    if (!close)
      return;
    // One handle may stand in several lists, so they are merged, sorted and stripped of repeats.
    // With earlier {3, 5}, layers {5} and handle 7, the clouds 3, 5 and 7 are closed once each;
    // zero and negative handles are passed over.
    std::vector<int64_t> all = earlier;
    all.insert(all.end(), layers.begin(), layers.end());
    all.push_back(handle);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (int64_t h : all)
      if (h > 0)
        close(h);
  }
};

// Fills the function slots with calls to the engine's singleton. The instance is looked up inside
// the lambdas, thus at the time of the call and not when the table is built. Several users of the
// table test a slot before calling it, so a table with empty slots can stand in for this one.
ViewerEngine ViewerEngine::talvex()
{
  ViewerEngine e;
  e.cloudCount = [](int64_t h) { return Talvex::instance().cloudCount(h); };
  e.fillCloud = [](int64_t h, int64_t maxN) { return Talvex::instance().fillCloud(h, maxN); };
  e.cpuCap = [] { return Talvex::instance().cpuCap(); };
  // Closing also happens from the screen's destructor, where an escaping exception would end the
  // program, so exceptions stop here.
  e.closeCloud = [](int64_t h) {
    try {
      Talvex::instance().closeCloud(h);
    } catch (...) {
    }
  };
  e.saveLas = [](int64_t h, const QString& path) { return Talvex::instance().saveLas(h, path, 0); };
  e.savePly = [](int64_t h, const QString& path) { return Talvex::instance().saveCloud(h, path, 1); };
  e.geoOffset = [](int64_t h) { return Talvex::instance().geoOffset(h); };
  // A throwing detection becomes an empty optional, which fetchPanels() reports as a failure in
  // the same way as a text it cannot parse.
  e.surfacePanels = [](int64_t h, int64_t ref) -> std::optional<QString> {
    try {
      return Talvex::instance().surfacePanels(h, ref);
    } catch (...) {
      return std::nullopt;
    }
  };
  e.slice = [](int64_t h, double centre, double half) { return Talvex::instance().slice(h, centre, half); };
  e.slicePlane = [](int64_t h, double nx, double ny, double nz, double centre, double half) {
    return Talvex::instance().slicePlane(h, nx, ny, nz, centre, half);
  };
  e.eraseDisks = [](int64_t h, const std::vector<double>& vp, const std::vector<double>& disks, double w, double ht,
                    int axis, double lo, double hi) {
    return Talvex::instance().eraseDisks(h, vp, disks, w, ht, axis, lo, hi);
  };
  e.cropPolygon = [](int64_t h, const std::vector<double>& vp, const std::vector<double>& polygon, double w,
                     double ht) { return Talvex::instance().cropPolygon(h, vp, polygon, w, ht); };
  e.relevel = [](int64_t h, double x, double y, double z) { return Talvex::instance().relevel(h, x, y, z); };
  e.relevelFromBag = [](int64_t h, const QString& bag, const QString& trajectory) {
    return Talvex::instance().relevelFromBag(h, bag, trajectory);
  };
  e.openCloudFile = [](const QString& path) { return Talvex::instance().openCloudFile(path); };
  e.saveCloud = [](int64_t h, const QString& path, int format) {
    return Talvex::instance().saveCloud(h, path, format);
  };
  // The count is capped before the cast to int: 3,000,000,000 becomes 2,147,483,647 where a bare
  // cast would wrap to another number.
  e.saveSplatLight = [](int64_t h, const QString& path, int64_t n) {
    return Talvex::instance().saveSplatLight(h, path, int(std::min<int64_t>(n, INT32_MAX)));
  };
  e.countPolygon = [](int64_t h, const std::vector<double>& vp, const std::vector<double>& polygon, double w,
                      double ht) { return Talvex::instance().countPolygon(h, vp, polygon, w, ht); };
  e.transformPolygon = [](int64_t h, const std::vector<double>& vp, const std::vector<double>& polygon,
                          const std::vector<double>& matrix, double w, double ht) {
    return Talvex::instance().transformPolygon(h, vp, polygon, matrix, w, ht);
  };
  e.transformRange = [](int64_t h, const std::vector<double>& matrix, double first, double end) {
    return Talvex::instance().transformRange(h, matrix, first, end);
  };
  e.plan2d = [](int64_t h, int64_t ref) { return Talvex::instance().plan2d(h, ref); };
  return e;
}

namespace {

QString envText(const char* name) { return qEnvironmentVariable(name); }

// The file name without its last extension.
QString stemOf(const QString& name)
{
  const int dot = name.lastIndexOf('.');
  // The test is for a dot after the first character, so a name such as ".las" is kept whole and
  // does not become empty. "site.v2.las" gives "site.v2".
  return dot > 0 ? name.left(dot) : name;
}

QString sanitized(const QString& name) { return cleanFileName(name); }

}  // namespace

// --- statics ------------------------------------------------------------------------

QString ViewerScreen::fmt(int64_t n)
{
  // Digits are grouped in threes from the right with a space. A space goes in where the number of
  // remaining characters is a multiple of three: 1234567 has 7, so before indexes 1 and 4, giving
  // "1 234 567".
  const QString digits = QString::number(n);
  QString out;
  const int len = int(digits.size());
  for (int i = 0; i < len; ++i) {
    // The minus sign counts as a character in the length. For -123456 the rule would put a space
    // right after the sign; the last test prevents it and the result is "-123 456".
    if (i > 0 && (len - i) % 3 == 0 && digits[i - 1] != '-')
      out += ' ';
    out += digits[i];
  }
  return out;
}

bool ViewerScreen::gpuDebug()
{
  // The environment is read at the first call and the answer kept for the life of the process, so
  // setting the variable later has no effect.
  static const bool on = qEnvironmentVariableIsSet("QUARLIS_GPU_DEBUG");
  return on;
}

std::optional<QString> ViewerScreen::findProjectBag(const QString& cloudPath)
{
  // Looks in the cloud's own folder and then in up to three parents, nearest first. Within a
  // folder the entries come sorted by name and the first match wins, so several bags give the same
  // choice at each opening.
  QDir dir = QFileInfo(cloudPath).absoluteDir();
  for (int i = 0; i < 4; ++i) {
    if (dir.exists()) {
      const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
      for (const QFileInfo& e : entries) {
        // The name is compared in lower case, so "LIDAR_A.BAG" matches as well. The returned path
        // keeps the case found on disk.
        const QString lower = e.fileName().toLower();
        if (e.isFile() && lower.startsWith(QLatin1String("lidar_")) && lower.endsWith(QLatin1String(".bag")))
          return e.absoluteFilePath();
      }
    }
    // The second test stops the climb at the root, where going up leaves the path as it was.
    const QString here = dir.absolutePath();
    if (!dir.cdUp() || dir.absolutePath() == here)
      break;
  }
  return std::nullopt;
}

QString ViewerScreen::saveExtFor(const QString& cloudPath)
{
  // A .laz cloud is written back as "las", and anything that is neither .las nor .laz becomes
  // "ply". writeCloudFile() picks the engine's writer from this answer, so the two possible values
  // have to stay in step with it.
  const QString lower = cloudPath.toLower();
  return lower.endsWith(QLatin1String(".las")) || lower.endsWith(QLatin1String(".laz")) ? QStringLiteral("las")
                                                                                          : QStringLiteral("ply");
}

// --- layout pieces --------------------------------------------------------------------

QFrame* ViewerScreen::glass(QWidget* child, QWidget* parent)
{
  auto* frame = new QFrame(parent);
  // Only a default name. Callers such as showReplayPhotos() replace it, which is why the style
  // sheet below must not select by name.
  frame->setObjectName(QStringLiteral("glass"));
  // A property, not the name: callers name their panels.
  frame->setProperty("glass", true);
  // The label and button rules reach the descendants of the frame too, so widgets put into a glass
  // panel turn white without styling of their own.
  frame->setStyleSheet(QStringLiteral("QFrame[glass=\"true\"]{background:rgba(0,0,0,158);border-radius:12px;}"
                                      "QLabel,QToolButton{color:white;}"
                                      "QToolButton:checked{background:rgba(34,211,238,90);border-radius:6px;}"));
  auto* box = new QVBoxLayout(frame);
  box->setContentsMargins(8, 6, 8, 6);
  if (child)
    box->addWidget(child);
  return frame;
}

// Builds a captioned button whose look is settled here: the active flag picks both the icon's
// colour and the checked state. The tap handler is moved into the connection and may be empty, in
// which case a click calls nothing.
QToolButton* ViewerScreen::toolBtn(const QString& icon, const QString& text, bool active, std::function<void()> onTap,
                                   const QString& shortCaption, QWidget* parent)
{
  auto* b = new QToolButton(parent);
  b->setIcon(materialIcon(icon, active ? QColor(0x22, 0xD3, 0xEE) : QColor(Qt::white)));
  b->setText(shortCaption);
  b->setToolTip(text);
  b->setCheckable(true);
  b->setChecked(active);
  b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  b->setFixedWidth(76);
  b->setAutoRaise(true);
  QObject::connect(b, &QToolButton::clicked, b, [onTap = std::move(onTap)] {
    if (onTap)
      onTap();
  });
  return b;
}

// Unlike toolBtn(), this one takes no active flag and starts unchecked; whoever holds the returned
// button has to show which colour mode is in force. The text is set although only the icon is
// drawn.
QToolButton* ViewerScreen::segIcon(const QString& icon, const QString& text, ColorMode mode, QWidget* parent)
{
  auto* b = new QToolButton(parent);
  b->setIcon(materialIcon(icon, QColor(Qt::white)));
  b->setToolTip(text);
  b->setText(text);
  b->setCheckable(true);
  b->setAutoRaise(true);
  b->setToolButtonStyle(Qt::ToolButtonIconOnly);
  connect(b, &QToolButton::clicked, this, [this, mode] { setColorMode(mode); });
  return b;
}

int ViewerScreen::nameChipWidth() const { return m_layout->nameChipWidth(); }

// --- opening ----------------------------------------------------------------------------

ViewerScreen::ViewerScreen(std::shared_ptr<const CloudData> data, QString name, int64_t handle, QString path,
                           ViewerEngine engine, ViewerHooks hooks, QWidget* parent)
    : Screen(parent), m_name(std::move(name)), m_path(std::move(path)), m_engine(std::move(engine)),
      m_hooks(std::move(hooks)), m_handle(handle), m_owned(std::make_shared<Owned>())
{
  setObjectName(QStringLiteral("viewerScreen"));
  // The shared record gets the handle and its closer before any other work, so the destructor and
  // a late fill find both in place.
  m_owned->handle = handle;
  m_owned->close = m_engine.closeCloud;

  m_projectBag = findProjectBag(m_path);
  // A null record is replaced by an empty one. The code below reads its bounds and count without
  // testing the pointer, and so do many other methods.
  m_cloudData = data ? std::move(data) : std::make_shared<const CloudData>();
  // The engine's count for the handle is kept apart from the count of the loaded record, which is
  // filled under a cap. The record's count stands in when the engine offers no counter.
  m_engineCount = m_engine.cloudCount ? m_engine.cloudCount(handle) : m_cloudData->count;
  m_sliceCenter = (m_cloudData->min[2] + m_cloudData->max[2]) / 2;
  m_thicknessText = thicknessText(m_sliceHalf);
  // Both loaders run before the controls are built, because viewConfig() already reads the layers
  // and colour settings. The opacities themselves arrive later through a worker, whose
  // continuation calls rebuild().
  loadSplatOpacity();
  loadLayersState();

  // The view and the layout come into being here. Until then refresh() returns at once, so the
  // first useful rebuild() is the one two lines down.
  buildControls();
  buildReplayPanel();
  rebuild();
  // The preference store comes asynchronously.
  QTimer::singleShot(0, this, &ViewerScreen::applyPrefs);
}

// Works whether or not leave() ran before it: setting the flag again is harmless and release()
// closes once. If a fill is still pending, nothing is closed here and the fill's continuation does
// it.
ViewerScreen::~ViewerScreen()
{
  // The keyboard handlers leave the application now, not when the base class
  // deletes its children.
  delete m_replayKeys;
  m_replayKeys = nullptr;
  delete m_walkKeys;
  m_walkKeys = nullptr;
  if (m_replayTicker)
    m_replayTicker->stop();
  m_owned->left = true;
  m_owned->release();
}

void ViewerScreen::applyPrefs()
{
  // Runs one turn of the event loop after construction, so the user may already have left. The
  // flag is set even then, and the rest is skipped.
  m_prefsLoaded = true;
  if (m_left)
    return;
  m_edl = Prefs::value(QStringLiteral("edl"), true).toBool();
  bool ok = false;
  // A stored value that is not a finite number counts as 1.0, and the result is held between 0.35
  // and 2.0: "abc" gives 1.0 and 5 gives 2.0. std::clamp with a NaN would pass it through, hence
  // the finiteness test first.
  const double scale = Prefs::value(QStringLiteral("point_scale"), 1.0).toDouble(&ok);
  m_pointScale = std::clamp(ok && std::isfinite(scale) ? scale : 1.0, 0.35, 2.0);
  m_surfaces = Prefs::value(QStringLiteral("surfaces"), false).toBool() || envText("QUARLIS_PHOTO") == QLatin1String("1");
  rebuild();
  // The environment outranks the stored preference in both directions: "0" keeps the processor
  // path even if the preference is on, "1" turns the graphics path on even if it is off. With
  // another value the preference decides.
  const QString gpu = envText("QUARLIS_GPU");
  if (gpu == QLatin1String("0"))
    return;
  if (!Prefs::value(QStringLiteral("useGpu"), false).toBool() && gpu != QLatin1String("1"))
    return;
  // The view switches over with the points it already has, and startFill() brings the larger
  // record afterwards. The flag must be set first, because the fill's continuation drops its
  // result when m_useGpu is false.
  m_useGpu = true;
  rebuild();
  startFill();
}

bool ViewerScreen::fillRunning() const { return m_owned->pending > 0; }

void ViewerScreen::startFill()
{
  QElapsedTimer watch;
  watch.start();
  // The worker's continuation holds its own reference to the shared record, so the record lives
  // until the fill ends even if the screen is destroyed in between.
  auto owned = m_owned;
  // Raised before the worker is started. Otherwise leaving the screen right now could close the
  // very cloud the fill is about to read.
  ++owned->pending;
  QPointer<ViewerScreen> self(this);
  auto fill = m_engine.fillCloud;
  const int64_t handle = m_handle;
  // The continuation's context outlives the screen: the fill must hand its
  // handle back even when the screen is gone.
  runWorker(
      qApp, [fill, handle] { return fill(handle, gpuCap); },
      [self, owned, watch, handle](WorkerResult<CloudData> result) {
        // Lowered first and on every outcome, a failed fill included. A count left raised would
        // keep release() from closing the clouds.
        --owned->pending;
        const int64_t count = result.value ? result.value->count : 0;
        if (gpuDebug())
          std::fprintf(stderr, "[viewer] remplissage GPU %lld points en %lld ms (isolate)\n",
                       static_cast<long long>(count), static_cast<long long>(watch.elapsed()));
        // A fill of a cloud since replaced (an applied fit) is dropped.
        if (self && !self->m_left && self->m_useGpu && count > 0 && self->m_handle == handle)
          self->replaceCloud(std::move(*result.value));
        // Comes last: if the screen was left during the fill, this call closes the handles. While
        // the screen is still in use it does nothing.
        owned->release();
      });
}

// Swaps in another record of the same engine cloud, usually with a different number of points. It
// leaves the undo stack and the handle alone; reload() is the way in for a different cloud.
void ViewerScreen::replaceCloud(CloudData record)
{
  // A splat cloud stays one: its opacities go back on a record of the same size.
  if (m_splatOpacity && int64_t(m_splatOpacity->size()) == record.count)
    record.opacity = CloudArray<float>(m_splatOpacity->begin(), m_splatOpacity->end());
  // The record is shared as const, so it is finished before this line and replaced as a whole
  // afterwards. The view may hold the previous one until it is configured again.
  setCloud(std::make_shared<const CloudData>(std::move(record)));
  // A fuller copy of the same cloud: the tool's mask follows it.
  if (m_tool == Tool::slice && m_mask)
    m_mask = std::const_pointer_cast<std::vector<uint8_t>>(computeSliceMask());
  else if (m_tool == Tool::erase)
    setMask(std::vector<uint8_t>(size_t(m_cloudData->count), 1));
  else
    m_mask.reset();
  rebuild();
}

void ViewerScreen::setCloud(std::shared_ptr<const CloudData> data)
{
  // Sets the record and drops what was derived from the previous one: extent, erase cache, house
  // view and roof cut. It does not touch m_mask, so each caller has to bring the mask in line with
  // the new count itself.
  m_cloudData = std::move(data);
  m_extent.reset();
  m_eraseCache.reset();
  m_houseMode.reset();
  m_houseMask.reset();
  m_roofCut.reset();
}

void ViewerScreen::refillNow(int64_t cap)
{
  // Fills on the calling thread, unlike startFill(), so the interface waits for it. An empty
  // result leaves the record on screen as it was.
  if (!m_engine.fillCloud)
    return;
  CloudData record = m_engine.fillCloud(m_handle, cap);
  if (record.count > 0)
    replaceCloud(std::move(record));
}

void ViewerScreen::loadSplatOpacity()
{
  // Opacities are looked for only in a .ply whose record has none yet, and only if a reader was
  // supplied.
  if (!m_path.toLower().endsWith(QLatin1String(".ply")) || m_cloudData->opacity || !m_hooks.readSplatOpacity)
    return;
  m_splatDeclared = m_hooks.declaresSplatOpacity && m_hooks.declaresSplatOpacity(m_path);
  QPointer<ViewerScreen> self(this);
  auto read = m_hooks.readSplatOpacity;
  const QString path = m_path;
  runWorker(
      qApp, [read, path] { return read(path); },
      [self](WorkerResult<std::optional<std::vector<float>>> result) {
        if (!self || self->m_left || !result.value || !*result.value)
          return;
        const std::vector<float>& values = **result.value;
        // The values are matched to points by position alone, so they are taken only when there is
        // exactly one per point. If the record was replaced by one of another size while the file
        // was read, they are dropped.
        if (int64_t(values.size()) != self->m_cloudData->count)
          return;
        // Kept beside the record so that replaceCloud() can put the opacities back on a later
        // record of the same size.
        self->m_splatOpacity = values;
        // The current record is const and shared with the view, so the opacities go into a copy
        // that then takes its place.
        CloudData copy = *self->m_cloudData;
        copy.opacity = CloudArray<float>(values.begin(), values.end());
        self->m_cloudData = std::make_shared<const CloudData>(std::move(copy));
        self->m_splatCull = 0.1;
        // File colours are chosen only when the record has some; otherwise the current colour mode
        // stays.
        if (!self->m_cloudData->colors.empty())
          self->m_colorMode = ColorMode::file;
        self->rebuild();
      });
}

// --- display options ---------------------------------------------------------------------

void ViewerScreen::setGpu(bool on)
{
  // Once onGpuFailed() has marked the graphics path unavailable, it cannot be switched on again on
  // this screen. Switching it off is still accepted.
  if (on && m_gpuUnavailable)
    return;
  m_useGpu = on;
  rebuild();
  Prefs::setValue(QStringLiteral("useGpu"), on);
  // The cap depends on m_useGpu, so it is asked for after the switch. A record below the cap is
  // filled again too, since it may have been cut at the smaller cap of the other path.
  const int64_t cap = shownCap();
  if (m_cloudData->count != cap)
    refillNow(cap);
}

int64_t ViewerScreen::shownCap() const
{
  // The number 1,500,000 serves only when the engine has no cpuCap function.
  return m_useGpu ? gpuCap : (m_engine.cpuCap ? m_engine.cpuCap() : 1'500'000);
}

void ViewerScreen::onGpuFailed()
{
  // A second report after the switch back to the processor ends here, so the message and the
  // refill happen once.
  if (!m_useGpu)
    return;
  // The renderer's text is read before rebuild() configures the view anew for the processor path.
  const QString cause = m_view ? m_view->renderer().statusText() : QString();
  std::fprintf(stderr, "[GPU] bascule en CPU — cause : %s\n",
               cause.isEmpty() ? "inconnue" : cause.toUtf8().constData());
  m_useGpu = false;
  m_gpuUnavailable = true;
  rebuild();
  Prefs::setValue(QStringLiteral("useGpu"), false);
  // The record is refilled only if it is too large for the processor path. This differs from
  // setGpu(), which also refills a smaller one.
  const int64_t cap = shownCap();
  if (m_cloudData->count > cap)
    refillNow(cap);
  SnackBar::show(this, l10n::tr(QStringLiteral("gpu_unavailable")));
}

void ViewerScreen::toggleSurfaces()
{
  m_surfaces = !m_surfaces;
  rebuild();
  Prefs::setValue(QStringLiteral("surfaces"), m_surfaces);
  // On the graphics path the cloud is filled again at the full cap. The fill blocks the interface
  // thread, so the busy state is shown first and the fill waits for the next turn of the event
  // loop.
  if (m_useGpu) {
    m_busy = true;
    rebuild();
    QTimer::singleShot(0, this, [this] {
      refillNow(gpuCap);
      m_busy = false;
      rebuild();
    });
  }
  m_controller.redraw();
}

void ViewerScreen::toggleEdl()
{
  m_edl = !m_edl;
  rebuild();
  Prefs::setValue(QStringLiteral("edl"), m_edl);
  m_controller.redraw();
}

void ViewerScreen::setPointScale(double scale, bool dragEnded)
{
  // Each step of a drag updates the view, but the preference is written only when the drag ends,
  // which spares the store a write per step.
  m_pointScale = std::clamp(scale, 0.35, 2.0);
  rebuild();
  m_controller.redraw();
  if (dragEnded)
    Prefs::setValue(QStringLiteral("point_scale"), m_pointScale);
}

void ViewerScreen::setXrayGain(double gain)
{
  m_xrayGain = gain;
  rebuild();
}

void ViewerScreen::setSplatCull(double cut)
{
  m_splatCull = cut;
  rebuild();
}

void ViewerScreen::setColorMode(ColorMode mode)
{
  m_colorMode = mode;
  rebuild();
}

void ViewerScreen::setTool(Tool tool)
{
  // Choosing a tool ends the house view first. Its mask takes the place of the tool's mask in
  // viewConfig(), so the two cannot be seen together.
  if (m_houseMode) {
    m_houseMode.reset();
    m_houseMask.reset();
    rebuild();
  }
  QPointer<ViewerScreen> self(this);
  auto then = [self, tool] {
    if (self && !self->m_left)
      self->afterSetTool(tool);
  };
  // Strokes not yet applied are committed before the erase tool is left, and the switch is handed
  // to commitErase() as its continuation. Switching at once would drop the mask the strokes were
  // painted into.
  if (m_tool == Tool::erase && tool != Tool::erase && !m_eraseStrokes.empty()) {
    commitErase(then);
    return;
  }
  // The switch happens in the next turn of the event loop, never inside this call. Code that needs
  // the new tool must queue its own step after setTool(), as the slice demonstration does.
  QTimer::singleShot(0, this, then);
}

void ViewerScreen::afterSetTool(Tool tool)
{
  // Choosing the active tool again turns it off: with slice active, setTool(Tool::slice) ends with
  // Tool::none and the last branch below drops the mask. The points collected by the previous tool
  // are cleared in either case.
  m_tool = m_tool == tool ? Tool::none : tool;
  m_cropPolygon.clear();
  m_levelPoints.clear();
  m_levelNormal.reset();
  m_levelTilt.reset();
  m_measure.pending.clear();
  m_grab.reset();
  clearRecalage();
  if (m_tool == Tool::erase) {
    // One byte per point, all set to 1, so that nothing is hidden before the first stroke. The max
    // keeps a negative count from turning into a huge size.
    setMask(std::vector<uint8_t>(size_t(std::max<int64_t>(m_cloudData->count, 0)), 1));
    m_eraseStrokes.clear();
    m_strokeViews.clear();
    m_eraseVp.reset();
    m_eraseBand = false;
    m_bandLo.reset();
    m_bandHi.reset();
  } else if (m_tool == Tool::slice) {
    // The order counts: the range along the slice direction first, then a slab that spans it, and
    // the mask last so that it is computed from both.
    recomputeDirRange();
    resetToFullSlab();
    m_mask = std::const_pointer_cast<std::vector<uint8_t>>(computeSliceMask());
  } else {
    m_mask.reset();
  }
  rebuild();
}

// --- picking and measuring -----------------------------------------------------------------

PickScene ViewerScreen::pickScene() const
{
  PickScene scene;
  // The scene borrows raw pointers to the record, the mask and the camera. It is meant to be used
  // at once and not stored, since the next rebuild may replace what they point to.
  scene.data = m_cloudData.get();
  // Only what the view draws can be picked: the house mask hides the
  // ceiling, a tool's mask what it hides.
  scene.mask = m_replayActive && m_traceMask  ? m_traceMask.get()
               : m_houseMode && m_houseMask ? m_houseMask.get()
                                            : m_mask.get();
  // Without a view the camera is null, and callers test for that before they project. The size is
  // at least 1 by 1, so dividing by it cannot hit zero.
  scene.camera = m_view ? &m_view->camera : nullptr;
  if (m_view)
    scene.size = QSizeF(std::max(m_view->width(), 1), std::max(m_view->height(), 1));
  return scene;
}

void ViewerScreen::onScreen(QPointF position)
{
  // A click goes to the active tool, in this order. Crop and the unselected recaler collect
  // outline corners in screen coordinates, so those corners fit only the camera as it stood when
  // they were clicked.
  if (m_tool == Tool::erase) {
    eraseAt(position);
    return;
  }
  if (m_tool == Tool::crop) {
    m_cropPolygon.push_back(position);
    rebuild();
    return;
  }
  if (m_tool == Tool::level) {
    // Seen from above, the front-most surface near a click on the floor is
    // a wall's top: the plan takes the point under the cursor.
    const bool plan = m_houseMode && *m_houseMode == QLatin1String("top");
    if (const auto p = plan ? pointUnderCursor(pickScene(), position, 30) : snap(position))
      addLevelPoint(*p);
    return;
  }
  if (m_tool == Tool::recaler) {
    // Clicks add corners only until a selection exists. After that the outline is settled, and
    // moving is done through the grab callbacks.
    if (!recalSelected()) {
      m_cropPolygon.push_back(position);
      rebuild();
    }
    return;
  }
  if (m_tool == Tool::gcp) {
    // A mark is placed on the nearest drawn point, not the coarse pick's.
    const auto p = snap(position);
    if (p && m_gcpPanel)
      m_gcpPanel->pick(*p);
    rebuild();
    return;
  }
  if (m_tool != Tool::measure)
    return;
  const auto p = snap(position);
  if (!p)
    return;
  m_measure.click(*p);
  rebuild();
}

void ViewerScreen::onHover(QPointF position)
{
  if (m_tool == Tool::measure) {
    // The whole hover state of the measuring tool is replaced at each move. Without a snapped
    // point the plan points go too, while the cursor and the loupe points stay.
    SnapCollect found = snapCollect(pickScene(), position, m_sliceAxis);
    m_measure.hover = found.point;
    m_measure.cursor = position;
    m_measure.loupePoints = std::move(found.loupePoints);
    m_measure.planPoints = std::move(found.planPoints);
    if (!found.point)
      m_measure.planPoints.clear();
    refreshOverlay();
    return;
  }
  // Cleans up once after the measuring tool is left. Later moves find nothing to clear and do not
  // ask for another repaint.
  if (m_measure.hover || m_measure.cursor) {
    m_measure.hover.reset();
    m_measure.cursor.reset();
    m_measure.loupePoints.clear();
    refreshOverlay();
  }
}

std::optional<QPointF> ViewerScreen::projectScreen(const Vec3& p) const
{
  const PickScene scene = pickScene();
  // No view means no projection, so the answer is empty; refreshing or drawing code has to cope
  // with that.
  if (!scene.camera)
    return std::nullopt;
  return projectPoint(scene.viewProjection(), p, scene.size, true)->screen;
}

std::optional<QPointF> ViewerScreen::screenToWorld(QPointF position, double z) const
{
  const PickScene scene = pickScene();
  if (!scene.camera)
    return std::nullopt;
  return screenToWorldXY(scene.viewProjection(), scene.size, position, z);
}

OverlayPainter ViewerScreen::overlayPainter() const
{
  // Copies the state into a separate object for one paint, so the painter does not reach back into
  // the screen. What each tool shows is decided here, mostly by leaving the other tools' fields at
  // their defaults.
  OverlayPainter o;
  if (m_view)
    o.camera = m_view->camera;
  o.measures = m_measure.measures;
  o.pending = m_measure.pending;
  o.hover = m_measure.hover;
  o.cursor = m_measure.cursor;
  o.loupePoints = m_measure.loupePoints;
  o.planPoints = m_measure.planPoints;
  o.tool = m_tool;
  o.planAtLeft = m_walking || m_replayActive;
  o.kind = m_measure.kind;
  o.feet = m_measure.feet;
  if (m_tool == Tool::crop || m_tool == Tool::recaler)
    o.lasso = m_cropPolygon;
  if (m_tool == Tool::erase && m_lastBrush) {
    o.eraseCentre = m_lastBrush;
    o.eraseRadius = m_brushRadius;
  }
  if (m_cloudData) {
    o.cloudMin = {m_cloudData->min[0], m_cloudData->min[1], m_cloudData->min[2]};
    o.cloudMax = {m_cloudData->max[0], m_cloudData->max[1], m_cloudData->max[2]};
  }
  o.levelPoints.assign(m_levelPoints.begin(), m_levelPoints.end());
  // The record's bounds serve as the extent until a computed one exists. setCloud() drops the
  // computed one, so a new cloud starts from its own bounds again.
  o.extentMin = o.cloudMin;
  o.extentMax = o.cloudMax;
  if (m_extent) {
    o.extentMin = m_extent->min;
    o.extentMax = m_extent->max;
  }
  o.axis = m_sliceAxis;
  o.showPlanes = m_tool == Tool::slice && m_showPlanes;
  o.sliceNormal = sliceNormalNow();
  // The angle is kept in degrees and drawn in radians: 90 becomes about 1.571.
  o.planeAngle = m_footprintAngle * std::numbers::pi / 180;
  o.sliceCenter = m_sliceCenter;
  o.sliceHalf = m_sliceHalf;
  if (m_grab)
    o.sliceDrag = m_grab->kind;
  if (m_tool == Tool::recaler) {
    o.recalerOutline = m_recalPoly;
    o.recalerPoints = m_recalPreview;
    if (m_recalPreview)
      o.recalerMatrix = recalerMatrix();
    if (recalSelected()) {
      o.recalerCentre = recalerHandleCentre();
      o.recalerRot = recalerHandleRot();
      const Vec3d q = recalerPivotWorld();
      // Draws the ring as 49 points at steps of 7.5 degrees in the horizontal plane of the pivot.
      // The last one, at 360 degrees, repeats the first and closes the line. Points that cannot be
      // projected are left out.
      for (int k = 0; k <= 48; ++k) {
        const double a = 2 * std::numbers::pi * k / 48;
        if (const auto p = projectScreen({q[0] + m_recalRadius * std::cos(a), q[1] + m_recalRadius * std::sin(a), q[2]}))
          o.recalerRing.push_back(*p);
      }
      o.movLabel = movLabel();
    }
    if (m_recalGrab)
      o.recalerDrag = m_recalGrab->kind;
  }
  return o;
}

void ViewerScreen::refreshOverlay()
{
  if (m_view)
    m_view->update();
}

// --- the view ------------------------------------------------------------------------------

CloudViewConfig ViewerScreen::viewConfig()
{
  // Describes the entire state of the view afresh each time, so a setter need not know which part
  // of the view its change touches. A new display option has to be copied here to take effect.
  CloudViewConfig c;
  c.data = m_cloudData;
  // The operator's own trace hides first while replaying.
  c.mask = m_replayActive && m_traceMask ? m_traceMask : m_houseMode ? m_houseMask : PointMask(m_mask);
  // The photo reaches the view only while the replay runs with its texture option on, so a texture
  // that arrives late from a worker stays undrawn.
  c.photo = m_replayActive && m_replayTexture ? m_replayGpuPhoto : nullptr;
  c.showMain = m_mainVisible;
  // A layer is drawn only if it is switched on and its points have been loaded.
  for (const ViewerLayer& layer : m_layers)
    if (layer.visible && layer.points)
      c.extras.push_back({layer.points, layer.color});
  c.colorMode = m_colorMode;
  c.xrayGain = m_xrayGain;
  c.pointScale = m_pointScale;
  c.splatCull = m_splatCull;
  c.surfaces = m_surfaces;
  c.edl = m_edl;
  c.useGpu = m_useGpu;
  c.panels = m_showPanels ? m_panels : PanelList{};
  c.interactiveBudget = 90'000;
  // While erasing, the camera does not follow the mouse, so that a drag can paint strokes.
  c.navigation = m_tool != Tool::erase;
  c.controller = &m_controller;
  // The callbacks below are kept by the view and may outlive a given configuration. They hold a
  // guarded pointer, which reads as null once the screen is destroyed.
  QPointer<ViewerScreen> self(this);
  c.onGpuFailed = [self] {
    if (self)
      self->onGpuFailed();
  };
  c.onScreen = [self](QPointF p) {
    if (self)
      self->onScreen(p);
  };
  c.onHover = [self](QPointF p) {
    if (self)
      self->onHover(p);
  };
  c.overlay = [self](QPainter& painter, QSize size) {
    if (!self)
      return;
    self->overlayPainter().paint(painter, size);
    self->paintMiniMap(painter, size);
  };
  c.pickWorld = [self](QPointF p) -> std::optional<OrbitCamera::Vec3> {
    return self ? self->pickWorld(p) : std::nullopt;
  };
  // The re-register handles first, then the slice planes.
  c.onGrabStart = [self](QPointF p) { return self && (self->recalerGrabStart(p) || self->sliceGrabStart(p)); };
  c.onGrabMove = [self](QPointF p) {
    if (self && self->m_recalGrab)
      self->recalerGrabMove(p);
    else if (self)
      self->sliceGrabMove(p);
  };
  c.onGrabEnd = [self] {
    if (self && self->m_recalGrab)
      self->recalerGrabEnd();
    else if (self)
      self->sliceGrabEnd();
  };
  return c;
}

void ViewerScreen::rebuild()
{
  // The common last step of nearly every change: the view gets the new configuration first, then
  // the panels follow. It is cheap to call twice in a row, as some methods here do.
  if (m_view)
    m_view->configure(viewConfig());
  refresh();
}

void ViewerScreen::buildControls()
{
  // The view comes first and the layout second, because the house controls below are built into
  // widgets that the layout's build() has created.
  m_view = new CloudView(viewConfig(), this);
  m_view->setObjectName(QStringLiteral("cloudView"));
  m_layout = std::make_unique<ViewerLayout>(*this);
  m_layout->build();
  m_houseControls = std::make_unique<HouseControls>(*this, m_layout->houseButtons(), m_layout->houseBarHost());
}

void ViewerScreen::refresh()
{
  // Calls made before buildControls() has finished end here, for example from a setter used early
  // in construction.
  if (!m_view || !m_layout)
    return;
  // Kept at no less than 1 by 1, since the size is used for projections and for placing outlines.
  m_viewSize = QSizeF(std::max(width(), 1), std::max(height(), 1));
  if (m_houseControls)
    m_houseControls->refresh();
  m_layout->refresh();
  refreshReplayPanel();
  placeReplayPhotoPanel();
}

void ViewerScreen::resizeEvent(QResizeEvent*)
{
  if (!m_view || !m_layout)
    return;
  // The view and the replay panels are placed by hand, not by a Qt layout, so each change of size
  // has to set their geometry again.
  m_view->setGeometry(rect());
  m_viewSize = QSizeF(std::max(width(), 1), std::max(height(), 1));
  // Compactness and the chip's width follow the window at each layout.
  m_layout->refresh();
  placeReplayPanel();
  placeReplayPhotoPanel();
}

// --- panels, stations, house view, walk ------------------------------------------------

const std::vector<StationsRow>& ViewerScreen::stations()
{
  // Read from disk once per screen and kept, even if the result is empty. Stations written later
  // are not noticed until the cloud is opened again.
  if (!m_stationsCache)
    m_stationsCache = readStations(m_path);
  return *m_stationsCache;
}

bool ViewerScreen::replayAvailable()
{
  // Decided once, at the first build.
  if (!m_replayAvailable)
    m_replayAvailable = replayFile().has_value() && stations().empty();
  return *m_replayAvailable;
}

void ViewerScreen::leaveHouseView()
{
  m_houseMode.reset();
  m_houseMask.reset();
  rebuild();
}

void ViewerScreen::setHouseView(const QString& mode)
{
  // The house view needs points and an orbiting camera, so it is refused on an empty cloud and
  // during a walk or a replay.
  if (!m_view || !m_cloudData || m_cloudData->count <= 0 || m_walking || m_replayActive)
    return;
  // The cut is computed at the first use and kept, with the user's nudges, until setCloud() drops
  // it for another record.
  if (!m_roofCut)
    computeRoofCut();
  const double floor = houseFloor();
  // Frames the view up to the cut, but not above the cloud. With a cut at 2.4 and a highest point
  // at 5.1 the top is 2.4; a cut that is not finite means the cloud's own top.
  const double top = std::isfinite(*m_roofCut) ? std::min(*m_roofCut, m_cloudData->max[2]) : m_cloudData->max[2];
  // Set before applyHouseMask(), whose rebuild() shows the house mask only while a mode is set.
  m_houseMode = mode;
  applyHouseMask();
  frameHouseView(m_view->camera, *m_cloudData, mode, floor, top);
  m_controller.redraw();
}

void ViewerScreen::computeRoofCut()
{
  if (!m_cloudData)
    return;
  // The namespace is needed: inside this method the bare name would find the member function and
  // not the free one that does the work.
  const RoofCut found = app::computeRoofCut(*m_cloudData);
  m_roofCut = found.cut;
  // A floor height is stored only if one was found. houseFloor() falls back on the lowest point of
  // the cloud as long as none is known.
  if (found.floorZ)
    m_floorZ = found.floorZ;
}

double ViewerScreen::houseFloor() const
{
  return m_floorZ ? *m_floorZ : m_cloudData ? m_cloudData->min[2] : 0;
}

void ViewerScreen::nudgeRoofCut(double dz)
{
  if (!m_cloudData)
    return;
  m_roofCut = nudgedRoofCut(m_roofCut, houseFloor(), m_cloudData->max[2], dz);
  applyHouseMask();
}

void ViewerScreen::applyHouseMask()
{
  // Without a cut there is no mask, and the whole cloud is drawn.
  m_houseMask = m_cloudData && m_roofCut ? houseMaskFor(*m_cloudData, *m_roofCut) : PointMask{};
  rebuild();
  m_controller.redraw();
}

void ViewerScreen::setHouseMode(std::optional<QString> mode, PointMask mask)
{
  m_houseMode = std::move(mode);
  // A mask without a mode would be meaningless, so it is dropped when the mode is empty, whatever
  // the caller passed.
  m_houseMask = m_houseMode ? std::move(mask) : PointMask{};
  rebuild();
}

void ViewerScreen::setWalking(bool on)
{
  m_walking = on;
  rebuild();
}

void ViewerScreen::setBusy(bool busy)
{
  m_busy = busy;
  rebuild();
}

void ViewerScreen::closeHandle(int64_t handle)
{
  // Zero and negative handles stand for no cloud and are ignored. The handle is closed at once
  // here, so it must not remain in the shared record's lists, or release() would close it again.
  if (handle > 0 && m_engine.closeCloud)
    m_engine.closeCloud(handle);
}

void ViewerScreen::forgetHandle(int64_t handle)
{
  // The last occurrence: the undo stack's order.
  auto& list = m_owned->earlier;
  // The search runs backwards, and next(it).base() turns the reverse iterator into a forward one
  // to the same element. Forgetting 4 in {4, 7, 4} leaves {4, 7}.
  const auto it = std::find(list.rbegin(), list.rend(), handle);
  if (it != list.rend())
    list.erase(std::next(it).base());
}

void ViewerScreen::ownLayer(int64_t handle, bool owned)
{
  // Only records who closes the layer's cloud at the end. Giving up ownership removes each entry
  // with that handle and closes nothing, so the caller has to deal with the handle from then on.
  auto& list = m_owned->layers;
  if (owned)
    list.push_back(handle);
  else
    list.erase(std::remove(list.begin(), list.end(), handle), list.end());
}

bool ViewerScreen::reload(int64_t handle, bool keepAliveTool, bool moves)
{
  // Takes over the handle in every case: it becomes the shown cloud, or it is closed here. After a
  // false result the caller must not use it again.
  if (m_left) {
    // Nothing owns it any more.
    closeHandle(handle);
    return false;
  }
  CloudData data = m_engine.fillCloud ? m_engine.fillCloud(handle, shownCap()) : CloudData{};
  // An edit that leaves no point is refused before any state has changed: the previous cloud, its
  // undo stacks and its mask stay as they were.
  if (data.count <= 0) {
    closeHandle(handle);
    SnackBar::show(this, l10n::tr(QStringLiteral("sel_empty")));
    m_busy = false;
    rebuild();
    return false;
  }
  // The old handle, its edited state and its trajectory move are pushed together, and undoEdit()
  // takes them back together. The handle also joins the owned clouds, so leaving the screen closes
  // it even if it is never restored.
  m_undoStack.push_back(m_handle);
  m_editedStack.push_back(m_dirty);
  m_moveStack.push_back(m_trajectoryMove);
  m_owned->earlier.push_back(m_handle);
  if (moves)
    m_movedClouds.insert(handle);
  // Both copies of the current handle change together. A background fill still running for the old
  // handle sees the difference and throws its result away.
  m_handle = handle;
  m_owned->handle = handle;
  setCloud(std::make_shared<const CloudData>(std::move(data)));
  m_engineCount = m_engine.cloudCount ? m_engine.cloudCount(handle) : m_cloudData->count;
  // The surfaces and the walk's walls belonged to the old cloud.
  m_panels.reset();
  m_wallSegs.reset();
  m_showPanels = false;
  if (m_view)
    m_view->camera.canMove = nullptr;
  // The new cloud may reach further or less far than the old one, so the range is measured again
  // before the slab is centred in it. For a range from -1 to 3 the centre becomes 1.
  recomputeDirRange();
  m_sliceCenter = (vMin() + vMax()) / 2;
  // The slice survives only if the caller asked for it. Otherwise the tool may stay selected, but
  // the new cloud is shown without a mask.
  if (m_tool == Tool::slice && keepAliveTool) {
    m_mask = std::const_pointer_cast<std::vector<uint8_t>>(computeSliceMask());
  } else if (m_tool == Tool::erase) {
    setMask(std::vector<uint8_t>(size_t(m_cloudData->count), 1));
    m_eraseVp.reset();
  } else {
    m_mask.reset();
  }
  m_busy = false;
  rebuild();
  return true;
}

void ViewerScreen::undoEdit()
{
  // Nothing happens while something else is running, so two quick undos cannot take two clouds off
  // the stack before the first one is shown.
  if (m_undoStack.empty() || m_busy)
    return;
  const int64_t previous = m_undoStack.back();
  m_undoStack.pop_back();
  // The cloud as opened equals its file; a stack filled from outside (tests)
  // has no states beside it.
  bool wasEdited = !m_undoStack.empty();
  // With edits A to B to C the stacks hold [A, B] and [false, true]. The first undo finds an undo
  // stack that still holds A and the flag true, so B counts as edited. The second leaves the stack
  // empty, so A counts as unedited and closes without a question.
  if (m_editedStack.size() > m_undoStack.size()) {
    wasEdited = m_editedStack.back() && wasEdited;
    m_editedStack.resize(m_undoStack.size());
  }
  // The walk's move goes back with the cloud, so that a replay started afterwards lies on the
  // restored points and not on the undone ones.
  if (!m_moveStack.empty()) {
    m_trajectoryMove = m_moveStack.back();
    m_moveStack.pop_back();
  }
  m_busy = true;
  rebuild();
  // Filling takes time on the interface thread, so the busy state gets a turn of the event loop to
  // appear first.
  QTimer::singleShot(0, this, [this, previous, wasEdited] {
    // Left meanwhile: the handle is still listed as owned and was closed with the rest.
    if (m_left)
      return;
    CloudData data = m_engine.fillCloud ? m_engine.fillCloud(previous, shownCap()) : CloudData{};
    if (m_left)
      return;
    // The restored handle leaves the list of earlier clouds, as it is the current one again. The
    // undone cloud is closed next, while m_handle still names it; swapping these lines with the
    // assignment below would close the restored cloud.
    forgetHandle(previous);
    closeHandle(m_handle);
    m_movedClouds.erase(m_handle);
    m_handle = previous;
    m_owned->handle = previous;
    m_dirty = wasEdited;
    m_engineCount = m_engine.cloudCount ? m_engine.cloudCount(previous) : data.count;
    setCloud(std::make_shared<const CloudData>(std::move(data)));
    m_panels.reset();
    m_wallSegs.reset();
    m_showPanels = false;
    if (m_tool == Tool::erase) {
      setMask(std::vector<uint8_t>(size_t(m_cloudData->count), 1));
    } else if (m_tool == Tool::slice) {
      recomputeDirRange();
      m_mask = std::const_pointer_cast<std::vector<uint8_t>>(computeSliceMask());
    } else {
      m_mask.reset();
    }
    m_busy = false;
    rebuild();
    m_controller.redraw();
  });
}

void ViewerScreen::setMask(std::vector<uint8_t> mask)
{
  // Puts the mask in a new vector instead of writing into the old one, which the view may still
  // share from its last configuration.
  m_mask = std::make_shared<std::vector<uint8_t>>(std::move(mask));
}

GcpPanel* ViewerScreen::gcpPanel()
{
  // The panel is created hidden at the first request and then reused. It reaches the screen only
  // through the functions of its host, set up below.
  if (m_gcpPanel)
    return m_gcpPanel;
  QPointer<ViewerScreen> self(this);
  GcpPanelHost host;
  // These plain captures of the screen rely on the panel being its child, deleted along with it at
  // the latest. Callbacks that may run after a wait use the guarded pointer.
  host.handle = [this] { return m_handle; };
  host.cloudPath = [this] { return m_path; };
  // The reports name the coordinate system chosen in the application.
  host.epsg = [self] {
    if (self && self->m_hooks.currentEpsg)
      return self->m_hooks.currentEpsg();
    return std::optional<int>();
  };
  host.busy = [this] { return m_busy; };
  host.setBusy = [self](bool busy) {
    if (self && !self->m_left)
      self->setBusy(busy);
  };
  // The done step runs after the new cloud is in place, so it sees the new handle. It is not
  // called if the screen is gone or was left.
  host.reload = [self](int64_t handle, std::function<void()> done) {
    if (!self || self->m_left)
      return;
    // A fit moves the whole cloud.
    self->reloadCloud(handle, true);
    done();
  };
  host.markEdited = [self] {
    if (self)
      self->setDirty(true);
  };
  host.contentsChanged = [self] {
    if (self && !self->m_left && self->m_layout)
      self->m_layout->place();
  };
  host.cloudMoved = [self](const std::array<double, 12>& m) {
    if (!self)
      return;
    // After the moves before it.
    std::array<double, 12> all = m;
    // The moves are 3 by 4 matrices stored by rows, and the product applies the earlier move
    // first. If the earlier one shifts x by 1 and m turns 90 degrees about z, entry 7 becomes 1 *
    // 1 = 1 and entry 3 becomes 0: the origin goes to (1, 0, 0) and on to (0, 1, 0).
    if (const auto& before = self->m_trajectoryMove)
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
          all[4 * r + c] = m[4 * r] * (*before)[c] + m[4 * r + 1] * (*before)[4 + c] +
                           m[4 * r + 2] * (*before)[8 + c] + (c == 3 ? m[4 * r + 3] : 0.0);
    self->m_trajectoryMove = all;
  };
  host.placeTrajectory = [self](std::vector<TumPose> poses) {
    return self ? self->placeTrajectory(std::move(poses)) : poses;
  };
  host.openFile = m_hooks.openFile;
  m_gcpPanel = new GcpPanel(std::move(host), this);
  m_gcpPanel->hide();
  return m_gcpPanel;
}

void ViewerScreen::dropPanels()
{
  // The wall segments are derived from the panels in fetchPanels(), so the two are dropped
  // together.
  m_panels.reset();
  m_wallSegs.reset();
  m_showPanels = false;
  rebuild();
}

void ViewerScreen::togglePanels()
{
  // Hiding keeps the detected panels, so showing them again skips the detection. They are lost
  // when another cloud is loaded.
  if (m_showPanels) {
    m_showPanels = false;
    rebuild();
    return;
  }
  auto show = [this] {
    m_showPanels = true;
    rebuild();
    attachCollision();
  };
  if (m_panels) {
    show();
    return;
  }
  m_busy = true;
  rebuild();
  QPointer<ViewerScreen> self(this);
  // Queued so that the busy cover shows first; on the interface thread,
  // where the engine binding lives.
  QTimer::singleShot(0, this, [self, show] {
    if (!self || self->m_left)
      return;
    // The screen is tested before and after the detection, as the user may leave around it. The
    // busy state ends on both the failed and the successful path.
    const bool fetched = self->fetchPanels();
    if (!self || self->m_left)
      return;
    self->m_busy = false;
    if (!fetched) {
      self->rebuild();
      SnackBar::show(self, l10n::tr(QStringLiteral("plan_failed")));
      return;
    }
    show();
  });
}

bool ViewerScreen::fetchPanels()
{
  std::optional<QString> text;
  if (m_engine.surfacePanels)
    text = m_engine.surfacePanels(m_handle, referenceHandle());
  // A text that is not JSON is a failed detection too.
  std::optional<std::vector<float>> values = text ? parsePanels(*text) : std::nullopt;
  // On failure the panels and wall segments are left untouched, and togglePanels() tells the user.
  if (!values)
    return false;
  m_panels = std::make_shared<const std::vector<float>>(std::move(*values));
  buildWallSegs();
  return true;
}

void ViewerScreen::showEvent(QShowEvent* event)
{
  Screen::showEvent(event);
  // A window may be shown several times before the queued step runs, so afterFirstFrame() tests
  // the flag again and sets it.
  if (!m_framed)
    QTimer::singleShot(0, this, &ViewerScreen::afterFirstFrame);
}

// --- automation -----------------------------------------------------------------------------

void ViewerScreen::afterFirstFrame()
{
  if (m_framed)
    return;
  m_framed = true;
  const QString what = envText("QUARLIS_AUTOTOOL");
  if (!what.isEmpty())
    runAutomation(what);
}

// The demonstration's move of the selection, and the line that reports it.
void ViewerScreen::moveRecalerDemo()
{
  // The turn is given in degrees and passed in radians: 8 degrees are about 0.1396.
  setRecalMove(0.8, 0.4, 0, 8 * std::numbers::pi / 180);
  // The C locale always writes a decimal point. A comma from the user's locale could not be told
  // from the commas that separate the coordinates.
  const auto num = [](double v) { return QLocale::c().toString(v, 'f', 3); };
  const auto screen = [&](std::optional<QPointF> p) {
    return p ? num(p->x()) + ',' + num(p->y()) : QStringLiteral("none");
  };
  QString line = QStringLiteral("[RECALERDEMO] selection=");
  if (recalSelected()) {
    const Vec3d q = *m_recalPivot;
    line += QString::number(m_recalCount) + QStringLiteral(" pivot=") + num(q[0]) + ',' + num(q[1]) + ',' +
            num(q[2]);
  } else {
    line += QStringLiteral("none pivot=none");
  }
  // The preview is a flat list with three numbers per point, so 300 values are reported as 100
  // points.
  line += QStringLiteral(" apercu=") + QString::number(m_recalPreview ? m_recalPreview->size() / 3 : 0) +
          QStringLiteral(" poignee=") + screen(recalSelected() ? recalerHandleCentre() : std::nullopt) +
          QStringLiteral(" rotation=") + screen(recalSelected() ? recalerHandleRot() : std::nullopt) +
          QStringLiteral(" deplacement=0.8,0.4 angle=8");
  std::printf("%s\n", line.toUtf8().constData());
  // The output may be a pipe, where lines can wait in a buffer; flushing hands this one over at
  // once.
  std::fflush(stdout);
}

// The building model of the cloud's plan, as the plan file holds it.
void ViewerScreen::openMaquetteDemo()
{
  const QString plan = planFilePath();
  QFile file(plan);
  if (!file.open(QIODevice::ReadOnly)) {
    std::printf("maquettedemo: plan introuvable %s\n", plan.toUtf8().constData());
    std::fflush(stdout);
    return;
  }
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
  // Two shapes of file are accepted: an object with a "levels" array, or a single level as the
  // object itself, which becomes a list of one. A file that holds no object gives an empty list.
  QJsonArray levels;
  if (doc.isObject() && doc.object().contains(QStringLiteral("levels")))
    levels = doc.object().value(QStringLiteral("levels")).toArray();
  else if (doc.isObject())
    levels.append(doc.object());
  if (m_hooks.openMaquette)
    m_hooks.openMaquette(levels, m_cloudData, m_name);
}

void ViewerScreen::runAutomation(const QString& what)
{
  // Precise: a coarse timer may fire 5 % early.
  auto later = [this](int ms, std::function<void()> step) {
    // The screen is the timer's context, so steps still waiting are dropped when it is destroyed.
    // Being left is another matter, and some steps test for it themselves.
    QTimer::singleShot(ms, Qt::PreciseTimer, this, std::move(step));
  };
  // Read when the automation is scheduled.
  const QString speedText = envText("QUARLIS_REPLAY_SPEED");
  auto speed = [speedText](double fallback) {
    bool ok = false;
    // Missing, unreadable, zero, negative and infinite values give the fallback: "4" is used as it
    // is, while "-1" or "inf" yields the number the caller passed.
    const double v = speedText.toDouble(&ok);
    // "inf" reads as a number but would make the frame count endless.
    return ok && std::isfinite(v) && v > 0 ? v : fallback;
  };
  const double zmin = m_cloudData->min[2], zmax = m_cloudData->max[2];
  if (what == QLatin1String("slice")) {
    setTool(Tool::slice);
  } else if (what == QLatin1String("slicedemo")) {
    later(1500, [this, zmin, zmax] {
      setTool(Tool::slice);
      // After the switch, which resets the slab.
      QTimer::singleShot(0, this, [this, zmin, zmax] {
        // The slab takes 6 percent of the height on either side of the middle. For a cloud from 0
        // to 3 the centre is 1.5 and the half thickness 0.18, so it runs from 1.32 to 1.68.
        updateSlice([&] {
          m_sliceCenter = (zmin + zmax) / 2;
          m_sliceHalf = 0.06 * (zmax - zmin);
        });
      });
    });
  } else if (what == QLatin1String("cropdemo")) {
    later(2200, [this] {
      setTool(Tool::crop);
      QTimer::singleShot(0, this, [this] {
        const double w = m_viewSize.width(), h = m_viewSize.height();
        // The outline covers the left half of the view, in screen coordinates, and is set after
        // the tool switch because the switch clears it.
        m_cropPolygon = {{0, 0}, {w / 2, 0}, {w / 2, h}, {0, h}};
        applyCrop();
      });
    });
  } else if (what == QLatin1String("recalerdemo")) {
    // The steps are nested because each needs the one before it: the view from above, then the
    // tool, then the outline, then the selection, and the move last.
    later(2500, [this, later] {
      m_controller.preset(QStringLiteral("top"));
      later(900, [this, later] {
        setTool(Tool::recaler);
        QTimer::singleShot(0, this, [this, later] {
          const double w = m_viewSize.width(), h = m_viewSize.height();
          // Corners as fractions of the view's size, so the outline covers the same part of the
          // picture in a window of another size.
          m_cropPolygon = {{0.36 * w, 0.30 * h}, {0.64 * w, 0.30 * h}, {0.64 * w, 0.62 * h}, {0.36 * w, 0.62 * h}};
          later(400, [this, later] {
            if (m_hooks.recalerSelect)
              m_hooks.recalerSelect();
            else
              recalerSelect();
            later(400, [this] { moveRecalerDemo(); });
          });
        });
      });
    });
  } else if (what == QLatin1String("reliefdemo")) {
    later(2500, [this] {
      if (m_left)
        return;
      if (m_hooks.exportGroundRelief)
        m_hooks.exportGroundRelief();
      else
        exportGroundRelief();
    });
  } else if (what == QLatin1String("maquettedemo")) {
    later(2500, [this] {
      if (!m_left)
        openMaquetteDemo();
    });
  } else if (what == QLatin1String("replay") || what == QLatin1String("replayvideo")) {
    const bool video = what == QLatin1String("replayvideo");
    later(6000, [this, video, speed] {
      if (m_left)
        return;
      if (!m_cloudData->colors.empty())
        setColorMode(ColorMode::file);
      // Without a usable speed in the environment, a video runs at 8 times and a plain replay at 2
      // times the walked pace.
      m_replaySpeed = speed(video ? 8.0 : 2.0);
      if (video) {
        startReplayVideo(true, m_replaySpeed);
      } else {
        m_replayTrace = true;
        startReplay();
      }
    });
  }
}

// --- walk replay ------------------------------------------------------------------------------

namespace {

// The camera's yaw that looks along heading `h`.
double yawAlong(const PathReplay::Heading& h) { return std::atan2(-h[0], -h[1]); }

}  // namespace

void ViewerScreen::replayChoice()
{
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("replayChoiceDialog"));
  // The dialog deletes itself when closed, so no pointer to it is kept. The handlers below use the
  // dialog as context and a guarded pointer for the screen.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(true);
  dialog->setWindowTitle(l10n::tr(QStringLiteral("tool_replay")));
  auto* column = new QVBoxLayout(dialog);
  auto* title = new QLabel(l10n::tr(QStringLiteral("tool_replay")), dialog);
  title->setProperty("role", "title");
  column->addWidget(title);
  auto* play = new QPushButton(materialIcon(QStringLiteral("play_arrow"), Qt::white),
                               l10n::tr(QStringLiteral("replay_choice_play")), dialog);
  play->setObjectName(QStringLiteral("replayChoicePlay"));
  play->setProperty("role", "filled");
  auto* video = new QPushButton(materialIcon(QStringLiteral("movie")), l10n::tr(QStringLiteral("replay_choice_video")),
                                dialog);
  video->setObjectName(QStringLiteral("replayChoiceVideo"));
  video->setEnabled(!m_videoExporting);
  auto* hint = new QLabel(l10n::tr(QStringLiteral("replay_choice_video_hint")), dialog);
  hint->setProperty("role", "muted");
  hint->setWordWrap(true);
  // A font sized in pixels reports a point size of -1. Scaling that would give an invalid size, so
  // the hint then keeps its font.
  if (QFont small = hint->font(); small.pointSizeF() > 0) {
    small.setPointSizeF(small.pointSizeF() * 0.85);
    hint->setFont(small);
  }
  column->addWidget(play);
  column->addWidget(video);
  column->addWidget(hint);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  auto* cancel = new QPushButton(l10n::tr(QStringLiteral("cancel")), dialog);
  cancel->setObjectName(QStringLiteral("replayChoiceCancel"));
  cancel->setProperty("role", "text");
  actions->addWidget(cancel);
  column->addLayout(actions);
  dialog->setMinimumWidth(420);

  QPointer<ViewerScreen> self(this);
  connect(play, &QPushButton::clicked, dialog, [dialog, self] {
    dialog->close();
    if (self && !self->m_left)
      self->startReplay();
  });
  connect(video, &QPushButton::clicked, dialog, [dialog, self] {
    dialog->close();
    if (self && !self->m_left)
      self->startReplayVideo(false, self->m_replaySpeed);
  });
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::close);
  dialog->open();
}

std::vector<TumPose> ViewerScreen::placeTrajectory(std::vector<TumPose> poses) const
{
  // Applies the accumulated move of the cloud to a copy of the poses, and returns them unchanged
  // if the cloud has not been moved.
  if (m_trajectoryMove)
    movePoses(poses, *m_trajectoryMove);
  return poses;
}

void ViewerScreen::startReplay()
{
  if (!m_view || m_left)
    return;
  const std::optional<QString> file = replayFile();
  if (!file || !m_cloudData || m_cloudData->count <= 0)
    return;
  QPointer<ViewerScreen> self(this);
  const QString path = *file;
  // Reading and parsing happen in the worker. The move is captured by value, so a later edit on
  // the interface thread cannot change it halfway.
  runWorker(
      this,
      [path, move = m_trajectoryMove]() -> std::optional<PathReplay> {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
          throw std::runtime_error("trajectory unreadable");
        // The cloud moved since its file was written: its walk moves with it.
        std::vector<TumPose> poses = parseTumTrajectory(QString::fromUtf8(f.readAll()));
        if (move)
          movePoses(poses, *move);
        return PathReplay::fromPoses(std::move(poses));
      },
      [self](WorkerResult<std::optional<PathReplay>> result) {
        // An unreadable file ends the attempt without a word.
        if (!self || self->m_left || !result.value)
          return;
        // The file was read, but no path could be made from its poses. Only this case is worth a
        // message to the user.
        if (!*result.value) {
          SnackBar::show(self, l10n::tr(QStringLiteral("replay_none")));
          return;
        }
        self->beginReplay(std::move(**result.value));
      });
}

void ViewerScreen::beginReplay(PathReplay model)
{
  if (!m_view || m_left)
    return;
  // The replay puts the camera in walk mode itself, so a walk by hand is ended first and leaves
  // through its own path.
  if (m_walking)
    toggleWalk();
  // The whole cloud is seen again.
  if (m_houseMode)
    leaveHouseView();

  m_replay = std::move(model);
  m_replayTime = 0;
  m_replayYawOffset = m_replayPitchOffset = 0;
  const PathReplay::Heading h = m_replay->capA(0);
  m_replayHeading = h;

  OrbitCamera& camera = m_view->camera;
  camera.enterWalk(m_replay->oeilA(h, 0));
  // No wall stops the operator's own path.
  camera.canMove = nullptr;
  camera.fov = std::numbers::pi / 2;
  camera.near = 0.1;
  // Yaw 0 looks along negative y: the heading (0, -1) gives atan2(0, 1) = 0, and (-1, 0) gives a
  // quarter turn.
  camera.yaw = yawAlong(h);
  camera.pitch = 0.3;
  // applyReplayCamera() takes any difference between the camera and these two values for a drag by
  // the user. They must match the camera here, or the first frame would start with an offset.
  m_replayLastYaw = camera.yaw;
  m_replayLastPitch = camera.pitch;

  if (!m_replayKeys) {
    m_replayKeys = new KeyTap([this](QKeyEvent* event) { return onReplayKey(event); }, this);
  }
  // A replay started over a running one replaces its timer; two of them would both drive the
  // camera.
  delete m_replayTicker;
  m_replayLastElapsed = 0;
  m_replayStalled = 0;
  m_replayTicker = new QTimer(this);
  m_replayTicker->setTimerType(Qt::PreciseTimer);
  // The interval follows the screen's refresh rate, with 60 Hz if it is unknown: 60 gives 17 ms
  // and 144 gives 7 ms. It is rounded to whole milliseconds and is at least 1.
  const double hz = screen() && screen()->refreshRate() > 1 ? screen()->refreshRate() : 60;
  m_replayTicker->setInterval(std::max(1, int(std::lround(1000 / hz))));
  // The tick gets the time since the start in microseconds from a clock, so late or lost timer
  // events do not slow the replay's notion of time.
  connect(m_replayTicker, &QTimer::timeout, this, [this] { replayTick(m_replayClock.nsecsElapsed() / 1000); });
  m_replayClock.start();
  m_replayTicker->start();

  m_replayActive = true;
  m_replayPlaying = true;
  rebuild();
  m_controller.redraw();
  SnackBar::show(this, l10n::tr(QStringLiteral("replay_hint")), 6000);
  if (m_replayTrace) {
    const QString line = QStringLiteral("[replay] debut duree=%1 vitesse=%2 panneau=%3\n")
                             .arg(QString::number(m_replay->duree(), 'f', 3), QString::number(m_replaySpeed),
                                  m_replayPanel && m_replayPanel->isVisible() ? QStringLiteral("1") : QStringLiteral("0"));
    std::fputs(line.toUtf8().constData(), stderr);
  }

  // Each start and each stop raises this number. Work begun for an earlier replay compares its own
  // copy and finds itself out of date.
  const int generation = ++m_replayGen;
  QPointer<ViewerScreen> self(this);
  buildMiniPts();
  startTraceMask(generation);

  dropReplayPhotos();
  if (m_hooks.loadReplayPhotos) {
    auto load = m_hooks.loadReplayPhotos;
    const QString path = m_path;
    m_replayPhotosLoading = true;
    runWorker(
        this, [load, path] { return load(path); },
        [self, generation](WorkerResult<std::shared_ptr<ReplayPhotos>> result) {
          // The loading flag is cleared on failure too, but only for the same replay: an old
          // worker must not end the waiting state of a newer one.
          if (self && self->m_replayGen == generation)
            self->m_replayPhotosLoading = false;
          if (!self || self->m_left || self->m_replayGen != generation || !result.value || !*result.value)
            return;
          self->m_replayPhotos = std::move(*result.value);
          // Starts the photo schedule from the beginning, so that the next tick past the start
          // fetches photos at once.
          self->m_replayNextPhoto = 0;
          self->showReplayPhotos();
          self->rebuild();
        });
  }
  loadReplayCalibration();
  refreshReplayPanel();
}

void ViewerScreen::loadReplayCalibration()
{
  // Begins from nothing, so a file missing in this project cannot leave the values of an earlier
  // replay in use.
  m_replayCalib.reset();
  m_replayPoses.reset();
  m_replayTurns.clear();
  try {
    const QString root = ProjectLayout::rootFrom(QFileInfo(m_path).absolutePath());
    QFile calib(root + QStringLiteral("/calibration/calib.json"));
    // A project without a calibration file is a normal case: the calibration stays empty and the
    // texture button stays hidden. A file that exists but cannot be opened goes to the handler
    // below.
    if (calib.exists()) {
      if (!calib.open(QIODevice::ReadOnly))
        throw std::runtime_error("calib.json illisible");
      m_replayCalib = PhotoCalib::fromJson(calib.readAll());
    }
    if (const std::optional<QString> file = replayFile()) {
      QFile f(*file);
      if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("trajectoire illisible");
      m_replayPoses = LidarPose::parse(QString::fromUtf8(f.readAll()));
      // The photos are laid where the cloud lies now, like the walk.
      if (m_trajectoryMove)
        moveLidarPoses(*m_replayPoses, *m_trajectoryMove);
    }
  } catch (const std::exception&) {
    // The replay goes on without laying photos on the points.
    m_replayCalib.reset();
    m_replayPoses.reset();
    m_replayTurns.clear();
  }
}

void ViewerScreen::dropReplayPhotos()
{
  m_replayPhotos.reset();
  m_replayShownPhotos.clear();
  m_replayGpuPhoto.reset();
  // Deleting the panel deletes the row inside it, so the row's pointer is only cleared and must
  // not be deleted again.
  delete m_replayPhotoPanel;
  m_replayPhotoPanel = nullptr;
  m_replayPhotoRow = nullptr;
}

void ViewerScreen::showReplayPhotos()
{
  delete m_replayPhotoPanel;
  m_replayPhotoRow = new ReplayPhotoRow(m_replayPhotos->cameras());
  // The glass frame takes over the row through its layout, and with it the duty to delete it.
  m_replayPhotoPanel = glass(m_replayPhotoRow, this);
  m_replayPhotoPanel->setObjectName(QStringLiteral("replayPhotoPanel"));
  m_replayPhotoPanel->layout()->setContentsMargins(4, 4, 4, 4);
  m_replayPhotoPanel->show();
  placeReplayPhotoPanel();
}

ReplayPhotoCell* ViewerScreen::replayPhotoCell(const QString& camera) const
{
  return m_replayPhotoRow ? m_replayPhotoRow->cell(camera) : nullptr;
}

void ViewerScreen::placeReplayPhotoPanel()
{
  if (!m_replayPhotoPanel)
    return;
  m_replayPhotoPanel->setVisible(m_replayActive && m_replayPhotos);
  // Photos can change the row's size, so the panel settles its size before the hint is used. In a
  // window of 1200 by 800, a panel of 240 by 120 has its corner at 944, 446.
  m_replayPhotoPanel->adjustSize();
  const QSize size = m_replayPhotoPanel->sizeHint();
  // Above the mini map, as wide as it.
  m_replayPhotoPanel->setGeometry(width() - 16 - size.width(), height() - 234 - size.height(), size.width(),
                                  size.height());
  m_replayPhotoPanel->raise();
}

void ViewerScreen::replayUpdatePhotos(double position, bool force)
{
  if (!m_replayPhotos || !m_replay)
    return;
  // At most once per quarter second of replay time, either way.
  if (!force && m_replayNextPhoto - 0.5 < position && position < m_replayNextPhoto)
    return;
  m_replayNextPhoto = position + 0.25;
  // Photos are stamped with the recording's own time, while the position counts from the start of
  // the walk.
  const double t = m_replay->t0() + position;
  const std::shared_ptr<ReplayPhotos> photos = m_replayPhotos;
  const QStringList cameras = photos->cameras();
  for (const QString& cam : cameras) {
    const std::optional<ReplayPhotos::Photo> r = photos->photoA(cam, force, t);
    if (!r)
      continue;
    const auto& [entry, bytes] = *r;
    if (m_replayCalib && m_replayCalib->count(cam) && m_replayPoses && !m_replayPoses->empty())
      if (const std::optional<LidarPose> pose = LidarPose::at(*m_replayPoses, entry.time)) {
        // The quarter turn in use is passed along when the new one is worked out, with 0 for a
        // camera seen for the first time. Without calibration or poses the photo is shown
        // unturned.
        const auto current = m_replayTurns.find(cam);
        m_replayTurns[cam] =
            quartsRedressement(m_replayCalib->at(cam), *pose, current == m_replayTurns.end() ? 0 : current->second);
      }
    m_replayShownPhotos[cam] = *r;
    if (ReplayPhotoCell* cell = replayPhotoCell(cam)) {
      const auto q = m_replayTurns.find(cam);
      cell->setPhoto(entry, bytes, q == m_replayTurns.end() ? 0 : q->second);
    }
    // Only the first camera's photo is laid on the points; the others appear in the panel alone.
    if (cam == cameras.front())
      replayBuildTexture(entry, bytes);
  }
  placeReplayPhotoPanel();
}

void ViewerScreen::replayBuildTexture(const ReplayPhotoEntry& entry, const QByteArray& jpeg)
{
  if (!m_replayTexture || !m_replayCalib || !m_replayCalib->count(entry.cam) || !m_replayPoses ||
      m_replayPoses->empty())
    return;
  // Raised per photo, so of several decodings under way only the last one started is used,
  // whatever order they finish in.
  const int generation = ++m_replayTextureGen;
  const bool tall = entry.height >= entry.width;
  QPointer<ViewerScreen> self(this);
  runWorker(
      this,
      [jpeg, tall] {
        QBuffer buffer;
        buffer.setData(jpeg);
        QImageReader reader(&buffer);
        // 2,000 pixels on the longer side, not the camera's full size.
        const QSize full = reader.size();
        // Asking the reader for the smaller size avoids decoding and keeping the full picture. A
        // photo of 4000 by 3000 comes out at 2000 by 1500. If the reader cannot tell the size, the
        // photo is read as it is.
        if (full.width() > 0 && full.height() > 0)
          reader.setScaledSize(tall ? QSize(int(std::lround(2000.0 * full.width() / full.height())), 2000)
                                    : QSize(2000, int(std::lround(2000.0 * full.height() / full.width()))));
        QImage image = reader.read();
        return image.isNull() ? image : image.convertToFormat(QImage::Format_RGBA8888);
      },
      [self, generation, entry](WorkerResult<QImage> result) {
        // Only the latest build of the running replay takes effect.
        if (!self || self->m_left || self->m_replayTextureGen != generation || !self->m_replayActive ||
            !result.value || result.value->isNull() || !self->m_replayCalib || !self->m_replayPoses)
          return;
        // Looked up again on the interface thread, because calibration and poses may have been
        // dropped or reloaded since the worker began.
        const auto calib = self->m_replayCalib->find(entry.cam);
        const std::optional<LidarPose> pose = LidarPose::at(*self->m_replayPoses, entry.time);
        if (calib == self->m_replayCalib->end() || !pose)
          return;
        self->m_replayGpuPhoto = makeGpuPhoto(std::move(*result.value), calib->second, *pose);
        // The latest textures are held by this list as well as by the current pointer, so a frame
        // still being drawn does not lose its texture. Beyond eight, the oldest goes.
        self->m_replayGpuPhotos.push_back(self->m_replayGpuPhoto);
        if (self->m_replayGpuPhotos.size() > 8)
          self->m_replayGpuPhotos.erase(self->m_replayGpuPhotos.begin());
        self->rebuild();
        self->m_controller.redraw();
      });
}

void ViewerScreen::setReplayTexture(bool on)
{
  m_replayTexture = on;
  if (on) {
    // The photo set is told to forget and the update is forced, so the photo at the current
    // position comes through again and its texture can be built. Without this the points would
    // stay bare until the next photo.
    if (m_replayPhotos) {
      m_replayPhotos->oublier();
      replayUpdatePhotos(m_replayTime, true);
    }
  } else {
    m_replayGpuPhoto.reset();
  }
  rebuild();
  m_controller.redraw();
}

void ViewerScreen::stopReplay()
{
  // Raised first, so photos and masks still on their way for this replay are turned down on
  // arrival.
  ++m_replayGen;
  m_traceMask.reset();
  m_replayPhotosLoading = false;
  dropReplayPhotos();
  // A frame in flight may still draw the latest textures: they go 2 s later.
  if (!m_replayGpuPhotos.empty())
    QTimer::singleShot(2000, [kept = std::move(m_replayGpuPhotos)]() mutable { kept.clear(); });
  // A moved-from vector is valid but its content is not specified, so it is emptied explicitly.
  m_replayGpuPhotos.clear();
  m_replayCalib.reset();
  m_replayPoses.reset();
  m_replayTurns.clear();
  delete m_replayTicker;
  m_replayTicker = nullptr;
  delete m_replayKeys;
  m_replayKeys = nullptr;
  if (m_view && m_cloudData) {
    // Gives the orbit camera back its 60 degree opening and frames the cloud's bounds, after the
    // 90 degrees used during the walk. m_replay itself is kept, so later code has to test
    // m_replayActive.
    OrbitCamera& camera = m_view->camera;
    camera.fov = std::numbers::pi / 3;
    camera.exitWalk({m_cloudData->min[0], m_cloudData->min[1], m_cloudData->min[2]},
                    {m_cloudData->max[0], m_cloudData->max[1], m_cloudData->max[2]});
  }
  m_replayActive = false;
  m_replayPlaying = false;
  // leave() may already have happened, and a screen that was left is not configured again.
  if (!m_left)
    rebuild();
  m_controller.redraw();
}

void ViewerScreen::replayTick(int64_t elapsedUs)
{
  if (!m_replayActive || !m_replay)
    return;
  // Every second frame: the camera moves smoothly enough, the painter rests.
  if (m_replayTickCount++ % 2 == 1)
    return;
  // A stalled frame never makes the camera jump.
  const double sinceLast = double(elapsedUs - m_replayLastElapsed) / 1e6;
  m_replayDt = std::clamp(sinceLast, 0.0, 0.1);
  m_replayLastElapsed = elapsedUs;
  if (m_replayPlaying) {
    m_replayStalled += sinceLast - m_replayDt;
    const double t = m_replayTime + m_replayDt * m_replaySpeed;
    // At the end the time is set to the exact duration and playing stops, but the replay stays
    // open so that the user can seek or start again.
    if (t >= m_replay->duree()) {
      setReplayTime(m_replay->duree());
      m_replayPlaying = false;
      rebuild();
    } else {
      setReplayTime(t);
    }
    m_controller.touchInteract();
    replayUpdatePhotos(m_replayTime);
  }
  // Runs while paused as well, so a drag is still taken into the offsets and the heading finishes
  // settling.
  applyReplayCamera();
  m_controller.redraw();
  // Prints one line per whole second of the clock, however many frames fall into it.
  if (m_replayTrace && elapsedUs / 1'000'000 != m_replayTraceSecond) {
    m_replayTraceSecond = elapsedUs / 1'000'000;
    const QString line = QStringLiteral("[replay] horloge=%1 t=%2 bloque=%3\n")
                             .arg(QString::number(elapsedUs / 1e6, 'f', 3), QString::number(m_replayTime, 'f', 3),
                                  QString::number(m_replayStalled, 'f', 3));
    std::fputs(line.toUtf8().constData(), stderr);
  }
}

void ViewerScreen::applyReplayCamera()
{
  if (!m_view || !m_replay || !m_replayActive)
    return;
  OrbitCamera& camera = m_view->camera;
  // A drag in the view turned the camera: the turn stays as an offset from
  // the walking direction.
  m_replayYawOffset += camera.yaw - m_replayLastYaw;
  // The pitch offset is limited to 1.2 either way around the base of 0.3, and the sum to 1.5
  // below, so the camera stops short of looking straight up or down.
  m_replayPitchOffset = std::clamp(m_replayPitchOffset + camera.pitch - m_replayLastPitch, -1.2, 1.2);

  const PathReplay::Heading target = m_replay->capA(m_replayTime);
  const PathReplay::Heading previous = m_replayHeading.value_or(target);
  // First-order smoothing with a one-second time constant.
  const double a = 1 - std::exp(-m_replayDt / 1.0);
  const double bx = previous[0] * (1 - a) + target[0] * a, by = previous[1] * (1 - a) + target[1] * a;
  // The blend of two directions is shorter than 1 and is scaled back to unit length. If the two
  // nearly cancel out, there is no direction to scale and the target is taken as it is.
  const double length = std::hypot(bx, by);
  const PathReplay::Heading h = length >= 1e-6 ? PathReplay::Heading{bx / length, by / length} : target;
  m_replayHeading = h;

  camera.target = m_replay->oeilA(h, m_replayTime);
  camera.yaw = yawAlong(h) + m_replayYawOffset;
  camera.pitch = std::clamp(m_replayPitchOffset + 0.3, -1.5, 1.5);
  // Remembers what was set here, so that the next call sees only the user's own turn as a
  // difference.
  m_replayLastYaw = camera.yaw;
  m_replayLastPitch = camera.pitch;
}

void ViewerScreen::replaySeek(double x)
{
  // The model outlives a stop; the camera is the orbit's again by then.
  if (!m_replay || !m_replayActive)
    return;
  // The time is kept within the walk: from 58 s of 60, a step of 5 s ends at 60. Not-a-number
  // becomes 0, since std::clamp would let it through.
  setReplayTime(std::clamp(std::isnan(x) ? 0.0 : x, 0.0, m_replay->duree()));
  // The new place's heading at once, not a swing round to it.
  m_replayHeading.reset();
  applyReplayCamera();
  if (m_replayPhotos) {
    // After a jump the photos are asked for anew and without regard to the quarter-second mark, so
    // they match the new place at once.
    m_replayPhotos->oublier();
    replayUpdatePhotos(m_replayTime, true);
  }
  m_controller.touchInteract();
  m_controller.redraw();
}

void ViewerScreen::toggleReplayPlaying()
{
  // A finished replay starts again.
  if (!m_replayPlaying && m_replay && m_replayTime >= m_replay->duree())
    setReplayTime(0);
  // Rewinding comes first, as a replay resumed at its end would stop again at the next tick.
  m_replayPlaying = !m_replayPlaying;
  rebuild();
}

void ViewerScreen::setReplaySpeed(double speed)
{
  m_replaySpeed = speed;
  rebuild();
}

void ViewerScreen::setReplayTime(double t)
{
  // Updates only the slider and the clock text. It runs at each frame, where a full rebuild()
  // would be wasteful.
  m_replayTime = t;
  refreshReplayClock();
}

bool ViewerScreen::onReplayKey(QKeyEvent* event)
{
  // True means the key was used here; other keys, and every key outside a replay, are answered
  // with false.
  if (!m_replayActive)
    return false;
  switch (event->key()) {
    case Qt::Key_Escape:
      stopReplay();
      return true;
    case Qt::Key_Space:
      m_replayPlaying = !m_replayPlaying;
      rebuild();
      return true;
    case Qt::Key_Right:
      replaySeek(m_replayTime + 5);
      return true;
    case Qt::Key_Left:
      replaySeek(m_replayTime - 5);
      return true;
    default:
      return false;
  }
}

// Builds the bar once, hidden, with its widgets kept in members. refreshReplayPanel() later sets
// what they show and when the bar appears.
void ViewerScreen::buildReplayPanel()
{
  auto* row = new QWidget;
  auto* box = new QHBoxLayout(row);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(4);
  auto iconButton = [row](const char* name, const QString& icon, const QString& tip) {
    auto* b = new QToolButton(row);
    b->setObjectName(QString::fromLatin1(name));
    b->setIcon(materialIcon(icon, Qt::white));
    b->setIconSize(QSize(18, 18));
    b->setToolTip(tip);
    b->setAutoRaise(true);
    return b;
  };
  m_replayPlayButton = iconButton("replayPlay", QStringLiteral("pause"), l10n::tr(QStringLiteral("replay_pause")));
  connect(m_replayPlayButton, &QToolButton::clicked, this, &ViewerScreen::toggleReplayPlaying);
  box->addWidget(m_replayPlayButton);

  m_replaySlider = new QSlider(Qt::Horizontal, row);
  m_replaySlider->setObjectName(QStringLiteral("replaySlider"));
  m_replaySlider->setFixedWidth(260);
  // The slider counts milliseconds: 12500 seeks to 12.5 s. Code that moves the slider must block
  // its signals, or the replay would seek to its own position at every frame.
  connect(m_replaySlider, &QSlider::valueChanged, this, [this](int ms) { replaySeek(ms / 1000.0); });
  box->addWidget(m_replaySlider);
  m_replayClockLabel = new QLabel(row);
  m_replayClockLabel->setObjectName(QStringLiteral("replayClock"));
  // The default sans face has figures of one width: the label keeps its size.
  QFont clockFont = m_replayClockLabel->font();
  clockFont.setPointSize(12);
  m_replayClockLabel->setFont(clockFont);
  box->addWidget(m_replayClockLabel);
  box->addSpacing(8);

  for (const int factor : {1, 2, 4, 8}) {
    auto* b = new QToolButton(row);
    b->setObjectName(QStringLiteral("replaySpeed%1").arg(factor));
    b->setText(QStringLiteral("×%1").arg(factor));
    b->setCheckable(true);
    b->setAutoRaise(true);
    b->setStyleSheet(QStringLiteral("QToolButton:checked{background:rgba(255,255,255,56);border-radius:6px;}"));
    connect(b, &QToolButton::clicked, this, [this, factor] { setReplaySpeed(factor); });
    // The factor is stored beside its button so that refreshReplayPanel() can mark the speed in
    // use.
    m_replaySpeedButtons.emplace_back(factor, b);
    box->addWidget(b);
  }

  m_replayVideoButton =
      iconButton("replayVideo", QStringLiteral("movie"), l10n::tr(QStringLiteral("replay_choice_video")));
  connect(m_replayVideoButton, &QToolButton::clicked, this, [this] {
    startReplayVideo(false, m_replaySpeed);
  });
  box->addWidget(m_replayVideoButton);
  m_replayTextureButton =
      iconButton("replayTexture", QStringLiteral("crop_original"), l10n::tr(QStringLiteral("replay_texture")));
  connect(m_replayTextureButton, &QToolButton::clicked, this, [this] { setReplayTexture(!m_replayTexture); });
  box->addWidget(m_replayTextureButton);
  auto* quit = iconButton("replayQuit", QStringLiteral("close"), l10n::tr(QStringLiteral("replay_quit")));
  connect(quit, &QToolButton::clicked, this, &ViewerScreen::stopReplay);
  box->addWidget(quit);

  m_replayPanel = glass(row, this);
  m_replayPanel->setObjectName(QStringLiteral("replayPanel"));
  m_replayPanel->hide();
}

void ViewerScreen::refreshReplayPanel()
{
  if (!m_replayPanel)
    return;
  const bool shown = m_replayActive && m_replay;
  m_replayPanel->setVisible(shown);
  if (!shown)
    return;
  m_replayPlayButton->setIcon(materialIcon(m_replayPlaying ? QStringLiteral("pause") : QStringLiteral("play_arrow"),
                                           Qt::white));
  m_replayPlayButton->setToolTip(l10n::tr(m_replayPlaying ? QStringLiteral("replay_pause")
                                                          : QStringLiteral("replay_play")));
  {
    // Changing the range can move the slider's value, and that would seek. The blocker covers just
    // this block.
    const QSignalBlocker quiet(m_replaySlider);
    m_replaySlider->setRange(0, int(std::lround(m_replay->duree() * 1000)));
  }
  // Speeds are compared with a small tolerance. A speed from the environment that matches none of
  // the buttons, such as 3, leaves them all unchecked.
  for (auto& [factor, b] : m_replaySpeedButtons) b->setChecked(std::abs(factor - m_replaySpeed) < 1e-9);
  m_replayVideoButton->setEnabled(!m_videoExporting);
  // Without a calibration no photo can be laid on the points.
  m_replayTextureButton->setVisible(m_replayCalib && !m_replayCalib->empty());
  m_replayTextureButton->setIcon(m_replayTexture ? materialIcon(QStringLiteral("photo"), theme().primary)
                                                 : materialIcon(QStringLiteral("crop_original"), Qt::white));
  refreshReplayClock();
  placeReplayPanel();
}

void ViewerScreen::refreshReplayClock()
{
  if (!m_replayPanel || !m_replay || !m_replayActive)
    return;
  const double total = m_replay->duree();
  // The clock follows the replay here, so the value must change silently; with signals on, setting
  // it would call replaySeek().
  const QSignalBlocker quiet(m_replaySlider);
  // The position is limited to the walk and rounded to milliseconds: 12.3456 s becomes 12346.
  m_replaySlider->setValue(int(std::lround(std::clamp(m_replayTime, 0.0, total) * 1000)));
  m_replayClockLabel->setText(replayMmss(m_replayTime) + QStringLiteral(" / ") + replayMmss(total));
}

void ViewerScreen::placeReplayPanel()
{
  if (!m_replayPanel || m_replayPanel->isHidden())
    return;
  const QSize size = m_replayPanel->sizeHint();
  // Centred horizontally with its lower edge 62 pixels above the bottom of the screen. In a window
  // of 1000 by 800, a bar of 600 by 40 starts at 200, 698.
  m_replayPanel->setGeometry((width() - size.width()) / 2, height() - 62 - size.height(), size.width(),
                             size.height());
  m_replayPanel->raise();
}

// --- closing ------------------------------------------------------------------------------

std::optional<QString> ViewerScreen::writeCloudFile(int64_t handle, const QString& name, QString* failed)
{
  // The name is trimmed and cleaned for use as a file name; if nothing is left, "nuage" takes its
  // place.
  QString base = sanitized(name.trimmed());
  if (base.isEmpty())
    base = QStringLiteral("nuage");
  const QString folder = QFileInfo(m_path).absolutePath();
  const QString ext = saveExt();
  QString path = folder + '/' + base + '.' + ext;
  // An existing file is not chosen as the target: if "site-rogne.ply" is there, "site-rogne-2.ply"
  // is tried, then 3 and so on.
  for (int n = 2; QFileInfo::exists(path); ++n)
    path = folder + '/' + base + '-' + QString::number(n) + '.' + ext;
  const auto& save = ext == QLatin1String("las") ? m_engine.saveLas : m_engine.savePly;
  if (!save)
    return std::nullopt;
  // A negative result from the engine means the write failed. The path is then passed back through
  // the optional pointer; it stays unset when the engine has no writer, which lets the caller word
  // its message accordingly.
  if (save(handle, path) < 0) {
    if (failed)
      *failed = path;
    return std::nullopt;
  }
  if (m_hooks.addWrittenFile)
    m_hooks.addWrittenFile(path);
  return path;
}

void ViewerScreen::confirmClose()
{
  if (!m_dirty) {
    leave();
    return;
  }
  showCloseDialog();
}

void ViewerScreen::showCloseDialog()
{
  // "site.laz" suggests "site-rogne". The same text is used if the user empties the field.
  const QString fallback = stemOf(m_name) + QStringLiteral("-rogne");
  QPointer<ViewerScreen> self(this);
  auto* dialog = new ViewerCloseDialog(this, fallback, saveExt(), [self, fallback](ViewerCloseDialog::Choice c,
                                                                                  QString text) {
    if (!self || c == ViewerCloseDialog::Choice::cancel)
      return;
    if (c == ViewerCloseDialog::Choice::saveAndQuit) {
      const QString name = text.trimmed().isEmpty() ? fallback : text.trimmed();
      QString failed;
      if (!self->writeCloudFile(self->m_handle, name, &failed)) {
        // Leaving now would lose the edits.
        SnackBar::show(self, failed.isEmpty() ? l10n::tr(QStringLiteral("export_write_failed"))
                                              : notWrittenText(lastPathPart(failed)));
        // The dialog is closed by now, but the screen stays with its edits, so the user can try
        // again.
        return;
      }
    }
    self->leave();
  });
  dialog->open();
}

void ViewerScreen::leave()
{
  if (m_left)
    return;
  // Set before anything is released or signalled. Queued steps and worker continuations test this
  // flag and stop.
  m_left = true;
  m_owned->left = true;
  // Closes the clouds now, or leaves it to the last running fill.
  m_owned->release();
  emit closed();
  QStackedWidget* stack = nullptr;
  // Climbs the parents to the nearest stacked widget. Outside one, the screen is merely hidden.
  for (QWidget* w = parentWidget(); w && !stack; w = w->parentWidget())
    stack = qobject_cast<QStackedWidget*>(w);
  if (!stack) {
    hide();
    return;
  }
  stack->setCurrentIndex(0);
  // Every page above the first one goes, this one included.
  for (int i = stack->count() - 1; i >= 1; --i) {
    // Counting down keeps the remaining indexes valid as pages are removed. Deletion is deferred
    // because this screen is one of the pages and its method is still running.
    QWidget* page = stack->widget(i);
    stack->removeWidget(page);
    page->deleteLater();
  }
}

// --- close dialog ------------------------------------------------------------------------------

ViewerCloseDialog::ViewerCloseDialog(QWidget* parent, const QString& defaultName, const QString& ext,
                                     std::function<void(Choice, QString)> done)
    : QDialog(parent ? parent->window() : nullptr)
{
  setObjectName(QStringLiteral("viewerCloseDialog"));
  centreOnWindow(this);
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(true);
  setWindowTitle(l10n::tr(QStringLiteral("viewer_modified_title")));
  auto* column = new QVBoxLayout(this);
  auto* title = new QLabel(l10n::tr(QStringLiteral("viewer_modified_title")), this);
  title->setProperty("role", "title");
  auto* body = new QLabel(l10n::tr(QStringLiteral("viewer_modified_msg")), this);
  body->setWordWrap(true);
  column->addWidget(title);
  column->addWidget(body);
  auto* row = new QHBoxLayout;
  auto* label = new QLabel(l10n::tr(QStringLiteral("viewer_modified_name")), this);
  m_field = new QLineEdit(defaultName, this);
  m_field->setObjectName(QStringLiteral("closeName"));
  auto* suffix = new QLabel('.' + ext, this);
  suffix->setObjectName(QStringLiteral("closeSuffix"));
  row->addWidget(label);
  row->addWidget(m_field, 1);
  row->addWidget(suffix);
  column->addLayout(row);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  // The order must match the Choice enumeration, because the button's index is cast to it when the
  // answer is given.
  const char* keys[3] = {"cancel", "viewer_quit_nosave", "viewer_save_quit"};
  const char* names[3] = {"closeCancel", "closeNoSave", "closeSave"};
  // The answer function is shared by the three buttons and the dismissal handler. Whoever comes
  // first takes it out and leaves it empty, so it is called at most once.
  auto shared = std::make_shared<std::function<void(Choice, QString)>>(std::move(done));
  for (int i = 0; i < 3; ++i) {
    m_buttons[i] = new QPushButton(l10n::tr(QString::fromLatin1(keys[i])), this);
    m_buttons[i]->setObjectName(QString::fromLatin1(names[i]));
    buttons->addWidget(m_buttons[i]);
    connect(m_buttons[i], &QPushButton::clicked, this, [this, i, shared] {
      // The function is taken out before close(), since closing a dialog also rejects it. The
      // handler below would otherwise answer with cancel ahead of the button's own choice.
      auto answer = std::exchange(*shared, nullptr);
      const QString text = m_field->text();
      close();
      if (answer)
        answer(Choice(i), text);
    });
  }
  // The Enter key saves and quits, the choice that keeps the edits.
  m_buttons[2]->setDefault(true);
  column->addLayout(buttons);
  // Dismissing the dialog keeps the screen open.
  connect(this, &QDialog::rejected, this, [shared] {
    // Reached through Escape or the window's close button with the function still present. After a
    // button click it is empty, and nothing happens.
    if (auto answer = std::exchange(*shared, nullptr))
      answer(Choice::cancel, {});
  });
}

QPushButton* ViewerCloseDialog::button(Choice c) const { return m_buttons[int(c)]; }

}  // namespace quarlis::app
