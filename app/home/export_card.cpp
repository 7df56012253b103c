/*
 * Lets the user choose what to export from a scan, set the options and start the extraction, with
 * one shared AppModel holding the choices. build() creates the widgets once, most of them without
 * text; refresh() then derives their texts, visibility and checked state from the model. Handlers
 * go the other way: they write to the model and, in most cases, call notify(). Dialogs, extraction
 * and cloud calls go through callable members, which the constructor fills with defaults and which
 * are tested before use. Some refresh steps also correct a model value that the current scan
 * cannot offer, and do so silently.
 */
#include "app/home/export_card.h"

#include "app/cloud/cloud_splat.h"
#include "app/core/durees_extraction.h"
#include "app/core/loc.h"
#include "app/home/card_parts.h"
#include "app/home/photos360_offer.h"
#include "app/home/splat_panel.h"
#include "app/models/app_model.h"
#include "app/tours/dido360_card.h"
#include "app/tours/dido_import.h"
#include "app/tours/visite360.h"
#include "app/widgets/busy_spinner.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"
#include "app/widgets/tooltip_delay.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPromise>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>
#include <memory>

namespace quarlis::app {

// A frame that answers a tap (press and release inside it).
class TapFrame : public QFrame {
 public:
  using QFrame::QFrame;
  // May stay empty, in which case a tap does nothing.
  std::function<void()> onTap;

 protected:
  // A tap counts on release, so the user can still cancel it by dragging out of the frame before
  // letting go of the button.
  void mouseReleaseEvent(QMouseEvent* e) override
  {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && isEnabled() && onTap)
      onTap();
    QFrame::mouseReleaseEvent(e);
  }
  // A plain widget ignores a press and lets it pass to its parent. Accepting it makes this frame
  // the one that receives the matching release, on which onTap depends.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
};

// One line of text cut with an ellipsis at the width it is given; text() keeps it whole.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  // Paints text() directly and does not call QLabel's own painting, so a pixmap or rich text given
  // to this label would not be rendered. The cut is worked out again at each paint and therefore
  // follows a resize.
  void paintEvent(QPaintEvent*) override
  {
    QPainter p(this);
    p.setPen(palette().color(foregroundRole()));
    const QRect r = contentsRect();
    p.drawText(r, int(alignment()), fontMetrics().elidedText(text(), Qt::ElideRight, r.width()));
  }
};

namespace {

// A wrapped text that takes the width it is given, and the height that width needs.
QSizePolicy wrapped()
{
  // Ignored makes the layout disregard the text's preferred width, so a long translated sentence
  // cannot force the whole card wider. Height-for-width then lets the row grow as the text wraps.
  QSizePolicy p(QSizePolicy::Ignored, QSizePolicy::Preferred);
  p.setHeightForWidth(true);
  return p;
}

// Colour of the base status line in refreshGeo() when a base is at hand, either as a chosen file
// or inside the recording.
const QColor kGreen(0x66, 0xBB, 0x6A);

QLabel* iconLabel(QWidget* parent, const QString& name, QColor colour = {}, int size = 20)
{
  return parts::icon(parent, name, colour, size);
}

// The iconName property remembers what the label shows, so repeated refreshes do not render the
// same pixmap again. Only the name is compared: a new colour or size under the same name leaves
// the pixmap as it is.
void setIcon(QLabel* l, const QString& name, QColor colour = {}, int size = 20)
{
  if (l->property("iconName").toString() == name)
    return;
  l->setPixmap(materialIcon(name, colour).pixmap(size, size));
  l->setProperty("iconName", name);
}

QToolButton* helpButton(QWidget* parent, const char* object)
{
  auto* b = new QToolButton(parent);
  b->setObjectName(QLatin1String(object));
  b->setIcon(materialIcon(QStringLiteral("help_outline")));
  b->setAutoRaise(true);
  return b;
}

QPushButton* chipButton(QWidget* parent, const char* object) { return parts::chip(parent, object); }

using parts::line;
using parts::rowOf;
using parts::setChip;

// The rule is bound to the object name, as in "#typeCloud{...}", so that the border and background
// apply to the card and not to the labels inside it. The tint needs the HexArgb form, because the
// plain colour name would drop its 14 % opacity.
QString typeCardStyle(const char* object, bool selected)
{
  const ColourScheme& s = theme();
  QColor tint = s.primary;
  tint.setAlphaF(0.14f);
  return selected ? QStringLiteral("#%1{border:2px solid %2;border-radius:10px;background:%3;}")
                        .arg(QLatin1String(object), s.primary.name(), tint.name(QColor::HexArgb))
                  : QStringLiteral("#%1{border:1px solid %2;border-radius:10px;}")
                        .arg(QLatin1String(object), s.outlineVariant.name());
}

// The two labels get the same object names in each card, and the card is the scope of the search:
// setSelected(), build() and refreshTypes() reach them with findChild(). Renaming one here means
// renaming it there too, as the result is used without a null check.
TapFrame* typeCard(QWidget* parent, const char* object, const QString& icon, const QString& title)
{
  auto* card = new TapFrame(parent);
  card->setObjectName(QLatin1String(object));
  card->setCursor(Qt::PointingHandCursor);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(12, 10, 12, 10);
  column->setSpacing(2);
  auto* top = new QHBoxLayout;
  top->addWidget(iconLabel(card, icon, theme().primary));
  auto* name = new QLabel(title, card);
  name->setObjectName(QStringLiteral("typeTitle"));
  top->addWidget(name, 1);
  column->addLayout(top);
  auto* sub = new QLabel(card);
  sub->setObjectName(QStringLiteral("typeSubtitle"));
  sub->setProperty("role", "muted");
  column->addWidget(sub);
  return card;
}

// Expects a card made by typeCard(). The bold title repeats the selection, so it does not rest on
// the border colour alone.
void setSelected(TapFrame* card, bool selected)
{
  card->setStyleSheet(typeCardStyle(card->objectName().toLatin1().constData(), selected));
  auto* title = card->findChild<QLabel*>(QStringLiteral("typeTitle"));
  QFont f = title->font();
  f.setBold(selected);
  title->setFont(f);
}

}  // namespace

// The LAS kind wins over the format flags. Among the flags XYZ comes before E57, and PLY is the
// answer when neither is set, even if exportPly is false.
QString ExportCard::selectedFormat(const AppModel& m)
{
  if (m.exportKind == ExportKind::las)
    return QStringLiteral("LAS");
  if (m.exportXyz)
    return QStringLiteral("XYZ");
  if (m.exportE57)
    return QStringLiteral("E57");
  return QStringLiteral("PLY");
}

// Uses the same threshold as pressExtract(): with several roots and 3 bags the label gives the
// count and the format, with 1 bag only the format. Change both together, or the button will
// announce something other than what it starts.
QString ExportCard::extractLabel(const AppModel& m)
{
  if (m.multiRoot && m.bagCount() > 1)
    return l10n::trf("extract_all_fmt", m.bagCount(), selectedFormat(m));
  return l10n::trf("extract_fmt", selectedFormat(m));
}

// Turns the raw stage text into one or two lines. The text is either a single stage word or fields
// separated by bars; with no stage at all the model's general status is shown.
QString ExportCard::stageLine(const AppModel& m)
{
  const QString& s = m.stageText;
  if (s.isEmpty())
    return m.shownStatus();
  // A stage word without a text of its own (the engine's "fill") shows the status rather than a raw key.
  auto word = [&](const QString& w) {
    const QString key = QStringLiteral("stage_") + w;
    return Loc::hasKey(key) ? l10n::tr(key) : m.status;
  };
  const int bar = int(s.indexOf('|'));
  if (bar < 0)
    return word(s);
  // The word ends at the first bar and the detail starts after the last, so fields in between are
  // dropped: "fill|x|essai 3/7" gives the word "fill" and the detail "essai 3/7".
  QString detail = s.mid(s.lastIndexOf('|') + 1);
  // The engine counts its trials in French ("essai 3/7"); the window says it in its own language.
  if (detail.startsWith(QStringLiteral("essai ")))
    detail = l10n::trf("stage_trial_fmt", detail.mid(6));
  return word(s.left(bar)) + '\n' + detail;
}

// Expects progress as a fraction. Below 0.9 whole percents are enough, so 0.456 reads "46 %"; from
// 0.9 on one decimal is kept, so 0.996 shows as 99.6 and is not rounded up to 100 while work
// remains. The decimal sign follows the locale.
QString ExportCard::percentText(const AppModel& m)
{
  QLocale locale;
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  const double p = m.progress;
  QString text = locale.toString(p * 100.0, 'f', p >= 0.9 ? 1 : 0) + QStringLiteral(" %");
  // The time is added only when the model has one, and a negative value is shown as zero.
  if (const auto ms = m.extractElapsedMs())
    text += QStringLiteral(" · ⏱ ") + DureesExtraction::formater(std::chrono::milliseconds(std::max<qint64>(0, *ms)));
  return text;
}

