// The viewer's exports of the shown cloud (with its edits): XYZ, PLY, E57
// or LAS beside its file, a light Gaussian-splat PLY of a chosen size in
// the project's "Gaussian" folder, and the ground's shaded relief for GIS.
#include "app/common/raster_image.h"
#include "app/core/loc.h"
#include "app/core/project_layout.h"
#include "app/home/ground_relief.h"
#include "app/viewer/viewer_screen.h"
#include "app/widgets/messages.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace quarlis::app {

// The index picks both the extension and the writer: 5 goes to saveLas, while another index goes
// to saveCloud, which gets the index as its format. A missing engine function leaves r at -1, so
// it is reported like a failed write.
void ViewerScreen::exportCloud(int index)
{
  if (m_busy)
    return;
  // Pending eraser strokes first: the file holds what the screen shows.
  if (m_tool == Tool::erase && !m_eraseStrokes.empty()) {
    QPointer<ViewerScreen> self(this);
    // The export starts over from the top once the strokes are applied, so the busy check is made
    // again. The QPointer covers a screen deleted meanwhile, m_left one that was left but still
    // exists.
    commitErase([self, index] {
      if (self && !self->m_left)
        self->exportCloud(index);
    });
    return;
  }
  // 5 is las, 0 is xyz, 2 is e57, and any other index falls to ply.
  const QString ext = index == 5 ? QStringLiteral("las") : index == 0 ? QStringLiteral("xyz")
                                                    : index == 2 ? QStringLiteral("e57")
                                                                 : QStringLiteral("ply");
  QString base = m_name;
  const qsizetype dot = base.lastIndexOf('.');
  // A dot at position 0 is not taken for an extension: ".ply" stays whole instead of giving an
  // empty base.
  if (dot > 0)
    base = base.left(dot);
  const QString path = freeFilePath(QFileInfo(m_path).absolutePath(), cleanFileName(base), ext);
  int64_t r = -1;
  if (index == 5)
    r = m_engine.saveLas ? m_engine.saveLas(m_handle, path) : -1;
  else if (m_engine.saveCloud)
    r = m_engine.saveCloud(m_handle, path, index);
  // Only a negative result is a failure; 0 counts as saved.
  if (r < 0) {
    SnackBar::show(this, l10n::tr(QStringLiteral("export_write_failed")));
    return;
  }
  if (m_hooks.addCloudFile)
    m_hooks.addCloudFile(path);
  SnackBar::show(this, l10n::trf(QStringLiteral("export_saved"), lastPathPart(path)));
}

// Offers the fixed sizes up to 1.2 times the cloud's count, so a cloud a little short of a size
// still gets it: 2,600,000 points give a limit of 3,120,000, hence the 1 and 3 million choices.
std::vector<std::pair<QString, int64_t>> ViewerScreen::splatChoices(int64_t count)
{
  const std::pair<const char*, int64_t> all[] = {
      {"splat_q_web", 1'000'000}, {"splat_q_std", 3'000'000}, {"splat_q_fin", 10'000'000}, {"splat_q_max", 15'000'000}};
  std::vector<std::pair<QString, int64_t>> out;
  for (const auto& [key, n] : all)
    if (double(n) <= double(count) * 1.2)
      out.emplace_back(QString::fromLatin1(key), n);
  // Up to 833,333 points no fixed size passes, and the cloud's own count becomes the single
  // choice, so the dialog has at least one button.
  if (out.empty())
    out.emplace_back(QStringLiteral("splat_q_web"), count);
  return out;
}

// The size goes into the name in rounded millions: 3,000,000 gives "-splat-3M.ply", then
// "-splat-3M-1.ply" and so on until a name is free.
QString ViewerScreen::splatPath(const QString& folder, const QString& base, int64_t gaussians)
{
  const QString stem = folder + '/' + base + QStringLiteral("-splat-") +
                       QString::number(std::llround(double(gaussians) / 1e6)) + 'M';
  QString path = stem + QStringLiteral(".ply");
  for (int k = 1; QFileInfo::exists(path); ++k)
    path = stem + '-' + QString::number(k) + QStringLiteral(".ply");
  return path;
}

