/*
 * Reads the saved list of extra clouds and shows the current list as rows with an eye and a remove
 * button. The panel keeps no layer state: each refresh builds the rows from the screen, and clicks
 * call the screen back with the row's index. Those indices hold only for the list the rows were
 * built from, so refresh() has to run after the list changes.
 */
#include "app/viewer/layers_panel.h"

#include "app/core/loc.h"
#include "app/viewer/viewer_screen.h"
#include "app/widgets/icons.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace quarlis::app {

std::optional<LayersFileContent> parseLayersFile(const QByteArray& text)
{
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject())
    return std::nullopt;
  const QJsonObject root = doc.object();
  LayersFileContent out;
  // A missing or mistyped value falls back to visible for the main cloud, while the extra layers
  // below fall back to hidden.
  out.mainVisible = root.value(QStringLiteral("mainVisible")).toBool(true);
  // A "layers" value that is not an array reads as an empty one, and an entry that is not an
  // object has no file and is skipped.
  for (const QJsonValue& v : root.value(QStringLiteral("layers")).toArray()) {
    const QJsonObject o = v.toObject();
    const QJsonValue file = o.value(QStringLiteral("file"));
    if (!file.isString())
      continue;
    LayersFileEntry e;
    e.file = file.toString();
    // The file's last part stands in only when "name" is absent; a name that is present but not a
    // string becomes empty.
    e.name = o.contains(QStringLiteral("name")) ? o.value(QStringLiteral("name")).toString() : lastPathPart(e.file);
    // A JSON number holds every 32-bit colour exactly.
    const QJsonValue color = o.value(QStringLiteral("color"));
    if (color.isDouble()) {
      const double c = color.toDouble();
      // The range is checked before the cast, because converting a double outside the 32-bit range
      // is undefined. 4294901760 becomes 0xFFFF0000, opaque red; a negative or larger number
      // leaves the entry's default colour.
      if (c >= 0 && c <= 4294967295.0)
        e.color = QRgb(quint32(c));
    }
    e.visible = o.value(QStringLiteral("visible")).toBool(false);
    out.layers.push_back(std::move(e));
  }
  return out;
}

namespace {

QToolButton* eye(bool open, QWidget* parent)
{
  auto* b = new QToolButton(parent);
  b->setAutoRaise(true);
  b->setIcon(materialIcon(open ? QStringLiteral("visibility") : QStringLiteral("visibility_off"),
                          open ? QColor(Qt::white) : QColor(255, 255, 255, 110)));
  b->setIconSize(QSize(18, 18));
  return b;
}

}  // namespace

LayersPanel::LayersPanel(ViewerScreen& screen, QWidget* parent) : QWidget(parent), m_s(screen)
{
  setObjectName(QStringLiteral("layersPanel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(2, 2, 2, 2);
  column->setSpacing(4);
  auto* header = new QLabel(l10n::tr(QStringLiteral("layers")), this);
  header->setStyleSheet(QStringLiteral("color:#22D3EE;letter-spacing:1px;font-weight:600;"));
  column->addWidget(header);
  m_rows = new QWidget(this);
  auto* rows = new QVBoxLayout(m_rows);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(2);
  column->addWidget(m_rows);
  setFixedWidth(226 - 16);
  // Needs m_rows and its layout, so it comes last.
  refresh();
}

void LayersPanel::refresh()
{
  QLayout* rows = m_rows->layout();
  // takeAt() hands over the layout item but not its widget, so the two are freed separately. The
  // widget goes through deleteLater() because a refresh may be reached from a click on one of its
  // own buttons, which must survive until the handler returns; hiding it keeps the old row from
  // showing meanwhile.
  while (QLayoutItem* item = rows->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  auto row = [this, rows](QWidget* lead, const QString& text, bool visible, const QString& name) {
    auto* r = new QWidget(m_rows);
    r->setObjectName(name);
    auto* h = new QHBoxLayout(r);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    lead->setParent(r);
    h->addWidget(lead);
    auto* label = new QLabel(r);
    // Elided to 120 pixels so that long names leave room for the buttons; the tooltip keeps the
    // full text.
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, 120));
    label->setToolTip(text);
    h->addWidget(label, 1);
    QToolButton* e = eye(visible, r);
    e->setObjectName(QStringLiteral("eye"));
    h->addWidget(e);
    rows->addWidget(r);
    return std::pair{r, e};
  };
  auto* icon = new QLabel;
  icon->setPixmap(materialIcon(QStringLiteral("layers"), QColor(Qt::white)).pixmap(16, 16));
  auto [main, mainEye] = row(icon, l10n::tr(QStringLiteral("main_cloud")), m_s.mainVisible(), QStringLiteral("mainLayer"));
  (void)main;
  connect(mainEye, &QToolButton::clicked, this, [this] { m_s.setMainVisible(!m_s.mainVisible()); });
  const std::vector<ViewerLayer>& layers = m_s.layers();
  for (size_t i = 0; i < layers.size(); ++i) {
    auto* swatch = new QLabel;
    swatch->setFixedSize(12, 12);
    // fromRgba() and HexArgb both keep the alpha, so a translucent layer gets a translucent
    // swatch.
    swatch->setStyleSheet(QStringLiteral("background:%1;border-radius:3px;")
                              .arg(QColor::fromRgba(layers[i].color).name(QColor::HexArgb)));
    auto [r, e] = row(swatch, layers[i].name, layers[i].visible, QStringLiteral("layer%1").arg(i));
    // Visibility is read at the time of the click, so the button flips the current state and not
    // the one drawn. The index is captured by value because the loop variable is gone by then.
    connect(e, &QToolButton::clicked, this, [this, i] { m_s.setLayerVisible(i, !m_s.layers()[i].visible); });
    auto* remove = new QToolButton(r);
    remove->setObjectName(QStringLiteral("remove"));
    remove->setAutoRaise(true);
    remove->setIcon(materialIcon(QStringLiteral("delete_outline"), QColor(Qt::white)));
    remove->setIconSize(QSize(18, 18));
    r->layout()->addWidget(remove);
    // Removing layer 1 of three moves layer 2 down to index 1, so rows left from before would act
    // on the wrong layer or past the end.
    connect(remove, &QToolButton::clicked, this, [this, i] { m_s.removeLayer(i); });
  }
  adjustSize();
}

}  // namespace quarlis::app