// Accepts a comma or a point, so "0,05" and "0.05" both give 0.05. Empty text, words, negative
// numbers and infinities all give 0.0, which makes zero the one value for "no usable step".
double ExportCard::parseColorStep(QString text)
{
  text.replace(',', '.');
  bool ok = false;
  const double v = text.trimmed().toDouble(&ok);  // QString reads numbers in the C locale
  return ok && std::isfinite(v) && v > 0 ? v : 0.0;
}

// The callables are assigned before refresh(), since that call may already use sourceDisponible.
// build() must also come first, because refresh() uses the widget pointers without checking them.
ExportCard::ExportCard(AppModel& model, QWidget* parent) : QFrame(parent), m_model(model)
{
  setObjectName(QStringLiteral("exportCard"));
  setFrameShape(QFrame::StyledPanel);
  pickBaseFile = [](QWidget* parent) { return QFileDialog::getOpenFileName(parent); };
  pickCrs = [](QWidget* context) { return showCrsPicker(context); };
  // The flag is true when the offer comes before an extraction and false when the user asks for an
  // update with the button.
  offerPhotos360 = [this](const QString& folder, bool avant) {
    return Photos360Offer::proposer(this, folder, avant);
  };
  projectHasDido = &DidoImport::projectHasDido;
  sourceDisponible = &Visite360::sourceDisponible;
  runExtract = [this] { return m_model.extract(); };
  runExtractAll = [this] { return m_model.extractAll(); };
  adminCached = &DidazEvidi::adminCached;
  submitLidarExtraction = &DidazEvidi::submitLidarExtraction;
  build();
  refresh();
}

// The order of the addWidget() calls is the order on screen. The cloud options and the splat panel
// are both created here, and refresh() shows one of them at a time.
void ExportCard::build()
{
  const ColourScheme& s = theme();
  // One sheet on the card styles its children through their "role" property. Qt evaluates such
  // selectors when a widget is polished, so the role is set when the widget is created; changing
  // it later would need a repolish to take effect.
  setStyleSheet(QStringLiteral(
                    "QPushButton[role=\"chip\"]{border-radius:8px;padding:4px 12px;border:1px solid %1;color:%2;"
                    "background:transparent;}"
                    "QPushButton[role=\"chip\"]:checked{background:%3;color:%4;border-color:%3;}"
                    "QPushButton[role=\"chip\"]:disabled{color:%5;border-color:%6;}"
                    "QPushButton[role=\"link\"]{border:none;padding:0;color:%7;text-decoration:underline;}"
                    "QPushButton:disabled{color:%5;border-color:%6;}"
                    "QPushButton[role=\"filled\"]:disabled{background:%8;color:%5;}"
                    "#crsTile,#panoTile{border-radius:8px;}"
                    "#crsTile:hover,#panoTile:hover{background:%8;}")
                    .arg(s.outline.name(), s.onSurface.name(), s.secondaryContainer.name(),
                         s.onSecondaryContainer.name(), s.onSurfaceVariant.name(), s.outlineVariant.name(),
                         s.primary.name(), s.surfaceContainerHigh.name()));
  auto* column = new QVBoxLayout(this);
  column->setSpacing(10);

  auto* heading = new TapFrame(this);
  heading->setObjectName(QStringLiteral("exportHeading"));
  auto* headingRow = new QHBoxLayout(heading);
  headingRow->setContentsMargins(0, 0, 0, 0);
  m_heading = new QLabel(heading);
  m_heading->setStyleSheet(QStringLiteral("color:%1;font-size:11px;font-weight:600;letter-spacing:1px;")
                               .arg(s.primary.name()));
  headingRow->addWidget(m_heading);
  headingRow->addStretch(1);
  // headingTapped is looked up at the moment of the tap, so it can be assigned after the card is
  // built.
  heading->onTap = [this] {
    if (headingTapped)
      headingTapped();
  };
  column->addWidget(heading);

  QWidget* typeRow = parts::flow(this, "typeCards");
  QLayout* types = typeRow->layout();
  // The empty title, like the LAS subtitle, is translated text and is filled in by refreshTypes().
  // Names that are the same in every language are set here once.
  m_typeCloud = typeCard(this, "typeCloud", QStringLiteral("scatter_plot"), QString());
  m_typeLas = typeCard(this, "typeLas", QStringLiteral("public"), QStringLiteral("LAS"));
  m_typeSplat = typeCard(this, "typeGsplat", QStringLiteral("auto_awesome"), QStringLiteral("Gaussian Splat"));
  m_typeCloud->findChild<QLabel*>(QStringLiteral("typeSubtitle"))->setText(QStringLiteral("XYZ · PLY · E57"));
  m_typeSplat->findChild<QLabel*>(QStringLiteral("typeSubtitle"))->setText(QStringLiteral("3DGS"));
  m_typeCloud->onTap = [this] { chooseKind(ExportKind::cloud); };
  m_typeLas->onTap = [this] { chooseKind(ExportKind::las); };
  m_typeSplat->onTap = [this] { chooseKind(ExportKind::gsplat); };
  for (TapFrame* t : {m_typeCloud, m_typeLas, m_typeSplat}) {
    t->setMinimumWidth(190);
    types->addWidget(t);
  }
  column->addWidget(typeRow);

  column->addWidget(buildProgressBlock());

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  column->addWidget(divider);

  m_options = buildCloudViews();
  column->addWidget(m_options);
  m_splatPanel = new SplatPanel(m_model, this);
  // The lambda goes through the card's own member at call time, so replacing projectHasDido on the
  // card also changes what the panel asks. Without a callable the answer is false.
  m_splatPanel->projectHasDido = [this](const QString& folder) { return projectHasDido && projectHasDido(folder); };
  column->addWidget(m_splatPanel);

  column->addWidget(buildExtractBlock());
  column->addStretch(1);  // any spare height below the card's content
}

// The bar is a thin line without text; the stage, the spinner and the percentage share the row
// under it. refreshProgress() hides the whole block when nothing runs.
QWidget* ExportCard::buildProgressBlock()
{
  m_progressBlock = new QWidget(this);
  m_progressBlock->setObjectName(QStringLiteral("progressBlock"));
  auto* progress = new QVBoxLayout(m_progressBlock);
  progress->setContentsMargins(0, 0, 0, 0);
  progress->setSpacing(4);
  m_progressBar = new QProgressBar(m_progressBlock);
  m_progressBar->setObjectName(QStringLiteral("progressBar"));
  m_progressBar->setTextVisible(false);
  m_progressBar->setFixedHeight(4);
  progress->addWidget(m_progressBar);
  auto* progressRow = new QHBoxLayout;
  m_stageLine = new QLabel(m_progressBlock);
  m_stageLine->setObjectName(QStringLiteral("stageLine"));
  m_stageLine->setWordWrap(true);
  m_stageLine->setSizePolicy(wrapped());
  m_stageLine->setMaximumHeight(2 * fontMetrics().lineSpacing() + 2);  // two lines at most
  m_spinner = new BusySpinner(m_progressBlock, {16, 2, theme().primary, 30, 60});
  m_percent = new QLabel(m_progressBlock);
  m_percent->setObjectName(QStringLiteral("percent"));
  progressRow->addWidget(m_stageLine, 1);
  progressRow->addWidget(m_spinner);
  progressRow->addWidget(m_percent);
  progress->addLayout(progressRow);
  return m_progressBlock;
}

