/*
 * Lets the user paint strokes over two preview images and writes one PNG mask per lens. Mouse
 * drags on the canvas append points, as fractions of its width and height, to the list of the lens
 * in view. Because of that, one painting function serves both the screen and masks of another
 * size. The brush width is a single value kept apart from the strokes and applied when they are
 * drawn, so changing it also changes strokes already painted, for both lenses. Confirming renders
 * lens 0, then lens 1, and closes the dialog only after both succeed.
 */
#include "app/splats/operator_mask_screen.h"

#include "app/core/loc.h"
#include "app/widgets/icons.h"

#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSaveFile>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <tuple>

namespace quarlis::app {

namespace {
// Brush widths are shares of the painted area's width: on a mask 200 pixels wide, 0.02 gives 4
// pixels and 0.16 gives 32.
constexpr double kBrushMin = 0.02, kBrushMax = 0.16;
constexpr int kSliderScale = 10000;  // slider units per brush unit: fine enough to feel stepless
}  // namespace

// x scales with the width and y with the height, but the brush scales with the width alone, so a
// line is equally thick in both directions. On a 400 × 200 mask a brush of 0.06 gives 24 pixels
// either way. The painter's pen, brush and antialiasing hint are left changed.
void paintMaskStrokes(QPainter& painter, const std::vector<MaskStroke>& strokes, double brush, QSizeF size,
                      const QColor& colour)
{
  const double w = size.width(), h = size.height();
  painter.setRenderHint(QPainter::Antialiasing);
  for (const MaskStroke& stroke : strokes) {
    if (stroke.empty())
      continue;
    // A path holding just its start point has no segment to draw, so a single point needs a filled
    // circle. Its diameter equals the line width: 0.06 on 200 pixels gives a radius of 6.
    if (stroke.size() == 1) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(colour);
      const double r = brush * w / 2;
      painter.drawEllipse(QPointF(stroke[0].x() * w, stroke[0].y() * h), r, r);
      continue;
    }
    QPen pen(colour, brush * w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    QPainterPath path(QPointF(stroke[0].x() * w, stroke[0].y() * h));
    for (size_t i = 1; i < stroke.size(); ++i)
      path.lineTo(stroke[i].x() * w, stroke[i].y() * h);
    // Drawing the whole stroke in one call keeps a translucent colour even; segments drawn one by
    // one would blend twice where they meet.
    painter.drawPath(path);
  }
}

bool renderMask(const std::vector<MaskStroke>& strokes, double brush, const QString& preview, const QString& maskPath)
{
  // Read again from disk, for its size alone: a preview deleted since the screen opened makes this
  // fail.
  const QImage frame(preview);
  if (frame.isNull())
    return false;
  QImage mask(frame.size(), QImage::Format_ARGB32);
  // A new QImage holds uninitialised pixels, so the transparent background has to be filled in.
  mask.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the image is saved.
    QPainter painter(&mask);
    paintMaskStrokes(painter, strokes, brush, QSizeF(mask.size()), Qt::black);
  }
  // QSaveFile writes to a temporary file and replaces the target at commit(), so a failed write
  // leaves an earlier mask as it was.
  QSaveFile file(maskPath);
  return file.open(QIODevice::WriteOnly) && mask.save(&file, "PNG") && file.commit();
}

