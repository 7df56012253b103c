/*
 * Shows camera photos as rounded thumbnails, their JPEGs decoded in a worker. The row divides a
 * fixed width among its cells. setPhoto() sizes the box at once from the stored dimensions, then
 * starts decode(), whose result is kept only if no newer photo has arrived. paintEvent() fits
 * whatever picture is held into the current box.
 */
#include "app/viewer/replay_photo_panel.h"

#include "app/models/worker.h"

#include <QBuffer>
#include <QHBoxLayout>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTransform>

#include <cmath>

namespace quarlis::app {

ReplayPhotoCell::ReplayPhotoCell(double width, QWidget* parent) : QWidget(parent), m_width(width)
{
  setBox({width, width * 4 / 3});
}

void ReplayPhotoCell::setBox(QSizeF box)
{
  m_box = box;
  setFixedSize(int(std::lround(box.width())), int(std::lround(box.height())));
}

QImage ReplayPhotoCell::decode(const QByteArray& jpeg, bool landscape, int turns)
{
  QBuffer buffer;
  buffer.setData(jpeg);
  QImageReader reader(&buffer);
  // The size is asked for before read() because the scaled size must be set first; a 1600x1200
  // landscape picture decodes at 640x480.
  const QSize full = reader.size();
  if (full.width() > 0 && full.height() > 0) {
    // 480 on the shorter side, the other following the photo's aspect.
    const QSize scaled = landscape ? QSize(int(std::lround(480.0 * full.width() / full.height())), 480)
                                   : QSize(480, int(std::lround(480.0 * full.height() / full.width())));
    reader.setScaledSize(scaled);
  }
  QImage image = reader.read();
  if (image.isNull() || turns == 0)
    return image;
  return image.transformed(QTransform().rotate(90.0 * turns));
}

void ReplayPhotoCell::setPhoto(const ReplayPhotoEntry& entry, const QByteArray& jpeg, int q)
{
  const bool landscape = entry.height < entry.width;
  // Width over height of the box, whose height is therefore m_width / d. A 320x240 picture gives
  // 0.75, and an odd q inverts it to 1.333. Unknown dimensions leave 0, replaced by 0.75 so that
  // nothing divides by zero.
  double d = 0;
  if (entry.width > 0 && entry.height > 0)
    d = landscape ? double(entry.height) / entry.width : double(entry.width) / entry.height;
  if (q % 2 != 0 && d != 0)
    d = 1 / d;
  if (d == 0)
    d = 0.75;
  // Landscape pictures come first to the calibration's portrait, one
  // quarter turn anticlockwise.
  m_turns = ((landscape ? q - 1 : q) % 4 + 4) % 4;
  m_hasPhoto = true;
  setBox({m_width, m_width / d});
  const int generation = ++m_generation;
  // Already wrapped into 0 to 3: a landscape picture with q = 0 gives -1, hence 3 clockwise turns.
  const int turns = m_turns;
  QPointer<ReplayPhotoCell> self(this);
  runWorker(
      this, [jpeg, landscape, turns] { return decode(jpeg, landscape, turns); },
      [self, generation](WorkerResult<QImage> result) {
        // The cell may be gone, or a later setPhoto() may have raised m_generation; a late or
        // failed decode leaves the shown picture untouched.
        if (!self || self->m_generation != generation || !result.value || result.value->isNull())
          return;
        self->m_image = std::move(*result.value);
        self->update();
      });
}

void ReplayPhotoCell::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF r(QPointF(0, 0), m_box);
  QPainterPath clip;
  clip.addRoundedRect(r, 6, 6);
  p.setClipPath(clip);
  p.fillRect(r, QColor(255, 255, 255, 18));
  if (m_image.isNull())
    return;
  // Cover the box: the picture's overflow is cropped, never letter-boxed.
  const double scale = std::max(r.width() / m_image.width(), r.height() / m_image.height());
  const QSizeF drawn(m_image.width() * scale, m_image.height() * scale);
  p.drawImage(QRectF(QPointF((r.width() - drawn.width()) / 2, (r.height() - drawn.height()) / 2), drawn), m_image);
}

ReplayPhotoRow::ReplayPhotoRow(const QStringList& cameras, QWidget* parent) : QWidget(parent)
{
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  // At least one, so an empty camera list does not divide by zero. Three cameras give (210 - 8) /
  // 3, about 67.3 px each.
  const qsizetype n = std::max<qsizetype>(cameras.size(), 1);
  const double w = (kWidth - 4.0 * double(n - 1)) / double(n);
  for (const QString& cam : cameras) {
    auto* cell = new ReplayPhotoCell(w, this);
    cell->setObjectName(QStringLiteral("replayPhoto_") + cam);
    row->addWidget(cell, 0, Qt::AlignTop);
    m_cells[cam] = cell;
  }
}

ReplayPhotoCell* ReplayPhotoRow::cell(const QString& camera) const
{
  const auto it = m_cells.find(camera);
  return it == m_cells.end() ? nullptr : it->second;
}

}  // namespace quarlis::app