// The main button and the ones under it.
QWidget* ExportCard::buildExtractBlock()
{
  const ColourScheme& s = theme();
  m_extractBlock = new QWidget(this);
  m_extractBlock->setObjectName(QStringLiteral("extractBlock"));
  auto* extract = new QVBoxLayout(m_extractBlock);
  extract->setContentsMargins(0, 4, 0, 0);
  m_extract = new QPushButton(materialIcon(QStringLiteral("flash_on"), s.onPrimary), QString(), m_extractBlock);
  m_extract->setObjectName(QStringLiteral("extractButton"));
  m_extract->setProperty("role", "filled");
  m_extract->setMinimumHeight(40);
  extract->addWidget(m_extract);
  m_photosUpdate = new QPushButton(materialIcon(QStringLiteral("panorama"), s.primary), QString(), m_extractBlock);
  m_photosUpdate->setObjectName(QStringLiteral("photos360Update"));
  m_photosUpdate->setProperty("role", "text");
  extract->addWidget(m_photosUpdate, 0, Qt::AlignRight);
  connect(m_extract, &QPushButton::clicked, this, &ExportCard::pressExtract);
  // Offers the 360 photos again for a scan already extracted. The returned future is dropped, so
  // nothing here waits for the answer, and an exception from the call is swallowed so that it does
  // not escape into Qt's event handling.
  connect(m_photosUpdate, &QPushButton::clicked, this, [this] {
    if (!m_model.isRawBag() || !offerPhotos360)
      return;
    try {
      offerPhotos360(bagFolder(), false);
    } catch (...) {
    }
  });
  m_varuCloud = new QPushButton(materialIcon(QStringLiteral("cloud_upload"), s.primary), QString(), m_extractBlock);
  m_varuCloud->setObjectName(QStringLiteral("varuCloud"));
  extract->addWidget(m_varuCloud);
  m_varuSoon = new QLabel(m_extractBlock);
  m_varuSoon->setObjectName(QStringLiteral("varuSoon"));
  m_varuSoon->setProperty("role", "muted");
  m_varuSoon->setWordWrap(true);
  m_varuSoon->setStyleSheet(QStringLiteral("font-size:11px;"));
  extract->addWidget(m_varuSoon);
  connect(m_varuCloud, &QPushButton::clicked, this, &ExportCard::startVaruCloud);
  return m_extractBlock;
}

// Runs in three steps: a confirmation, a modal progress dialog during the submission, then a
// message with the outcome. Each step ends in a callback that may come after the card is gone,
// hence the QPointer tested at the start of each.
void ExportCard::startVaruCloud()
{
  if (!m_model.folder || !submitLidarExtraction)
    return;
  QPointer<ExportCard> self(this);
  ConfirmDialog::ask(this, {l10n::tr("vaduvezud_btn"), l10n::tr("vaduvezud_confirm"), l10n::tr("cancel"), l10n::tr("ok")},
                     [self](bool yes) {
                       if (!self || !yes)
                         return;
                       // Nothing else can be reached while the files go.
                       auto* progress = new QDialog(self->window());
                       // eventFilter() recognises the dialog by this name, so the two strings must
                       // stay equal.
                       progress->setObjectName(QStringLiteral("varuCloudProgress"));
                       progress->setModal(true);
                       // Removes the close button from the title bar; together with the event
                       // filter this keeps the dialog up until the submission ends.
                       progress->setWindowFlags(progress->windowFlags() & ~Qt::WindowCloseButtonHint);
                       auto* row = new QHBoxLayout(progress);
                       row->addWidget(new BusySpinner(progress, {16, 2, theme().primary, 30, 60}));
                       auto* step = new QLabel(l10n::tr("cloud_step_zip"), progress);
                       step->setObjectName(QStringLiteral("step"));
                       row->addWidget(step, 1);
                       progress->installEventFilter(self);  // Escape does not close it
                       progress->open();
                       // The submission reports its steps and its end through callbacks that can
                       // outlive these widgets. The guarded pointers turn a late report into a
                       // no-op.
                       QPointer<QLabel> stepLabel(step);
                       QPointer<QDialog> dialog(progress);
                       self->submitLidarExtraction(*self->m_model.folder, [stepLabel](const QString& text) {
                             if (stepLabel)
                               stepLabel->setText(text);
                           })
                           .then(self, [self, dialog](const std::pair<bool, QString>& answer) {
                             if (dialog)
                               dialog->deleteLater();
                             if (!self)
                               return;
                             // The second member has two meanings: on success it is the value put
                             // in place of {n} in the translated message, on failure it is the
                             // message itself.
                             SnackBar::show(self,
                                            answer.first ? fillNamed(l10n::tr("vaduvezud_sent"), u"{n}", answer.second)
                                                         : answer.second,
                                            8000);
                           });
                     });
}

// Builds one line with an icon, a title, a help button and a switch. The three widgets are handed
// back through the reference parameters, so that the caller's members can be refreshed later;
// onChanged receives the new state of the switch.
QWidget* ExportCard::optionRow(const char* object, const QString& icon, QCheckBox*& toggle, QLabel*& title,
                               QToolButton*& help, const std::function<void(bool)>& onChanged)
{
  // Created under the card, then moved to the option panel by the layout that receives it.
  QWidget* w = line(this, object);
  rowOf(w)->addWidget(iconLabel(w, icon, theme().primary));
  title = new ElidedLabel(w);
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  rowOf(w)->addWidget(title, 1);
  help = helpButton(w, "help");
  setTooltipDelay(help, 400);
  rowOf(w)->addWidget(help);
  toggle = new QCheckBox(w);
  toggle->setObjectName(QStringLiteral("switch"));
  rowOf(w)->addWidget(toggle);
  // clicked comes only from the user, unlike toggled. refresh() can therefore call setChecked()
  // without writing to the model again.
  connect(toggle, &QCheckBox::clicked, this, [onChanged](bool on) { onChanged(on); });
  QToolButton* h = help;
  QLabel* t = title;
  // Title and explanation are read from the tooltips at the time of the click. Each refresh method
  // that shows such a row has to set both tooltips, or the dialog opens empty.
  connect(h, &QToolButton::clicked, this, [this, h, t] { InfoDialog::tell(this, t->toolTip(), h->toolTip()); });
  return w;
}

// Output format: one at a time.
void ExportCard::buildFormatLines(QWidget* panel, QVBoxLayout* column)
{
  // The chips do not exclude each other by themselves: pickFormat() sets the flags in the model,
  // and refreshFormatLines() checks the right chip from them.
  m_fmtLine = parts::flow(panel, "formatLine");
  m_fmtPly = chipButton(m_fmtLine, "fmtPly");
  m_fmtXyz = chipButton(m_fmtLine, "fmtXyz");
  m_fmtE57 = chipButton(m_fmtLine, "fmtE57");
  for (QPushButton* b : {m_fmtPly, m_fmtXyz, m_fmtE57})
    m_fmtLine->layout()->addWidget(b);
  connect(m_fmtPly, &QPushButton::clicked, this, [this] { pickFormat(QStringLiteral("ply")); });
  connect(m_fmtXyz, &QPushButton::clicked, this, [this] { pickFormat(QStringLiteral("xyz")); });
  connect(m_fmtE57, &QPushButton::clicked, this, [this] { pickFormat(QStringLiteral("e57")); });
  column->addWidget(m_fmtLine);

  m_xyzLine = line(panel, "xyzLine");
  m_xyzLabel = new QLabel(m_xyzLine);
  m_xyzMode = new QComboBox(m_xyzLine);
  m_xyzMode->setObjectName(QStringLiteral("xyzMode"));
  // The position of an entry is the value stored in xyzMode, so the order must not change. The
  // middle entry is translated text, filled in by refreshFormatLines().
  m_xyzMode->addItems({QStringLiteral("X Y Z"), QString(), QStringLiteral("X Y Z + RGB")});
  rowOf(m_xyzLine)->addWidget(m_xyzLabel);
  rowOf(m_xyzLine)->addWidget(m_xyzMode);
  rowOf(m_xyzLine)->addStretch(1);
  // activated reports a choice by the user and stays silent when refreshFormatLines() sets the
  // index.
  connect(m_xyzMode, &QComboBox::activated, this, [this](int index) {
    m_model.xyzMode = index;
    m_model.notify();
  });
  column->addWidget(m_xyzLine);

  m_noGnss = new QLabel(panel);
  m_noGnss->setObjectName(QStringLiteral("noGnssHint"));
  m_noGnss->setProperty("role", "muted");
  m_noGnss->setWordWrap(true);
  m_noGnss->setStyleSheet(QStringLiteral("font-size:11px;"));
  column->addWidget(m_noGnss);
}