// The square painting area: the lens preview stretched to fill it, the
// lens's strokes over it, and drags that add to them.
class MaskCanvas : public QWidget {
 public:
  // Runs in the screen's initialiser list, before its buttons and slider exist, so the screen's
  // refresh() must not be called from here.
  explicit MaskCanvas(OperatorMaskScreen* screen) : QWidget(screen), m_screen(screen)
  {
    setObjectName(QStringLiteral("maskCanvas"));
    setCursor(Qt::CrossCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter painter(this);
    const QImage& image = m_screen->m_lens == 0 ? m_screen->m_image0 : m_screen->m_image1;
    if (image.isNull())
      painter.fillRect(rect(), Qt::black);
    else
      painter.drawImage(QRectF(rect()), image);
    // The alpha of 0xAA, about two thirds, lets the preview show through the strokes.
    paintMaskStrokes(painter, m_screen->current(), m_screen->m_brush, QSizeF(size()), QColor::fromRgba(0xAAFF3B30));
  }
  void mousePressEvent(QMouseEvent* e) override
  {
    if (e->button() == Qt::LeftButton)
      m_pressed = e->position();
  }
  void mouseMoveEvent(QMouseEvent* e) override
  {
    if (!m_pressed)
      return;
    // Moves keep arriving while the button is held outside the canvas, and the fractions are not
    // clamped: x = 660 on a canvas 600 wide gives 1.1.
    const QPointF p(e->position().x() / width(), e->position().y() / height());
    auto& strokes = m_screen->current();
    if (!m_dragging) {
      // A press that has not moved past the drag distance is a click, which paints nothing.
      if ((e->position() - *m_pressed).manhattanLength() < QApplication::startDragDistance())
        return;
      m_dragging = true;
      // The stroke begins where the drag was recognised, not where the button went down.
      strokes.push_back({p});
    } else {
      strokes.back().push_back(p);
    }
    m_screen->refresh();
  }
  void mouseReleaseEvent(QMouseEvent*) override
  {
    // Forgetting the press makes later moves paint nothing, and the next drag starts a stroke of
    // its own.
    m_pressed.reset();
    m_dragging = false;
  }

 private:
  OperatorMaskScreen* m_screen;
  std::optional<QPointF> m_pressed;
  bool m_dragging = false;
};

namespace {

// Keeps its one child a square as large as its own size allows, centred.
class SquareFrame : public QWidget {
 public:
  SquareFrame(QWidget* child, QWidget* parent) : QWidget(parent), m_child(child)
  {
    // Takes the child over from its earlier parent, so that the geometry set below is relative to
    // this frame.
    child->setParent(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(200, 200);
  }

 protected:
  void resizeEvent(QResizeEvent*) override
  {
    // A frame of 700 × 500 gives a side of 500, placed at x = 100 and y = 0.
    const int side = std::min(width(), height());
    m_child->setGeometry((width() - side) / 2, (height() - side) / 2, side, side);
  }

 private:
  QWidget* m_child;
};

}  // namespace

OperatorMaskScreen::OperatorMaskScreen(const QString& preview0, const QString& preview1, const QString& maskPath0,
                                       const QString& maskPath1, QWidget* parent)
    : QDialog(parent ? parent->window() : nullptr),
      m_preview0(preview0),
      m_preview1(preview1),
      m_maskPath0(maskPath0),
      m_maskPath1(maskPath1),
      m_image0(preview0),
      m_image1(preview1),
      m_canvas(new MaskCanvas(this)),
      m_lens0(new QPushButton(l10n::tr("mask_lens") + QStringLiteral(" 1"), this)),
      m_lens1(new QPushButton(l10n::tr("mask_lens") + QStringLiteral(" 2"), this)),
      m_slider(new QSlider(Qt::Horizontal, this))
{
  setObjectName(QStringLiteral("operatorMaskScreen"));
  setWindowTitle(l10n::tr("mask_title"));
  setModal(true);
  setMaximumSize(760, 720);
  resize(760, 720);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(10);
  auto* title = new QLabel(l10n::tr("mask_title"), this);
  title->setProperty("role", "title");
  column->addWidget(title);
  auto* hint = new QLabel(l10n::tr("mask_hint"), this);
  hint->setWordWrap(true);
  hint->setProperty("role", "muted");
  column->addWidget(hint);

  auto* lenses = new QHBoxLayout;
  auto* group = new QButtonGroup(this);
  // The group ids are the lens indices, so a clicked id can go to setLens() as it is.
  for (auto [button, name, index] : {std::tuple{m_lens0, "maskLens0", 0}, std::tuple{m_lens1, "maskLens1", 1}}) {
    button->setObjectName(QLatin1String(name));
    button->setCheckable(true);
    group->addButton(button, index);
    lenses->addWidget(button);
  }
  lenses->addStretch(1);
  m_lens0->setChecked(true);
  // idClicked is emitted for clicks, not for setChecked(), so the setChecked() calls in refresh()
  // do not lead back here.
  connect(group, &QButtonGroup::idClicked, this, [this](int id) { setLens(id); });
  column->addLayout(lenses);

  column->addWidget(new SquareFrame(m_canvas, this), 1);

  auto* tools = new QHBoxLayout;
  auto* brushIcon = new QLabel(this);
  brushIcon->setPixmap(materialIcon(QStringLiteral("brush")).pixmap(20, 20));
  tools->addWidget(brushIcon);
  m_slider->setObjectName(QStringLiteral("maskBrush"));
  // The slider runs from 200 to 1600 and starts at 600 for the default brush of 0.06. The value is
  // set before the connection below, so building the screen triggers no refresh.
  m_slider->setRange(int(kBrushMin * kSliderScale), int(kBrushMax * kSliderScale));
  m_slider->setValue(int(m_brush * kSliderScale));
  connect(m_slider, &QSlider::valueChanged, this, [this](int v) {
    m_brush = double(v) / kSliderScale;
    refresh();
  });
  tools->addWidget(m_slider, 1);
  auto* clear = new QPushButton(materialIcon(QStringLiteral("undo")), l10n::tr("mask_clear"), this);
  clear->setObjectName(QStringLiteral("maskClear"));
  clear->setProperty("role", "text");
  connect(clear, &QPushButton::clicked, this, [this] {
    // Empties the whole list of the lens in view, not just its last stroke; the other lens keeps
    // its own.
    current().clear();
    refresh();
  });
  tools->addWidget(clear);
  column->addLayout(tools);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(l10n::tr("cancel"), this);
  cancel->setObjectName(QStringLiteral("maskCancel"));
  cancel->setProperty("role", "text");
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* ok = new QPushButton(materialIcon(QStringLiteral("check")), l10n::tr("mask_ok"), this);
  ok->setObjectName(QStringLiteral("maskOk"));
  ok->setProperty("role", "filled");
  connect(ok, &QPushButton::clicked, this, &OperatorMaskScreen::confirm);
  buttons->addWidget(cancel);
  buttons->addWidget(ok);
  column->addLayout(buttons);
}

void OperatorMaskScreen::setLens(int lens)
{
  m_lens = lens;
  refresh();
}

void OperatorMaskScreen::refresh()
{
  m_lens0->setChecked(m_lens == 0);
  m_lens1->setChecked(m_lens == 1);
  m_canvas->update();
}

// A lens without strokes still gets a file, fully transparent, so success always leaves two masks.
void OperatorMaskScreen::confirm()
{
  // A failure leaves the screen open, without a message; a lens-0 mask already written stays.
  if (!renderMask(m_strokes0, m_brush, m_preview0, m_maskPath0))
    return;
  if (!renderMask(m_strokes1, m_brush, m_preview1, m_maskPath1))
    return;
  accept();
}

}  // namespace quarlis::app