void ViewerScreen::exportSplatLight()
{
  if (m_busy)
    return;
  if (m_tool == Tool::erase && !m_eraseStrokes.empty()) {
    QPointer<ViewerScreen> self(this);
    commitErase([self] {
      if (self && !self->m_left)
        self->exportSplatLight();
    });
    return;
  }
  // An absent or zero engine count falls back to the count of the cloud data held by the screen.
  int64_t count = m_engine.cloudCount ? m_engine.cloudCount(m_handle) : 0;
  if (count < 1)
    count = m_cloudData->count;
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("splatChoice"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(l10n::tr(QStringLiteral("splat_q_title")));
  auto* column = new QVBoxLayout(dialog);
  auto* hint = new QLabel(l10n::tr(QStringLiteral("splat_q_hint")), dialog);
  hint->setWordWrap(true);
  column->addWidget(hint);
  QPointer<ViewerScreen> self(this);
  for (const auto& [key, n] : splatChoices(count)) {
    // An estimate at 56 bytes a Gaussian, capped by the cloud's count: 3,000,000 × 56 / 1,048,576
    // is 160.2, shown as 160.
    const int64_t mb = std::llround(double(std::min(n, count)) * 56 / 1048576);
    auto* b = new QPushButton(l10n::trf(key, QString::number(mb)), dialog);
    b->setObjectName(QStringLiteral("splat_") + QString::number(n));
    column->addWidget(b);
    // A plain copy, because a lambda cannot capture a structured binding before C++20.
    const int64_t gaussians = n;
    connect(b, &QPushButton::clicked, dialog, [self, dialog, gaussians] {
      dialog->close();
      if (self && !self->m_left)
        self->writeSplatLight(gaussians);
    });
  }
  // open() returns at once and the screen is not marked busy meanwhile, which is why
  // writeSplatLight checks m_busy again.
  dialog->open();
}

void ViewerScreen::writeSplatLight(int64_t gaussians)
{
  if (m_busy)
    return;
  m_busy = true;
  rebuild();
  // The zero delay hands control back to the event loop, so the busy state can be painted before
  // the save holds this thread. With the screen as context, the call is dropped if the screen is
  // destroyed first.
  QTimer::singleShot(0, this, [this, gaussians] {
    if (m_left)
      return;
    QString failure;
    // An exception must not escape into Qt's event loop; caught here, it becomes the message, and
    // the busy state is still cleared below.
    try {
      const QString folder = ProjectLayout::gaussianDir(ProjectLayout::rootFrom(QFileInfo(m_path).absolutePath()));
      QString base = QFileInfo(m_path).fileName();
      const qsizetype dot = base.lastIndexOf('.');
      if (dot >= 0)
        base = base.left(dot);
      const QString path = splatPath(folder, base, gaussians);
      const int64_t r = m_engine.saveSplatLight ? m_engine.saveSplatLight(m_handle, path, gaussians) : 0;
      if (r < 1) {
        failure = l10n::tr(QStringLiteral("splat_light_failed"));
      } else {
        const double mb = double(QFileInfo(path).size()) / 1048576;
        SnackBar::show(this, l10n::trf(QStringLiteral("splat_light_saved"), QString::number(double(r) / 1e6, 'f', 2),
                                       QString::number(mb, 'f', 0), lastPathPart(path)));
      }
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
    if (!failure.isEmpty())
      SnackBar::show(this, l10n::trf(QStringLiteral("export_failed_err"), failure));
    m_busy = false;
    rebuild();
  });
}

// The app:: prefix is needed: the bare name would find this member and call itself without end.
QString ViewerScreen::worldFilePath(const QString& imagePath) { return app::worldFilePath(imagePath); }

void ViewerScreen::exportGroundRelief()
{
  if (m_busy)
    return;
  if (m_tool == Tool::erase && !m_eraseStrokes.empty()) {
    QPointer<ViewerScreen> self(this);
    commitErase([self] {
      if (self && !self->m_left)
        self->exportGroundRelief();
    });
    return;
  }
  const QString forced = qEnvironmentVariable("QUARLIS_RELIEF_OUT");
  // The environment variable gives the path outright, and the file dialog is skipped.
  if (!forced.isEmpty()) {
    exportGroundReliefTo(forced);
    return;
  }
  const QString proposed = QFileInfo(m_path).absolutePath() + QStringLiteral("/ombrage-sol.png");
  const QString path =
      QFileDialog::getSaveFileName(this, l10n::tr(QStringLiteral("export_relief")), proposed, QStringLiteral("*.png"));
  // The dialog runs its own event loop, so the screen may have been left while it was open; an
  // empty path means it was cancelled.
  if (!path.isEmpty() && !m_left)
    exportGroundReliefTo(path);
}

// The relief is computed through a future; its continuation runs in the screen's thread, writes
// the image and its world file, then clears the busy state on success and failure alike.
void ViewerScreen::exportGroundReliefTo(const QString& path)
{
  if (m_busy)
    return;
  m_busy = true;
  rebuild();
  const std::shared_ptr<const CloudData> data = m_cloudData;
  QPointer<ViewerScreen> self(this);
  groundReliefIsolate(data->positions.data(), data->count)
      .then(this, [self, path](ReliefRecord relief) {
        if (!self || self->m_left)
          return;
        QString failure;
        if (relief.empty()) {
          failure = l10n::tr(QStringLiteral("relief_empty"));
        } else {
          const std::optional<QByteArray> png = pngBytes(rasterImage(relief));
          if (!png) {
            failure = QStringLiteral("png");
          } else {
            std::vector<double> offset = self->m_engine.geoOffset ? self->m_engine.geoOffset(self->m_handle)
                                                                  : std::vector<double>{};
            // Padded with zeros, so a missing or short offset can be indexed and leaves the
            // coordinates local.
            offset.resize(3, 0.0);
            // A world file places the centre of the top-left pixel, hence the half pixel: with no
            // offset, gsd 0.1, minX 10 and maxY 20 give 10.05 and 19.95.
            const std::string world = worldFileText(relief.gsd, relief.minX + offset[0] + relief.gsd / 2,
                                                    relief.maxY + offset[1] - relief.gsd / 2);
            // The world file is tried only once the image is written; either failure reports the
            // image's path. In the message a gsd of 0.05 reads 5.0 and a filled share of 0.87
            // reads 87.
            if (!writeWhole(path, *png) || !writeWhole(worldFilePath(path), QByteArray::fromStdString(world)))
              failure = path;
            else
              SnackBar::show(self, l10n::trf(QStringLiteral("relief_saved"),
                                             QString::number(relief.w) + QString::fromUtf8("×") + QString::number(relief.h),
                                             QString::number(relief.gsd * 100, 'f', 1),
                                             QString::number(std::lround(relief.filled * 100))));
          }
        }
        if (!failure.isEmpty())
          SnackBar::show(self, l10n::trf(QStringLiteral("export_failed_err"), failure));
        self->m_busy = false;
        self->rebuild();
      });
}

}  // namespace quarlis::app