// Colour from the cameras.
void ExportCard::buildColourLines(QWidget* panel, QVBoxLayout* column)
{
  const ColourScheme& s = theme();
  m_colorizeTile = line(panel, "colorizeTile");
  rowOf(m_colorizeTile)->addWidget(iconLabel(m_colorizeTile, QStringLiteral("palette"), s.primary));
  auto* colorizeText = new QVBoxLayout;
  colorizeText->setSpacing(0);
  m_colorizeTitle = new QLabel(m_colorizeTile);
  m_colorizeHint = new QLabel(m_colorizeTile);
  m_colorizeHint->setObjectName(QStringLiteral("colorizeHint"));
  m_colorizeHint->setWordWrap(true);
  m_colorizeHint->setSizePolicy(wrapped());
  colorizeText->addWidget(m_colorizeTitle);
  colorizeText->addWidget(m_colorizeHint);
  rowOf(m_colorizeTile)->addLayout(colorizeText, 1);
  m_colorize = new QCheckBox(m_colorizeTile);
  m_colorize->setObjectName(QStringLiteral("colorizeSwitch"));
  rowOf(m_colorizeTile)->addWidget(m_colorize);
  // The box has already flipped by the time this runs. When colour is blocked the model is forced
  // to false and notified, so that a refresh can put the box back, and the message tells the user
  // why.
  connect(m_colorize, &QCheckBox::clicked, this, [this](bool on) {
    if (on && m_model.colorizeBlocked()) {
      m_model.colorize = false;
      m_model.notify();
      SnackBar::show(this, l10n::tr("notice_hawk_no_color"), 10000);
      return;
    }
    m_model.colorize = on;
    m_model.notify();
  });
  column->addWidget(m_colorizeTile);

  m_colorSourceLine = line(panel, "colorSourceLine");
  m_colorSourceLabel = new QLabel(m_colorSourceLine);
  m_sourceScanner = chipButton(m_colorSourceLine, "colorSourceScanner");
  m_source360 = chipButton(m_colorSourceLine, "colorSource360");
  rowOf(m_colorSourceLine)->addWidget(m_colorSourceLabel);
  rowOf(m_colorSourceLine)->addWidget(m_sourceScanner);
  rowOf(m_colorSourceLine)->addWidget(m_source360);
  rowOf(m_colorSourceLine)->addStretch(1);
  // These two strings are the values that refreshColourLines() compares against, so a change of
  // spelling has to be made in both places.
  connect(m_sourceScanner, &QPushButton::clicked, this, [this] {
    m_model.colorSource = QStringLiteral("scanner");
    m_model.notify();
  });
  connect(m_source360, &QPushButton::clicked, this, [this] {
    m_model.colorSource = QStringLiteral("360");
    m_model.notify();
  });
  column->addWidget(m_colorSourceLine);

  m_camLine = line(panel, "cameraLine");
  m_camLabel = new QLabel(m_camLine);
  m_camCombo = new QComboBox(m_camLine);
  m_camCombo->setObjectName(QStringLiteral("cameraCombo"));
  m_camText = new QLabel(m_camLine);
  m_camText->setObjectName(QStringLiteral("cameraText"));
  m_stepLabel = new QLabel(m_camLine);
  m_step = new QLineEdit(m_camLine);
  m_step->setObjectName(QStringLiteral("colorStep"));
  m_step->setFixedWidth(64);
  for (QWidget* w : {static_cast<QWidget*>(m_camLabel), static_cast<QWidget*>(m_camCombo),
                     static_cast<QWidget*>(m_camText), static_cast<QWidget*>(m_stepLabel),
                     static_cast<QWidget*>(m_step)})
    rowOf(m_camLine)->addWidget(w);
  rowOf(m_camLine)->addStretch(1);
  // The stored choice is the entry's data, not its label: an empty string for all cameras, or
  // names such as "front,left,right". It is thus independent of the language.
  connect(m_camCombo, &QComboBox::activated, this, [this](int index) {
    m_model.colorCameras = m_camCombo->itemData(index).toString();
    m_model.notify();
  });
  // Kept at each keystroke without a notification: the field is not rebuilt under the user's cursor.
  connect(m_step, &QLineEdit::textEdited, this, [this](const QString& text) { m_model.colorStep = parseColorStep(text); });
  column->addWidget(m_camLine);
}

// Levelling, the operator trail with its distance, and the cloud density.
void ExportCard::buildCleaningLines(QWidget* panel, QVBoxLayout* column)
{
  m_autoLevelRow = optionRow("autoLevelRow", QStringLiteral("straighten"), m_autoLevel, m_autoLevelTitle,
                             m_autoLevelHelp, [this](bool on) {
                               m_model.autoLevel = on;
                               m_model.notify();
                             });
  column->addWidget(m_autoLevelRow);

  m_trailRow = optionRow("trailRow", QStringLiteral("cleaning_services"), m_trail, m_trailTitle, m_trailHelp,
                         [this](bool on) {
                           m_model.egoTrail = on;
                           m_model.notify();
                         });
  column->addWidget(m_trailRow);
  m_trailDistance = line(panel, "trailDistance");
  m_trailDistanceLabel = new QLabel(m_trailDistance);
  m_trailSlider = new QSlider(Qt::Horizontal, m_trailDistance);
  m_trailSlider->setObjectName(QStringLiteral("trailSlider"));
  m_trailSlider->setRange(0, 50);  // 0.5 .. 3.0 m in 0.05 m steps
  m_trailSlider->setPageStep(1);
  m_trailValue = new QLabel(m_trailDistance);
  m_trailValue->setObjectName(QStringLiteral("trailValue"));
  rowOf(m_trailDistance)->setContentsMargins(28, 0, 0, 0);
  rowOf(m_trailDistance)->addWidget(m_trailDistanceLabel);
  rowOf(m_trailDistance)->addWidget(m_trailSlider, 1);
  rowOf(m_trailDistance)->addWidget(m_trailValue);
  // Step 7 gives 0.5 + 0.35 = 0.85 and step 50 gives 3.0. Rounding to hundredths removes the
  // binary residue of the multiplication. valueChanged also fires when code moves the slider,
  // which is why refreshCleaningLines() blocks its signals.
  connect(m_trailSlider, &QSlider::valueChanged, this, [this](int step) {
    m_model.egoTrailRange = std::round((0.5 + 0.05 * step) * 100.0) / 100.0;
    m_model.notify();
  });
  column->addWidget(m_trailDistance);

  m_densityLine = line(panel, "densityLine");
  m_densityLabel = new QLabel(m_densityLine);
  m_densityHigh = chipButton(m_densityLine, "densityHigh");
  m_densityNormal = chipButton(m_densityLine, "densityNormal");
  rowOf(m_densityLine)->addWidget(m_densityLabel);
  rowOf(m_densityLine)->addWidget(m_densityHigh);
  rowOf(m_densityLine)->addWidget(m_densityNormal);
  rowOf(m_densityLine)->addStretch(1);
  // The two spacings are repeated in refreshCleaningLines(), which checks the chip whose value
  // matches the model.
  connect(m_densityHigh, &QPushButton::clicked, this, [this] {
    m_model.cloudSpacing = 0.005;
    m_model.notify();
  });
  connect(m_densityNormal, &QPushButton::clicked, this, [this] {
    m_model.cloudSpacing = 0.01;
    m_model.notify();
  });
  column->addWidget(m_densityLine);
}

// Trajectory method.
void ExportCard::buildSlamLine(QWidget* panel, QVBoxLayout* column)
{
  const ColourScheme& s = theme();
  m_slamLine = new QWidget(panel);
  m_slamLine->setObjectName(QStringLiteral("slamLine"));
  auto* slam = new QVBoxLayout(m_slamLine);
  slam->setContentsMargins(0, 0, 0, 0);
  auto* slamHeader = new QHBoxLayout;
  slamHeader->addWidget(iconLabel(m_slamLine, QStringLiteral("hub"), s.primary));
  m_slamTitle = new QLabel(m_slamLine);
  slamHeader->addWidget(m_slamTitle);
  m_slamHelp = helpButton(m_slamLine, "slamHelp");
  slamHeader->addWidget(m_slamHelp);
  slamHeader->addStretch(1);
  slam->addLayout(slamHeader);
  connect(m_slamHelp, &QToolButton::clicked, this,
          [this] { InfoDialog::tell(this, l10n::tr("slam_method"), l10n::tr("slam_method_hint")); });
  QWidget* chipRow = parts::flow(m_slamLine, "slamChips");
  QLayout* chips = chipRow->layout();
  // The index carries the meaning: 0 to 2 are the slamMode values of the new engine, and 3 stands
  // for the classic one. refreshSlamLine() lists its text keys in the same order.
  const char* names[4] = {"slamAuto", "slamLoops", "slamContinuous", "slamClassic"};
  for (int i = 0; i < 4; ++i) {
    m_slamChips[i] = chipButton(m_slamLine, names[i]);
    chips->addWidget(m_slamChips[i]);
    connect(m_slamChips[i], &QPushButton::clicked, this, [this, i] {
      // The classic choice leaves slamMode untouched, so the model still holds the mode last
      // picked for the new engine.
      if (i == 3) {
        m_model.useNewEngine = false;
      } else {
        m_model.useNewEngine = true;
        m_model.slamMode = i;
      }
      m_model.notify();
    });
  }
  slam->addWidget(chipRow);
  column->addWidget(m_slamLine);
}

// The measurable panorama: not offered yet.
void ExportCard::buildPanoTile(QWidget* panel, QVBoxLayout* column)
{
  const ColourScheme& s = theme();
  m_panoTile = new TapFrame(panel);
  m_panoTile->setObjectName(QStringLiteral("panoTile"));
  m_panoTile->setCursor(Qt::PointingHandCursor);
  auto* pano = new QHBoxLayout(m_panoTile);
  pano->setContentsMargins(0, 2, 0, 2);
  pano->addWidget(iconLabel(m_panoTile, QStringLiteral("360"), s.onSurfaceVariant));
  auto* panoText = new QVBoxLayout;
  panoText->setSpacing(0);
  m_panoTitle = new ElidedLabel(m_panoTile);
  m_panoTitle->setProperty("role", "muted");
  m_panoTitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_panoSubtitle = new QLabel(m_panoTile);
  m_panoSubtitle->setProperty("role", "muted");
  panoText->addWidget(m_panoTitle);
  panoText->addWidget(m_panoSubtitle);
  pano->addLayout(panoText, 1);
  m_panoSwitch = new QCheckBox(m_panoTile);
  m_panoSwitch->setObjectName(QStringLiteral("panoSwitch"));
  m_panoSwitch->setAttribute(Qt::WA_TransparentForMouseEvents);  // the tile takes the tap
  m_panoSwitch->setFocusPolicy(Qt::NoFocus);
  pano->addWidget(m_panoSwitch);
  // The tap only shows a message and changes nothing in the model; refreshSlamLine() keeps the
  // switch unchecked.
  m_panoTile->onTap = [this] { messageCam360(this); };
  column->addWidget(m_panoTile);

  // This warning is built here only for its place under the tile. Its visibility depends on the
  // engine, not on the panorama, and is decided in refreshSlamLine().
  m_varuWarning = line(panel, "varuWarning");
  rowOf(m_varuWarning)->addWidget(iconLabel(m_varuWarning, QStringLiteral("warning"), s.error), 0, Qt::AlignTop);
  m_varuWarningText = new QLabel(m_varuWarning);
  m_varuWarningText->setWordWrap(true);
  m_varuWarningText->setSizePolicy(wrapped());
  m_varuWarningText->setStyleSheet(QStringLiteral("color:%1;").arg(s.error.name()));
  rowOf(m_varuWarning)->addWidget(m_varuWarningText, 1);
  column->addWidget(m_varuWarning);
}

// Each builder appends its own lines to the shared column, so the order of the calls is the order
// on screen. The georeferencing switch comes last, directly above the panel it opens.
QWidget* ExportCard::buildCloudViews()
{
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("optionViews"));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  buildFormatLines(panel, column);
  buildColourLines(panel, column);
  buildCleaningLines(panel, column);
  buildSlamLine(panel, column);
  buildPanoTile(panel, column);

  m_georefRow = optionRow("georefRow", QStringLiteral("public"), m_georef, m_georefTitle, m_georefHelp,
                          [this](bool on) {
                            m_model.georef = on;
                            m_model.notify();
                          });
  column->addWidget(m_georefRow);

  m_geoPanel = buildGeoPanel();
  column->addWidget(m_geoPanel);
  return panel;
}

// Centimetres with the PPK or metres in real time.
QWidget* ExportCard::buildPrecisionLine(QWidget* panel)
{
  const ColourScheme& s = theme();
  QWidget* precision = line(panel, "precisionLine");
  rowOf(precision)->addWidget(iconLabel(precision, QStringLiteral("straighten"), s.primary));
  m_precisionLabel = new QLabel(precision);
  rowOf(precision)->addWidget(m_precisionLabel);
  // The two chips sit in a line of their own with no spacing, and lose their inner rounded corners
  // below, so that they look like one control with two halves.
  m_precisionChoice = line(precision, "precisionChoice");
  rowOf(m_precisionChoice)->setSpacing(0);
  m_precisionPpk = chipButton(m_precisionChoice, "precisionPpk");
  m_precisionPpk->setIcon(materialIcon(QStringLiteral("gps_fixed")));
  m_precisionPpk->setText(QStringLiteral("cm (PPK)"));
  m_precisionMeter = chipButton(m_precisionChoice, "precisionMeter");
  m_precisionMeter->setIcon(materialIcon(QStringLiteral("gps_not_fixed")));
  m_precisionPpk->setStyleSheet(QStringLiteral("border-top-right-radius:0;border-bottom-right-radius:0;"));
  m_precisionMeter->setStyleSheet(QStringLiteral("border-top-left-radius:0;border-bottom-left-radius:0;"));
  rowOf(m_precisionChoice)->addWidget(m_precisionPpk);
  rowOf(m_precisionChoice)->addWidget(m_precisionMeter);
  rowOf(precision)->addWidget(m_precisionChoice);
  // Takes the place of the two chips when the recording has no rover data for a PPK and there is
  // nothing to choose.
  m_precisionRealTime = new QLabel(precision);
  m_precisionRealTime->setObjectName(QStringLiteral("precisionRealTime"));
  m_precisionRealTime->setProperty("role", "muted");
  rowOf(precision)->addWidget(m_precisionRealTime);
  rowOf(precision)->addStretch(1);
  connect(m_precisionPpk, &QPushButton::clicked, this, [this] {
    m_model.usePPK = true;
    m_model.notify();
  });
  connect(m_precisionMeter, &QPushButton::clicked, this, [this] {
    m_model.usePPK = false;
    m_model.notify();
  });
  return precision;
}

// The PPK base: its file or the nearest station, and its position.
QWidget* ExportCard::buildBaseBlock(QWidget* panel)
{
  m_baseBlock = new QWidget(panel);
  m_baseBlock->setObjectName(QStringLiteral("baseBlock"));
  auto* base = new QVBoxLayout(m_baseBlock);
  base->setContentsMargins(28, 0, 0, 0);
  base->setSpacing(4);
  m_baseStatus = new ElidedLabel(m_baseBlock);
  m_baseStatus->setObjectName(QStringLiteral("baseStatus"));
  m_baseStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  base->addWidget(m_baseStatus);
  auto* linkRow = new QHBoxLayout;
  m_customBase = new QPushButton(m_baseBlock);
  m_customBase->setObjectName(QStringLiteral("customBase"));
  m_customBase->setProperty("role", "link");
  m_customBase->setCursor(Qt::PointingHandCursor);
  m_clearBase = new QToolButton(m_baseBlock);
  m_clearBase->setObjectName(QStringLiteral("clearBase"));
  m_clearBase->setIcon(materialIcon(QStringLiteral("close")));
  m_clearBase->setAutoRaise(true);
  m_clearBase->setIconSize(QSize(14, 14));
  linkRow->addWidget(m_customBase);
  linkRow->addWidget(m_clearBase);
  linkRow->addStretch(1);
  base->addLayout(linkRow);
  m_baseLlh = new QLineEdit(m_baseBlock);
  m_baseLlh->setObjectName(QStringLiteral("baseLlh"));
  base->addWidget(m_baseLlh);
  connect(m_customBase, &QPushButton::clicked, this, [this] {
    const QString path = pickBaseFile ? pickBaseFile(this) : QString();
    // A cancelled file dialog returns an empty path and leaves the current base alone. When a file
    // is chosen, the position already entered is passed along with it, so that changing the file
    // does not lose it.
    if (!path.isEmpty())
      m_model.setPpkBase(path, std::optional<std::optional<QString>>(m_model.ppkBaseLlh));
  });
  connect(m_clearBase, &QToolButton::clicked, this, [this] { m_model.setPpkBase(std::nullopt); });
  connect(m_baseLlh, &QLineEdit::textEdited, this, [this](const QString& text) {
    const QString t = text.trimmed();
    // There are two levels of optional: the outer one is engaged to say that a position is being
    // passed, and the inner one is the position. Blank text gives an engaged outer with an empty
    // inner, which differs from leaving the argument out as the clear button does.
    m_model.setPpkBase(m_model.ppkBase,
                       std::optional<std::optional<QString>>(t.isEmpty() ? std::nullopt : std::optional<QString>(t)));
  });
  return m_baseBlock;
}

QWidget* ExportCard::buildCrsTile(QWidget* panel)
{
  const ColourScheme& s = theme();
  m_crsTile = new TapFrame(panel);
  m_crsTile->setObjectName(QStringLiteral("crsTile"));
  m_crsTile->setCursor(Qt::PointingHandCursor);
  auto* crs = new QHBoxLayout(m_crsTile);
  crs->setContentsMargins(4, 4, 4, 4);
  m_crsIcon = iconLabel(m_crsTile, QStringLiteral("public"), s.primary);
  m_crsIcon->setObjectName(QStringLiteral("crsIcon"));
  crs->addWidget(m_crsIcon);
  auto* crsText = new QVBoxLayout;
  crsText->setSpacing(0);
  m_crsTitle = new QLabel(m_crsTile);
  m_crsTitle->setObjectName(QStringLiteral("crsTitle"));
  m_crsSubtitle = new QLabel(m_crsTile);
  m_crsSubtitle->setObjectName(QStringLiteral("crsSubtitle"));
  m_crsSubtitle->setProperty("role", "muted");
  m_crsSubtitle->setWordWrap(true);
  m_crsSubtitle->setSizePolicy(wrapped());
  m_crsSubtitle->setMaximumHeight(2 * fontMetrics().lineSpacing() + 2);
  crsText->addWidget(m_crsTitle);
  crsText->addWidget(m_crsSubtitle);
  crs->addLayout(crsText, 1);
  m_crsChevron = iconLabel(m_crsTile, QStringLiteral("chevron_right"));
  m_crsChevron->setObjectName(QStringLiteral("crsChevron"));
  crs->addWidget(m_crsChevron);
  // The button lies inside the tile but takes its own mouse events, so clearing the system does
  // not also open the picker.
  m_crsClear = new QToolButton(m_crsTile);
  m_crsClear->setObjectName(QStringLiteral("crsClear"));
  m_crsClear->setIcon(materialIcon(QStringLiteral("close")));
  m_crsClear->setAutoRaise(true);
  crs->addWidget(m_crsClear);
  connect(m_crsClear, &QToolButton::clicked, this, [this] {
    m_model.crs.reset();
    m_model.notify();
  });
  m_crsTile->onTap = [this] {
    if (!pickCrs)
      return;
    // The picker answers long after this handler has returned, and the model may be gone by then.
    QPointer<AppModel> model(&m_model);
    pickCrs(this).then(this, [model](const std::optional<CrsPickResult>& picked) {
      if (!model || !picked)
        return;  // cancelled or dismissed: the system stays
      // entry can itself be empty: the user then explicitly chose no projected system, and the
      // current one is cleared.
      model->crs = picked->entry;
      model->notify();
    });
  };
  return m_crsTile;
}

// Holds the precision, the PPK base and the coordinate system. refreshCloudViews() decides whether
// the panel shows, and refreshGeo() fills it.
QWidget* ExportCard::buildGeoPanel()
{
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("geoPanel"));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 6, 0, 0);
  column->setSpacing(6);
  column->addWidget(buildPrecisionLine(panel));
  column->addWidget(buildBaseBlock(panel));
  column->addWidget(buildCrsTile(panel));
  return panel;
}

// Returning true consumes the key before QDialog sees it and would close itself. Other events, and
// those of other objects, take the normal path.
bool ExportCard::eventFilter(QObject* watched, QEvent* event)
{
  // The cloud submission's progress closes only when the submission ends.
  if (watched->objectName() == QLatin1String("varuCloudProgress") && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
    return true;
  return QFrame::eventFilter(watched, event);
}

// Gives the directory that holds the selected recording, or an empty string when the selection is
// not a raw bag. selectedSource is used as an index only after isRawBag() has said yes, and the
// code relies on that test to mean a valid selection.
QString ExportCard::bagFolder() const
{
  if (!m_model.isRawBag())
    return {};
  return QFileInfo(m_model.sources[size_t(m_model.selectedSource)].src).absolutePath();
}

void ExportCard::chooseKind(ExportKind kind)
{
  m_model.setExportKind(kind);
  if (kind != ExportKind::gsplat)
    return;
  const QString folder = m_model.folder.value_or(QString());
  // Changes the splat source by itself only if the user has not picked one, it is not already
  // insta360, and the project is found to have matching data. A choice made by hand is thus never
  // overridden, and applyGsplat() runs only on a real change.
  if (!m_model.gsplatSourcePicked && m_model.gsplatSource != QLatin1String("insta360") && projectHasDido &&
      projectHasDido(folder)) {
    m_model.gsplatSource = QStringLiteral("insta360");
    m_model.applyGsplat();
  }
}

// Rewrites all four flags from one word, so at most one is true. The chips pass "ply", "xyz" or
// "e57", each of which clears exportLas; an unknown word would clear them all, and
// selectedFormat() would then say PLY.
void ExportCard::pickFormat(const QString& format)
{
  m_model.exportPly = format == QLatin1String("ply");
  m_model.exportXyz = format == QLatin1String("xyz");
  m_model.exportLas = format == QLatin1String("las");
  m_model.exportE57 = format == QLatin1String("e57");
  m_model.notify();
}

void ExportCard::pressExtract()
{
  // Tested again here even though refresh() disables the button, since a run may have started
  // after the last refresh.
  if (m_model.busy() || m_model.batchLabel)
    return;
  // A batch over several bags goes straight to its own run, without the photo offer that precedes
  // a single extraction.
  if (m_model.multiRoot && m_model.bagCount() >= 2) {
    if (runExtractAll)
      runExtractAll();
    return;
  }
  extractWithOffer();
}

// Chains the photo offer and the extraction. The returned future finishes when the extraction has
// ended or could not start; failures of either are swallowed, so a caller learns that the work is
// over but not how it went.
QFuture<void> ExportCard::extractWithOffer()
{
  // Starting from a finished future lets the same chain serve when there is no offer or when
  // making it throws.
  QFuture<void> offer = QtFuture::makeReadyFuture();
  if (m_model.isRawBag() && offerPhotos360) {
    try {
      offer = offerPhotos360(bagFolder(), true);
    } catch (...) {
      // the offer never stands in the way of the extraction
    }
  }
  // The promise has to outlive this function and be reachable from two nested continuations, and a
  // QPromise cannot be copied, so it is shared.
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  QFuture<void> result = done->future();
  QPointer<ExportCard> self(this);
  // Taking the QFuture itself, rather than nothing, makes the continuation run even if the offer
  // ended with an exception. waitForFinished() then rethrows it into the catch block, and the
  // extraction goes ahead.
  offer.then(this, [self, done](QFuture<void> offered) {
    try {
      offered.waitForFinished();
    } catch (...) {
    }
    QFuture<void> run;
    try {
      if (self && self->runExtract)
        run = self->runExtract();
    } catch (...) {
    }
    // run is still the default, invalid future if the card is gone, runExtract is not set or it
    // threw. There is then nothing to wait for, and the promise must be finished here or the
    // caller would wait for ever.
    if (!run.isValid()) {
      done->finish();
      return;
    }
    // No context object is given, so the promise is finished even if the card is destroyed during
    // the extraction.
    run.then([done](QFuture<void> finished) {
      try {
        finished.waitForFinished();
      } catch (...) {
      }
      done->finish();
    });
  });
  return result;
}

// Can be called at any time and as often as needed. Texts are fetched again on each call, so a
// change of language shows up too, and only the half that is visible, cloud options or splat
// panel, is brought up to date.
void ExportCard::refresh()
{
  m_heading->setText(l10n::tr("export"));
  refreshTypes();
  refreshProgress();
  const bool splat = m_model.exportKind == ExportKind::gsplat;
  // The splat panel carries its own start controls.
  m_options->setVisible(!splat);
  if (!splat)
    refreshCloudViews();
  m_splatPanel->setVisible(splat);
  if (splat)
    m_splatPanel->refresh();
  m_extractBlock->setVisible(!splat);
  if (!splat) {
    m_extract->setText(extractLabel(m_model));
    m_extract->setEnabled(!m_model.busy() && !m_model.batchLabel);
    const QString folder = bagFolder();
    // The update button makes sense only for a scan with a photos360 directory beside its
    // recording; an empty folder means no raw bag is selected.
    m_photosUpdate->setVisible(!folder.isEmpty() && QFileInfo(folder + QStringLiteral("/photos360")).isDir());
    m_photosUpdate->setText(l10n::tr("p360_update"));
    refreshVaruCloud();
  }
}

// The button is visible for any raw bag but enabled only once m_admin is true. Until then, and
// also after a negative answer, the notice under it stays visible.
void ExportCard::refreshVaruCloud()
{
  const bool bag = m_model.isRawBag();
  m_varuCloud->setVisible(bag);
  m_varuSoon->setVisible(bag && m_admin != true);
  if (!bag)
    return;
  if (!m_adminAsked) {
    // Set before the question is sent, so that refreshes arriving in the meantime do not ask
    // again. Each card asks once.
    m_adminAsked = true;
    // Asked once the card is in place (and its client set), answered later.
    QTimer::singleShot(0, this, [this] {
      if (!adminCached)
        return;
      // With the card as context, the answer is not delivered after its destruction. The refresh()
      // call does not loop, since m_adminAsked is already true.
      adminCached().then(this, [this](bool admin) {
        m_admin = admin;
        refresh();
      });
    });
  }
  m_varuCloud->setText(l10n::tr("extract_cloud_btn"));
  m_varuCloud->setEnabled(m_admin == true && !m_model.busy());
  m_varuSoon->setText(l10n::tr("vaduvezud_soon"));
}

// The splat type is hidden unless a raw bag is selected. The LAS subtitle tells in advance whether
// the file can be georeferenced, which depends on GPS data in the scan.
void ExportCard::refreshTypes()
{
  m_typeCloud->findChild<QLabel*>(QStringLiteral("typeTitle"))->setText(l10n::tr("type_cloud"));
  m_typeLas->findChild<QLabel*>(QStringLiteral("typeSubtitle"))
      ->setText(l10n::tr(m_model.hasGps() ? "las_georef" : "type_local"));
  m_typeSplat->setVisible(m_model.isRawBag());
  setSelected(m_typeCloud, m_model.exportKind == ExportKind::cloud);
  setSelected(m_typeLas, m_model.exportKind == ExportKind::las);
  setSelected(m_typeSplat, m_model.exportKind == ExportKind::gsplat);
}

void ExportCard::refreshProgress()
{
  const bool running = m_model.busy();
  m_progressBlock->setVisible(running);
  if (!running)
    return;
  if (m_model.progress > 0) {
    m_progressBar->setRange(0, 1000);
    // The bar counts in thousandths, so 0.456 becomes 456. The cap matters because QProgressBar
    // ignores a value outside its range: 1.02 would otherwise leave the bar where it was.
    m_progressBar->setValue(int(std::lround(std::min(1.0, m_model.progress) * 1000)));
  } else {
    m_progressBar->setRange(0, 0);  // running without a value
  }
  const QString stage = stageLine(m_model);
  m_stageLine->setText(stage);
  m_stageLine->setToolTip(stage);
  m_percent->setText(percentText(m_model));
}

// The format chips and the XYZ columns belong to the point cloud type, while the GNSS hint belongs
// to a LAS that cannot be georeferenced. The flags come ready-made from refreshCloudViews().
void ExportCard::refreshFormatLines(bool bag, bool las, bool lasGeo)
{
  AppModel& m = m_model;
  const bool cloud = !las;
  m_fmtLine->setVisible(cloud);
  if (cloud) {
    m_fmtPly->setText(l10n::tr("ply_bin"));
    m_fmtXyz->setText(l10n::tr("xyz_text"));
    m_fmtE57->setText(l10n::tr(bag ? "e57_full" : "e57_std"));
    setChip(m_fmtPly, m.exportPly);
    setChip(m_fmtXyz, m.exportXyz);
    setChip(m_fmtE57, m.exportE57);
  }
  m_xyzLine->setVisible(cloud && m.exportXyz);
  if (cloud && m.exportXyz) {
    m_xyzLabel->setText(l10n::tr("xyz_columns"));
    m_xyzMode->setItemText(1, l10n::tr("xyz_intensity"));
    const QSignalBlocker block(m_xyzMode);
    // Clamped to the three entries of the list, so a stored value of 7 selects the last one
    // instead of leaving the box without a selection.
    m_xyzMode->setCurrentIndex(std::clamp(m.xyzMode, 0, 2));
  }
  m_noGnss->setVisible(las && !lasGeo);
  m_noGnss->setText(l10n::tr("no_gnss_hint"));
}

void ExportCard::refreshColourLines(bool bag, bool hawk, bool lasGeo)
{
  AppModel& m = m_model;
  const ColourScheme& s = theme();
  m_colorizeTile->setVisible(bag);
  if (bag) {
    m_colorizeTitle->setText(l10n::tr("colorize"));
    m_colorizeHint->setText(hawk ? l10n::tr("notice_hawk_no_color") : l10n::tr("colorize_hint"));
    m_colorizeHint->setStyleSheet(QStringLiteral("color:%1;font-size:11px;")
                                      .arg(hawk ? s.error.name() : s.onSurfaceVariant.name()));
    // Shows the switch off while colour is blocked, without changing the model's own setting.
    m_colorize->setChecked(m.colorize && !hawk);
  }

  // The source can be chosen only when colour is really going to be applied, and not for a
  // georeferenced LAS.
  const bool sourceLine = bag && m.colorize && !hawk && !lasGeo;
  m_colorSourceLine->setVisible(sourceLine);
  if (sourceLine) {
    const bool available = sourceDisponible && sourceDisponible(m.folder.value_or(QString()));
    // Must come before the chips are set, so that they show the corrected source. A notification
    // from within a refresh could start another one.
    if (!available && m.colorSource == QLatin1String("360"))
      m.colorSource = QStringLiteral("scanner");  // corrected without a notification
    m_colorSourceLabel->setText(l10n::tr("color_source"));
    m_sourceScanner->setText(l10n::tr("color_source_scanner"));
    m_source360->setText(l10n::tr("color_source_360"));
    // A disabled chip shows no tooltip of its own: its line carries the reason.
    m_source360->setToolTip(l10n::tr(available ? "color_source_360_hint" : "pano_no_source"));
    m_colorSourceLine->setToolTip(available ? QString() : l10n::tr("pano_no_source"));
    setChip(m_sourceScanner, m.colorSource == QLatin1String("scanner"));
    setChip(m_source360, m.colorSource == QLatin1String("360"), available);
  }
}

void ExportCard::refreshCameraLine(bool hawk)
{
  AppModel& m = m_model;
  const bool camLine = m.colorize && !hawk;
  m_camLine->setVisible(camLine);
  if (camLine) {
    // With no more than one camera there is nothing to choose, so a selection left from another
    // scan is dropped and all cameras are used.
    if (m.cameraCount <= 1 && !m.colorCameras.isEmpty())
      m.colorCameras.clear();  // corrected without a notification
    m_camLabel->setText(l10n::tr("color_cams") + QStringLiteral(" : "));
    const bool several = m.cameraCount > 1;
    m_camCombo->setVisible(several);
    m_camText->setVisible(!several);
    if (several) {
      // Looks for any of the words inside any camera name, ignoring case, so "Cam_Front" matches
      // "front".
      auto any = [&](std::initializer_list<const char*> words) {
        for (const QString& name : m.cameraNames)
          for (const char* w : words)
            if (name.contains(QLatin1String(w), Qt::CaseInsensitive))
              return true;
        return false;
      };
      // The first entry, all cameras, has an empty value. Two cameras named "front" and "rear" add
      // only the front entry, because leaving out the rear one would mean the same thing; with a
      // third camera the entry without the back is added as well.
      QList<std::pair<QString, QString>> items{{l10n::trf("color_cams_all_n", m.cameraCount), QString()}};
      if (any({"front", "avant"}))
        items.append({l10n::tr("color_cams_front"), QStringLiteral("front")});
      if (any({"back", "rear", "arriere"}) && m.cameraCount > 2)
        items.append({l10n::tr("color_cams_noback"), QStringLiteral("front,left,right")});
      // A choice made on another scan that this one does not offer falls back to all cameras.
      if (std::none_of(items.begin(), items.end(), [&](const auto& i) { return i.second == m.colorCameras; }))
        m.colorCameras.clear();
      const QSignalBlocker block(m_camCombo);
      // Compares both labels and values, so a change of language also counts as a difference and
      // causes a rebuild.
      bool same = m_camCombo->count() == items.size();
      for (int i = 0; same && i < items.size(); ++i)
        same = m_camCombo->itemText(i) == items[i].first && m_camCombo->itemData(i).toString() == items[i].second;
      if (!same) {  // rebuilt only when it changes, so that an open list stays open during a run
        m_camCombo->clear();
        for (const auto& [text, value] : items)
          m_camCombo->addItem(text, value);
      }
      m_camCombo->setCurrentIndex(m_camCombo->findData(m.colorCameras));
    } else {
      m_camText->setText(m.cameraCount == 1 ? l10n::trf("color_cams_one", m.cameraNames.value(0))
                                            : l10n::tr("color_cams_all"));
    }
    m_stepLabel->setText(l10n::tr("color_step"));
    // The numbers are compared, not the texts: while the user types "0,050" the model already
    // holds 0.05, so the field is left alone and the cursor does not jump. An empty field is
    // filled with the current step, or with "0" if there is none.
    if (parseColorStep(m_step->text()) != m.colorStep || m_step->text().isEmpty())
      m_step->setText(m.colorStep > 0 ? QString::number(m.colorStep) : QStringLiteral("0"));
  }
}

void ExportCard::refreshCleaningLines(bool bag, bool cloud)
{
  AppModel& m = m_model;
  m_autoLevelRow->setVisible(bag && cloud);
  if (bag && cloud) {
    m_autoLevelTitle->setText(l10n::tr("auto_level"));
    m_autoLevelTitle->setToolTip(l10n::tr("auto_level"));
    m_autoLevelHelp->setToolTip(l10n::tr("auto_level_hint"));
    m_autoLevel->setChecked(m.autoLevel);
  }

  m_trailRow->setVisible(bag);
  m_trailDistance->setVisible(bag && m.egoTrail);
  // The density applies to the new engine only, and its line disappears with the classic one.
  m_densityLine->setVisible(bag && m.useNewEngine);
  if (bag) {
    m_trailTitle->setText(l10n::tr("filter_ego_trail"));
    m_trailTitle->setToolTip(l10n::tr("filter_ego_trail"));
    m_trailHelp->setToolTip(l10n::tr("filter_ego_trail_hint"));
    m_trail->setChecked(m.egoTrail);
    m_trailDistanceLabel->setText(l10n::tr("ego_trail_distance"));
    {
      // Without the blocker, moving the slider here would trigger its handler, which writes to the
      // model and notifies in the middle of a refresh.
      const QSignalBlocker block(m_trailSlider);
      // The inverse of the slider handler: 0.85 gives 0.35 / 0.05, rounded to step 7. The clamp
      // comes first, so a stored 4.0 puts the slider at step 50.
      m_trailSlider->setValue(int(std::lround((std::clamp(m.egoTrailRange, 0.5, 3.0) - 0.5) / 0.05)));
    }
    // With a point whatever the locale, as the slider's own label.
    const QString value = QString::number(m.egoTrailRange, 'f', 2) + QStringLiteral(" m");
    m_trailValue->setText(value);
    m_trailSlider->setToolTip(value);
    m_densityLabel->setText(l10n::tr("density"));
    m_densityHigh->setText(l10n::tr("density_high"));
    m_densityNormal->setText(l10n::tr("density_normal"));
    m_densityLine->setToolTip(l10n::tr("density_hint"));
    // Compared with a tolerance because the values are floating point. A spacing that matches
    // neither value leaves both chips unchecked.
    setChip(m_densityHigh, std::abs(m.cloudSpacing - 0.005) < 1e-6);
    setChip(m_densityNormal, std::abs(m.cloudSpacing - 0.01) < 1e-6);
  }
}

// The trajectory method, the panorama tile and the warning of a missing VARU.
void ExportCard::refreshSlamLine(bool cloudBag, bool varu)
{
  AppModel& m = m_model;
  m_slamLine->setVisible(cloudBag);
  m_panoTile->setVisible(cloudBag);
  m_varuWarning->setVisible(cloudBag && m.useNewEngine && !varu);
  if (cloudBag) {
    m_slamTitle->setText(l10n::tr("slam_method"));
    m_slamHelp->setToolTip(l10n::tr("slam_method_hint"));
    const char* keys[4] = {"slam_auto", "slam_loops", "slam_continuous", "slam_legacy"};
    for (int i = 0; i < 4; ++i) {
      m_slamChips[i]->setText(l10n::tr(keys[i]));
      // Without the engine the classic method is shown as selected whatever the model says, and
      // the model is not changed: with useNewEngine true, slamMode 1 and varu false, chip 3 is
      // checked and chips 0 to 2 are disabled.
      const bool selected = i == 3 ? (!m.useNewEngine || !varu) : (m.useNewEngine && varu && m.slamMode == i);
      setChip(m_slamChips[i], selected, i == 3 || varu);
    }
    m.panoMesurable = false;  // not offered: corrected without a notification
    m_panoTitle->setText(l10n::tr("pano_title") + QStringLiteral(" — ") + l10n::tr("pano_dev"));
    m_panoTitle->setToolTip(m_panoTitle->text());
    m_panoSubtitle->setText(l10n::tr("pano_dev"));
    m_panoSwitch->setChecked(false);
    m_varuWarningText->setText(l10n::tr("engine_varu_missing"));
  }
}

// Works out the conditions once and hands them to the refresh methods, so that the lines agree
// with each other. Each of these shows or hides its own lines and fills only the visible ones.
void ExportCard::refreshCloudViews()
{
  AppModel& m = m_model;
  const bool bag = m.isRawBag();
  const bool gps = m.hasGps();
  const bool hawk = m.colorizeBlocked();
  const bool las = m.exportKind == ExportKind::las;
  const bool lasGeo = las && bag && gps;
  const bool cloud = !las;
  refreshFormatLines(bag, las, lasGeo);
  refreshColourLines(bag, hawk, lasGeo);
  refreshCameraLine(hawk);
  refreshCleaningLines(bag, cloud);
  const bool cloudBag = bag && cloud;
  // The engine is looked for only when the lines that depend on it are shown; otherwise true
  // stands in and no warning results.
  const bool varu = cloudBag ? m.varuAvailable() : true;
  refreshSlamLine(cloudBag, varu);

  m_georefRow->setVisible(cloudBag && gps);
  if (cloudBag && gps) {
    m_georefTitle->setText(l10n::tr("georef"));
    m_georefTitle->setToolTip(l10n::tr("georef"));
    m_georefHelp->setToolTip(l10n::tr("georef_hint"));
    m_georef->setChecked(m.georef);
  }
  // A LAS with GPS opens the panel without asking for the switch, whose row is hidden for that
  // type. A point cloud needs the switch on.
  const bool geo = bag && gps && (las || m.georef);
  m_geoPanel->setVisible(geo);
  if (geo)
    refreshGeo();
}

void ExportCard::refreshGeo()
{
  const AppModel& m = m_model;
  const ColourScheme& s = theme();
  m_precisionLabel->setText(l10n::tr("precision_label"));
  m_precisionChoice->setVisible(m.hasRtkRover);
  m_precisionRealTime->setVisible(!m.hasRtkRover);
  m_precisionMeter->setText(l10n::tr("precision_meter"));
  m_precisionRealTime->setText(l10n::tr("precision_meter_rt"));
  setChip(m_precisionPpk, m.usePPK);
  setChip(m_precisionMeter, !m.usePPK);

  // A base is useful only if the PPK is chosen and there is rover data to correct. If rover data
  // is missing the block stays hidden, even when usePPK is still true.
  const bool baseBlock = m.usePPK && m.hasRtkRover;
  m_baseBlock->setVisible(baseBlock);
  if (baseBlock) {
    QString status;
    // A chosen file comes first and is shown by its name alone: "/a/b/base.obs" gives "base.obs",
    // and a path without a slash is shown whole, since -1 + 1 starts at 0. Without a file, the
    // text says whether the base is embedded in the recording or will be downloaded.
    if (!m.ppkBase)
      status = l10n::tr(m.hasBaseRtcm ? "base_embedded" : "base_download");
    else
      status = l10n::trf("ppk_base_using", m.ppkBase->mid(m.ppkBase->lastIndexOf('/') + 1));
    m_baseStatus->setText(status);
    m_baseStatus->setToolTip(status);
    const bool good = m.ppkBase || m.hasBaseRtcm;
    m_baseStatus->setProperty("green", good);
    m_baseStatus->setStyleSheet(QStringLiteral("color:%1;").arg(good ? kGreen.name() : s.onSurfaceVariant.name()));
    m_customBase->setText(l10n::tr("ppk_custom_base"));
    m_clearBase->setVisible(m.ppkBase.has_value());
    m_baseLlh->setVisible(m.ppkBase.has_value());
    m_baseLlh->setPlaceholderText(l10n::tr("ppk_llh_hint"));
    const QString llh = m.ppkBaseLlh.value_or(QString());
    // The edit handler stores trimmed text, so the comparison trims as well. A trailing space
    // being typed then does not count as a difference that would reset the field.
    if (m_baseLlh->text().trimmed() != llh)  // not under the user's typing
      m_baseLlh->setText(llh);
  }

  const bool none = !m.crs.has_value();
  setIcon(m_crsIcon, none ? QStringLiteral("public_off") : QStringLiteral("public"), s.primary);
  if (none) {
    m_crsTitle->setText(l10n::tr("crs_none"));
    m_crsSubtitle->setText(l10n::tr("crs_hint"));
  } else {
    QString title = QStringLiteral("EPSG:%1").arg(m.crs->code);
    // The mark depends only on the code being equal to the automatic one, so it also appears when
    // the user picks that same system by hand.
    if (m.autoCrs && m.autoCrs->code == m.crs->code)
      title += QStringLiteral("  (auto)");
    m_crsTitle->setText(title);
    m_crsSubtitle->setText(m.crs->name);
  }
  // The chevron and the clear button take turns: one invites a choice, the other removes the one
  // already made.
  m_crsChevron->setVisible(none);
  m_crsClear->setVisible(!none);
  m_crsClear->setToolTip(l10n::tr("crs_none_option"));
}

}  // namespace quarlis::app
