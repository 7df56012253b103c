/*
 * Lays out the splat card once in the constructor, then fills and updates it from the shared
 * AppModel. The widgets start without their translated texts, so refresh() has to run before the
 * card is of use and again after a model change. Clicks mostly write a model field and call
 * notify(), while refresh() carries the model back into chips, switches and tiles. It shows one of
 * three bodies: the cloud job for a 360 video, the list of 360 videos, or the two dataset steps.
 * Searches, exports and extraction go through replaceable function members, which are tested for
 * being empty before use.
 */
#include "app/home/splat_panel.h"

#include "app/cloud/cloud_splat_job.h"
#include "app/cloud/cloud_splat_tile.h"
#include "app/core/loc.h"
#include "app/home/card_parts.h"
#include "app/home/compare_sources.h"
#include "app/models/app_model.h"
#include "app/splats/local_train_tile.h"
#include "app/widgets/theme.h"
#include "app/widgets/tooltip_delay.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace quarlis::app {

using parts::line;
using parts::rowOf;
using parts::setChip;

namespace {

// Upper limit for both the video chips and the video rows. With 12 videos found, the first 8 in
// the order of findVideos are listed.
constexpr int kListed = 8;

// Base for the other label helpers. A null object leaves the label unnamed, and an empty role
// leaves the property unset.
QLabel* text(QWidget* parent, const char* object, const QString& role = {})
{
  auto* l = new QLabel(parent);
  if (object)
    l->setObjectName(QLatin1String(object));
  // Without wrapping, a long translation would set the minimum width of the whole card.
  l->setWordWrap(true);
  if (!role.isEmpty())
    l->setProperty("role", role);
  return l;
}

QLabel* primaryNote(QWidget* parent, const char* object)
{
  QLabel* l = text(parent, object);
  // The colour is read once, when the label is built, and refresh() does not renew it.
  l->setStyleSheet(QStringLiteral("color:%1;").arg(theme().primary.name()));
  return l;
}

QLabel* small(QWidget* parent, const char* object)
{
  QLabel* l = text(parent, object, QStringLiteral("muted"));
  l->setStyleSheet(QStringLiteral("font-size:11px;"));
  return l;
}

// A step heading: bold, slightly larger than the body.
QLabel* stepLabel(QWidget* parent, const char* object)
{
  QLabel* l = text(parent, object);
  QFont f = l->font();
  f.setBold(true);
  // The scaling needs a font sized in points, because pointSizeF() returns -1 for one sized in
  // pixels. A 10 pt font becomes 11 pt.
  f.setPointSizeF(f.pointSizeF() * 1.1);
  l->setFont(f);
  return l;
}

QFrame* divider(QWidget* parent)
{
  auto* d = new QFrame(parent);
  d->setFrameShape(QFrame::HLine);
  return d;
}

// A dense switch row: the title with its switch, the subtitle below across
// the whole width (a wrapped text beside a switch would be measured too short).
QWidget* switchRow(QWidget* parent, const char* object, QLabel*& title, QLabel*& hint, QCheckBox*& toggle)
{
  auto* w = new QWidget(parent);
  w->setObjectName(QLatin1String(object));
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* top = new QHBoxLayout;
  // The title, switch and hint go back through the reference parameters. They are children of the
  // row, so the caller's pointers last as long as the row does. Title and hint stay empty until
  // refreshDoduzSteps() sets them.
  title = new QLabel(w);
  toggle = new QCheckBox(w);
  toggle->setObjectName(QStringLiteral("switch"));
  // The stretch gives the title the spare width and pushes the switch to the right edge.
  top->addWidget(title, 1);
  top->addWidget(toggle);
  column->addLayout(top);
  hint = small(w, nullptr);
  column->addWidget(hint);
  return w;
}

// The cloud splat engine's options as the cloud job takes them.
QVariantMap corvidaOptions(const AppModel& m)
{
  // A QVariantMap keeps one value per key, so a repeated key would end with its last value.
  QVariantMap options;
  for (const auto& [key, value] : m.corvidaOpts())
    options.insert(key, value);
  return options;
}

// Empties a layout that holds plain widgets. An item that was itself a layout would be deleted
// without its widgets, so rows and chips must be added as widgets.
void clearLayout(QLayout* layout)
{
  while (QLayoutItem* item = layout->takeAt(0)) {
    // deleteLater() matters because a chip's own click handler calls refresh(), which can end up
    // here; deleting the chip at once would destroy it while it is still emitting the signal.
    if (QWidget* w = item->widget())
      w->deleteLater();
    // takeAt() hands over the item, and deleting it frees the layout entry but not the widget.
    delete item;
  }
}

}  // namespace

// Modal prompt for the dataset name. It hangs on the top-level window rather than on the panel,
// and deletes itself once closed, so callers must not keep the pointer after finished.
DatasetNameDialog::DatasetNameDialog(QWidget* parent, const QString& name)
    : QDialog(parent ? parent->window() : nullptr),
      m_field(new QLineEdit(name, this)),
      m_cancel(new QPushButton(l10n::tr("cancel"), this)),
      m_extract(new QPushButton(l10n::tr("gs_extract_dataset"), this))
{
  setObjectName(QStringLiteral("datasetNameDialog"));
  setWindowTitle(l10n::tr("gs_name_title"));
  setModal(true);
  setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(12);
  auto* title = new QLabel(l10n::tr("gs_name_title"), this);
  title->setProperty("role", "title");
  column->addWidget(title);
  auto* label = new QLabel(l10n::tr("gs_name_label"), this);
  label->setProperty("role", "muted");
  column->addWidget(label);
  m_field->setObjectName(QStringLiteral("datasetName"));
  column->addWidget(m_field);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  m_cancel->setProperty("role", "text");
  m_extract->setProperty("role", "filled");
  buttons->addWidget(m_cancel);
  buttons->addWidget(m_extract);
  column->addLayout(buttons);
  setMinimumWidth(420);
  auto take = [this] {
    // The answer is stored before accept(), because accept() emits finished and the panel reads
    // the answer in that handler. Cancel, Escape and closing the window skip this, which leaves no
    // answer; an emptied field still counts as an answer.
    m_answer = m_field->text().trimmed();
    accept();
  };
  connect(m_extract, &QPushButton::clicked, this, take);
  connect(m_field, &QLineEdit::returnPressed, this, take);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  m_field->setFocus();
  // With the suggestion selected, typing replaces it and Enter accepts it as it stands.
  m_field->selectAll();
}

// Suggests the name of the selected source without its extension. A negative or too large
// selection gives "dataset" instead of an out-of-range access.
QString SplatPanel::defaultDatasetName(const AppModel& m)
{
  if (m.selectedSource < 0 || size_t(m.selectedSource) >= m.sources.size())
    return QStringLiteral("dataset");
  // Matches the last dot and what follows it: "scan.v2.bag" becomes "scan.v2", and a name without
  // a dot is unchanged. Being static, the pattern is compiled once.
  static const QRegularExpression extension(QStringLiteral("\\.[^.]+$"));
  return m.sources[size_t(m.selectedSource)].name().remove(extension);
}

void SplatPanel::promptDatasetNameThenExtract()
{
  // Taken before the dialog opens, so the suggestion shown and the fallback used later are the
  // same even if the selection changes meanwhile.
  const QString fallback = defaultDatasetName(m_model);
  auto* dialog = new DatasetNameDialog(this, fallback);
  // The dialog belongs to the window and can outlive the panel. The connection ends with the panel
  // as its context, and the guarded pointer is checked as well.
  QPointer<SplatPanel> self(this);
  // The result code is ignored: whether an answer exists decides if the extraction runs.
  connect(dialog, &QDialog::finished, this, [self, dialog, fallback](int) {
    const auto answer = dialog->answer();
    if (!self || !answer)
      return;
    // A blank name falls back to the suggestion. The name goes into the model first because
    // runExtract takes no argument.
    self->m_model.datasetName = answer->isEmpty() ? fallback : *answer;
    if (self->runExtract)
      self->runExtract();  // followed through the model, not awaited
  });
  // open() returns at once, so the rest of the work happens in the handler above.
  dialog->open();
}

// The model is held by reference and must outlive the panel.
SplatPanel::SplatPanel(AppModel& model, QWidget* parent) : QWidget(parent), m_model(model)
{
  setObjectName(QStringLiteral("splatPanel"));
  // Default actions for the function members. Replacing one changes what the matching button or
  // refresh does without touching the widgets.
  findVideos = [](const QString& folder) { return DidoImport::findVideos(folder); };
  projectHasDido = &DidoImport::projectHasDido;
  trajectoire = &CloudJob::trajectoireDuScan;
  compareSources = &showCompareSources;
  exportSplat = [](QWidget* context, const QString& video, const QString& folder, const QString& format) {
    DidoImport::exportSplat(context, video, folder, format);
  };
  pickAndExportSplat = [](QWidget* context, const QString& folder, const QString& format) {
    DidoImport::pickAndExportSplat(context, folder, format);
  };
  runExtract = [this] { return m_model.extract(); };

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  m_sourceHeading = text(this, "gsSourceHeading");
  column->addWidget(m_sourceHeading);
  QWidget* sources = line(this, "gsSources");
  m_srcDoduz = parts::chip(sources, "gsSrcDoduz", QStringLiteral("sensors"));
  m_srcInsta = parts::chip(sources, "gsSrcInsta", QStringLiteral("videocam"));
  rowOf(sources)->addWidget(m_srcDoduz);
  rowOf(sources)->addWidget(m_srcInsta);
  rowOf(sources)->addStretch(1);
  connect(m_srcDoduz, &QPushButton::clicked, this, [this] { setSource(QStringLiteral("doduz")); });
  connect(m_srcInsta, &QPushButton::clicked, this, [this] { setSource(QStringLiteral("insta360")); });
  column->addWidget(sources);
  m_forced = primaryNote(this, "gs360Forced");
  column->addWidget(m_forced);

  m_formatBlock = new QWidget(this);
  m_formatBlock->setObjectName(QStringLiteral("gsFormatBlock"));
  auto* format = new QVBoxLayout(m_formatBlock);
  format->setContentsMargins(0, 0, 0, 0);
  format->addWidget(divider(m_formatBlock));
  m_formatHeading = text(m_formatBlock, nullptr);
  format->addWidget(m_formatHeading);
  QWidget* formats = parts::flow(m_formatBlock, "gsFormats");
  m_fmtPolycam = parts::chip(formats, "gsFmtPolycam");
  m_fmtLichtfeld = parts::chip(formats, "gsFmtLichtfeld");
  m_fmtCorvida = parts::chip(formats, "gsFmtCorvida", QStringLiteral("cloud"));
  for (QPushButton* b : {m_fmtPolycam, m_fmtLichtfeld, m_fmtCorvida})
    formats->layout()->addWidget(b);
  connect(m_fmtPolycam, &QPushButton::clicked, this, [this] { setEngine(QStringLiteral("splat")); });
  connect(m_fmtLichtfeld, &QPushButton::clicked, this, [this] { setEngine(QStringLiteral("lichtfeld")); });
  connect(m_fmtCorvida, &QPushButton::clicked, this, [this] { setEngine(QStringLiteral("corvida")); });
  format->addWidget(formats);
  m_formatLine = small(m_formatBlock, "gsFormatLine");
  format->addWidget(m_formatLine);
  column->addWidget(m_formatBlock);
  column->addWidget(divider(this));

  // The three bodies are built together and stacked in one column; refresh() makes exactly one
  // visible. Their widget pointers are therefore valid in every refresh method, even for a body
  // that is hidden.
  m_corvida = buildCorvida();
  m_instaList = buildInstaList();
  m_doduzSteps = buildDoduzSteps();
  column->addWidget(m_corvida);
  column->addWidget(m_instaList);
  column->addWidget(m_doduzSteps);
}

// Builds the cloud body for 360 videos: a note for an empty list, and a body with the video chips,
// the options and the job tile. refreshCorvida() shows either the note or the body.
QWidget* SplatPanel::buildCorvida()
{
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("corvidaPanel"));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  m_corvidaNone = small(panel, "corvidaNone");
  column->addWidget(m_corvidaNone);
  m_corvidaBody = new QWidget(panel);
  auto* body = new QVBoxLayout(m_corvidaBody);
  body->setContentsMargins(0, 0, 0, 0);
  m_corvidaPick = text(m_corvidaBody, nullptr);
  body->addWidget(m_corvidaPick);
  m_videoChips = parts::flow(m_corvidaBody, "corvidaVideos");
  body->addWidget(m_videoChips);

  m_settingsTitle = text(m_corvidaBody, nullptr);
  body->addWidget(m_settingsTitle);
  QWidget* options = parts::flow(m_corvidaBody, "corvidaOptions");
  m_optMasques = parts::chip(options, "optMasques");
  m_optCiel = parts::chip(options, "optCiel");
  m_optNettoyage = parts::chip(options, "optNettoyage");
  m_optRepere = parts::chip(options, "optRepere");
  for (QPushButton* b : {m_optMasques, m_optCiel, m_optNettoyage, m_optRepere}) {
    setTooltipDelay(b, 500);
    options->layout()->addWidget(b);
  }
  // Filter chips: each toggles its field.
  connect(m_optMasques, &QPushButton::clicked, this, [this](bool on) {
    // The signal's argument is the state after the click, so it can be stored as it comes.
    m_model.masques = on;
    m_model.notify();
  });
  connect(m_optCiel, &QPushButton::clicked, this, [this](bool on) {
    m_model.ciel = on;
    m_model.notify();
  });
  connect(m_optNettoyage, &QPushButton::clicked, this, [this](bool on) {
    m_model.nettoyage = on;
    m_model.notify();
  });
  connect(m_optRepere, &QPushButton::clicked, this, [this](bool on) {
    m_model.repereLidar = on;
    m_model.notify();
  });
  body->addWidget(options);

  // Two rows of choices that wrap as a whole when the card is narrow.
  QWidget* choices = parts::flow(m_corvidaBody, "corvidaChoices");
  QWidget* presetRow = line(choices, "presetRow");
  QWidget* floatersRow = line(choices, "floatersRow");
  m_presetLabel = new QLabel(presetRow);
  m_presetLabel->setProperty("role", "muted");
  m_preset3dgs = parts::chip(presetRow, "preset3dgs");
  m_preset360 = parts::chip(presetRow, "preset360");
  m_floatersLabel = new QLabel(floatersRow);
  m_floatersLabel->setProperty("role", "muted");
  // Index 0, 1 and 2 mean off, mild and strong here, in the values below and in the arrays of
  // refreshCorvida(). A change of order or number has to be made in all of them.
  const char* floaterNames[3] = {"floatersOff", "floatersMild", "floatersStrong"};
  rowOf(presetRow)->addWidget(m_presetLabel);
  rowOf(presetRow)->addWidget(m_preset3dgs);
  rowOf(presetRow)->addWidget(m_preset360);
  rowOf(floatersRow)->addWidget(m_floatersLabel);
  for (int i = 0; i < 3; ++i) {
    m_floaters[i] = parts::chip(floatersRow, floaterNames[i]);
    rowOf(floatersRow)->addWidget(m_floaters[i]);
  }
  choices->layout()->addWidget(presetRow);
  choices->layout()->addWidget(floatersRow);
  // Choice chips: a tap on the chosen one keeps it.
  connect(m_preset3dgs, &QPushButton::clicked, this, [this] {
    // refreshCorvida() compares the model with these same strings to mark the chosen preset, so a
    // spelling changed here must change there too.
    m_model.preset = QStringLiteral("3dgs");
    m_model.notify();
  });
  connect(m_preset360, &QPushButton::clicked, this, [this] {
    m_model.preset = QStringLiteral("360-camera");
    m_model.notify();
  });
  const char* floaterValues[3] = {"off", "mild", "strong"};
  // Each handler owns a copy of its value, since the loop index and the local array are gone by
  // the time of a click.
  for (int i = 0; i < 3; ++i)
    connect(m_floaters[i], &QPushButton::clicked, this, [this, value = QString::fromLatin1(floaterValues[i])] {
      m_model.flotteurs = value;
      m_model.notify();
    });
  body->addWidget(choices);
  // The same tile class serves two uses. Here it gets no dataset but a video with options, while
  // the tile in buildDoduzSteps() gets a dataset and neither of these. The video is still unset
  // now and arrives through setInputs().
  m_videoTile = new DidazEvidiTile(std::nullopt, m_model.folder, m_corvidaVideo, corvidaOptions(m_model), m_corvidaBody);
  m_videoTile->setObjectName(QStringLiteral("corvidaTile"));
  body->addWidget(m_videoTile);
  column->addWidget(m_corvidaBody);
  return panel;
}

QWidget* SplatPanel::buildInstaList()
{
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("instaList"));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  m_instaHint = small(panel, "instaHint");
  column->addWidget(m_instaHint);
  m_instaNone = small(panel, "instaNone");
  column->addWidget(m_instaNone);
  // The rows have a container of their own, so that clearLayout() can empty it without removing
  // the hints or the button.
  m_instaRows = new QWidget(panel);
  m_instaRows->setObjectName(QStringLiteral("instaRows"));
  auto* rows = new QVBoxLayout(m_instaRows);
  rows->setContentsMargins(0, 0, 0, 0);
  column->addWidget(m_instaRows);
  m_chooseDido = new QPushButton(materialIcon(QStringLiteral("folder_open"), theme().primary), QString(), panel);
  m_chooseDido->setObjectName(QStringLiteral("chooseDido"));
  m_chooseDido->setProperty("role", "text");
  connect(m_chooseDido, &QPushButton::clicked, this, [this] {
    // Folder and engine are read at the moment of the click; without an open project the folder is
    // an empty string.
    if (pickAndExportSplat)
      pickAndExportSplat(this, m_model.folder.value_or(QString()), m_model.gsplatEngine);
  });
  column->addWidget(m_chooseDido, 0, Qt::AlignLeft);
  return panel;
}

// Builds the two-step body: step 1 makes a dataset, with its image source and switches, and step 2
// offers the local and the cloud tile, which both work from the dataset folder in the model.
QWidget* SplatPanel::buildDoduzSteps()
{
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("doduzSteps"));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  m_step1 = stepLabel(panel, "gsStep1");
  column->addWidget(m_step1);
  m_colmapHint = small(panel, "colmapHint");
  column->addWidget(m_colmapHint);

  m_colmapSource = new QWidget(panel);
  m_colmapSource->setObjectName(QStringLiteral("colmapSource"));
  auto* source = new QVBoxLayout(m_colmapSource);
  source->setContentsMargins(0, 0, 0, 0);
  QWidget* head = line(m_colmapSource, "colmapSourceRow");
  m_colmapSourceLabel = text(head, nullptr);
  QFont bold = m_colmapSourceLabel->font();
  bold.setBold(true);
  m_colmapSourceLabel->setFont(bold);
  m_compare = new QPushButton(materialIcon(QStringLiteral("compare"), theme().primary), QString(), head);
  m_compare->setObjectName(QStringLiteral("compareSources"));
  m_compare->setProperty("role", "text");
  rowOf(head)->addWidget(m_colmapSourceLabel, 1);
  rowOf(head)->addWidget(m_compare);
  source->addWidget(head);
  connect(m_compare, &QPushButton::clicked, this, [this] {
    if (!compareSources)
      return;
    // The comparison finishes later, when the model may be gone, hence the guarded pointer.
    // Passing the panel as context to then() runs the continuation in the panel's thread, where
    // the model's listeners may touch widgets.
    QPointer<AppModel> model(&m_model);
    compareSources(this, m_model.folder.value_or(QString()))
        .then(this, [model](const std::optional<QString>& chosen) {
          if (!model || !chosen)
            return;  // closed without a choice
          // Any answer other than "insta360" selects the other source.
          model->colmapUse360 = *chosen == QLatin1String("insta360");
          model->notify();
        });
  });
  QWidget* chips = line(m_colmapSource, "colmapSourceChips");
  m_colmapDoduz = parts::chip(chips, "colmapSrcDoduz", QStringLiteral("sensors"));
  m_colmapInsta = parts::chip(chips, "colmapSrcInsta", QStringLiteral("videocam"));
  rowOf(chips)->addWidget(m_colmapDoduz);
  rowOf(chips)->addWidget(m_colmapInsta);
  rowOf(chips)->addStretch(1);
  connect(m_colmapDoduz, &QPushButton::clicked, this, [this] {
    // This choice concerns the dataset alone. It leaves gsplatSource as it is, so the panel stays
    // on the two steps.
    m_model.colmapUse360 = false;
    m_model.notify();
  });
  connect(m_colmapInsta, &QPushButton::clicked, this, [this] {
    m_model.colmapUse360 = true;
    m_model.notify();
  });
  source->addWidget(chips);
  m_colmap360Hint = primaryNote(m_colmapSource, "colmap360Hint");
  source->addWidget(m_colmap360Hint);
  source->addWidget(divider(m_colmapSource));
  column->addWidget(m_colmapSource);

  column->addWidget(switchRow(panel, "colmapPinholeRow", m_pinholeTitle, m_pinholeHint, m_pinhole));
  column->addWidget(switchRow(panel, "colmapHqRow", m_hqTitle, m_hqHint, m_hq));
  // clicked comes from the user and not from setChecked(), so refreshDoduzSteps() can set the
  // switch without writing the model again and starting a loop.
  connect(m_pinhole, &QCheckBox::clicked, this, [this](bool on) {
    m_model.colmapPinhole = on;
    m_model.notify();
  });
  connect(m_hq, &QCheckBox::clicked, this, [this](bool on) {
    m_model.colmapHQ = on;
    m_model.notify();
  });
  m_colmapNote = primaryNote(panel, "colmapNote");
  column->addWidget(m_colmapNote);
  m_extractDataset =
      new QPushButton(materialIcon(QStringLiteral("flash_on"), theme().onPrimary), QString(), panel);
  m_extractDataset->setObjectName(QStringLiteral("extractDataset"));
  m_extractDataset->setProperty("role", "filled");
  m_extractDataset->setMinimumHeight(40);
  connect(m_extractDataset, &QPushButton::clicked, this, [this] {
    // Checked again here because the model can become busy before the next refresh disables the
    // button.
    if (!m_model.busy())
      promptDatasetNameThenExtract();
  });
  column->addWidget(m_extractDataset);
  m_step1Sub = small(panel, "gsStep1Sub");
  column->addWidget(m_step1Sub);
  column->addWidget(divider(panel));
  m_step2 = stepLabel(panel, "gsStep2");
  column->addWidget(m_step2);
  m_step2Local = text(panel, "gsStep2Local");
  m_step2Cloud = text(panel, "gsStep2Cloud");
  column->addWidget(m_step2Local);
  column->addWidget(m_step2Cloud);
  m_cloudTile = new DidazEvidiTile(m_model.colmapDir, m_model.folder, std::nullopt, std::nullopt, panel);
  m_cloudTile->setObjectName(QStringLiteral("cloudSplatTile"));
  column->addWidget(m_cloudTile);
  m_trainTile = new LocalTrainTile(m_model.colmapDir, m_model.folder, panel);
  column->addWidget(m_trainTile);
  return panel;
}

void SplatPanel::setSource(const QString& source)
{
  // Source and picked flag are both set before applyGsplat(), and notify() comes last, so
  // listeners see the finished state.
  m_model.gsplatSource = source;
  m_model.gsplatSourcePicked = true;
  m_model.applyGsplat();
  m_model.notify();
}

// Same order as setSource(), but the picked flag stays as it was: choosing a format does not count
// as choosing a source.
void SplatPanel::setEngine(const QString& engine)
{
  m_model.gsplatEngine = engine;
  m_model.applyGsplat();
  m_model.notify();
}

// Copies the model into the widgets and fills the one body that is visible. The hidden bodies keep
// their former texts until they are shown by a later call.
void SplatPanel::refresh()
{
  const AppModel& m = m_model;
  const QString folder = m.folder.value_or(QString());
  const bool insta = m.gsplatSource == QLatin1String("insta360");
  const bool hasDido = projectHasDido && projectHasDido(folder);
  m_sourceHeading->setText(l10n::tr("gs_source"));
  m_srcDoduz->setText(l10n::tr("gs_src_doduz"));
  m_srcInsta->setText(l10n::tr("gs_src_insta"));
  setChip(m_srcDoduz, !insta);
  setChip(m_srcInsta, insta);
  // The note needs both conditions: the project has 360 videos and the 360 source is in use.
  m_forced->setVisible(hasDido && insta);
  m_forced->setText(l10n::tr("gs_360_forced"));

  m_formatBlock->setVisible(insta);
  const bool lichtfeld = m.gsplatEngine == QLatin1String("lichtfeld");
  const bool corvida = m.gsplatEngine == QLatin1String("corvida");
  if (insta) {
    m_formatHeading->setText(l10n::tr("gs_format"));
    m_fmtPolycam->setText(l10n::tr("gs_fmt_polycam"));
    m_fmtLichtfeld->setText(l10n::tr("gs_fmt_lichtfeld"));
    m_fmtCorvida->setText(l10n::tr("gs_fmt_corvida"));
    // The first format is the fallback: an engine that is neither of the other two marks this
    // chip, so one chip is marked whatever the model holds.
    setChip(m_fmtPolycam, !lichtfeld && !corvida);
    setChip(m_fmtLichtfeld, lichtfeld);
    setChip(m_fmtCorvida, corvida);
    m_formatLine->setText(l10n::tr(corvida     ? "splat360_fmt_corvida"
                                   : lichtfeld ? "splat360_fmt_lichtfeld_sfm"
                                               : "splat360_fmt_polycam"));
  }
  m_corvida->setVisible(insta && corvida);
  m_instaList->setVisible(insta && !corvida);
  m_doduzSteps->setVisible(!insta);
  if (insta) {
    // Read again at each build: videos come and go with the camera.
    const auto videos = findVideos ? findVideos(folder) : std::vector<DidoVideo>{};
    if (corvida)
      refreshCorvida(videos);
    else
      refreshInstaList(videos);
  } else {
    refreshDoduzSteps(hasDido);
  }
}

void SplatPanel::refreshCorvida(const std::vector<DidoVideo>& videos)
{
  AppModel& m = m_model;
  // The chosen video is always one of the list (the newest by default).
  if (!m_corvidaVideo ||
      std::none_of(videos.begin(), videos.end(), [&](const auto& v) { return v.path == *m_corvidaVideo; }))
    m_corvidaVideo = videos.empty() ? std::nullopt : std::optional<QString>(videos.front().path);
  m_corvidaNone->setVisible(videos.empty());
  m_corvidaNone->setText(l10n::tr("cam_none"));
  m_corvidaBody->setVisible(!videos.empty());
  // The body is hidden and the chosen video was cleared above, so there is nothing more to fill.
  if (videos.empty())
    return;
  m_corvidaPick->setText(l10n::tr("cloud_corvida_pick"));
  // A signature of what the chips display. Including the size means a file that is still growing
  // gets a fresh label, while an unchanged list keeps its chips and their focus.
  QStringList shown;
  for (size_t i = 0; i < videos.size() && i < size_t(kListed); ++i)
    shown << videos[i].path + '|' + videos[i].sizeMB();
  if (shown != m_videoChipsShown) {
    clearLayout(m_videoChips->layout());
    for (size_t i = 0; i < videos.size() && i < size_t(kListed); ++i) {
      const QString path = videos[i].path;
      QPushButton* c = parts::chip(m_videoChips, "videoChip", QStringLiteral("movie"));
      c->setText(videos[i].name() + QStringLiteral(" · ") + videos[i].sizeMB());
      c->setProperty("path", path);
      connect(c, &QPushButton::clicked, this, [this, path] {
        // The chosen video lives in the panel and not in the model, so the panel refreshes itself
        // directly instead of notifying.
        m_corvidaVideo = path;
        refresh();
      });
      m_videoChips->layout()->addWidget(c);
    }
    m_videoChipsShown = shown;
  }
  // Runs even when the chips were kept, because the choice can change without the list. Chips
  // waiting for deletion are still children and are found too, which does no more than restyle
  // them.
  for (QPushButton* c : m_videoChips->findChildren<QPushButton*>(QStringLiteral("videoChip")))
    setChip(c, c->property("path").toString() == m_corvidaVideo);

  const auto trajectory = trajectoire ? trajectoire(m.folder.value_or(QString())) : std::nullopt;
  m_settingsTitle->setText(l10n::tr("corvida_opts_title"));
  const std::pair<QPushButton*, const char*> coches[] = {
      {m_optMasques, "corvida_opt_masques"}, {m_optCiel, "corvida_opt_ciel"}, {m_optNettoyage, "corvida_opt_nettoyage"}};
  for (const auto& [chip, key] : coches) {
    chip->setText(l10n::tr(key));
    // The tooltip key is derived from the label key: "corvida_opt_ciel" gives
    // "corvida_opt_ciel_tip", so a new option needs both texts.
    chip->setToolTip(l10n::tr(QString::fromLatin1(key) + QStringLiteral("_tip")));
  }
  setChip(m_optMasques, m.masques);
  setChip(m_optCiel, m.ciel);
  setChip(m_optNettoyage, m.nettoyage);
  m_optRepere->setText(l10n::tr("corvida_opt_repere"));
  m_optRepere->setToolTip(l10n::tr(trajectory ? "corvida_opt_repere_tip" : "corvida_opt_repere_none"));
  // Without a trajectory the chip shows as off, but the model's own value is not changed; the
  // earlier choice shows again once a trajectory exists.
  setChip(m_optRepere, m.repereLidar && trajectory, trajectory.has_value());
  m_presetLabel->setText(l10n::tr("corvida_opt_preset") + ' ');
  m_preset3dgs->setText(l10n::tr("corvida_opt_preset_3dgs"));
  m_preset360->setText(l10n::tr("corvida_opt_preset_360"));
  setChip(m_preset3dgs, m.preset == QLatin1String("3dgs"));
  setChip(m_preset360, m.preset == QLatin1String("360-camera"));
  m_floatersLabel->setText(l10n::tr("corvida_opt_flotteurs") + ' ');
  const char* floaterKeys[3] = {"corvida_opt_flotteurs_off", "corvida_opt_flotteurs_mild",
                                "corvida_opt_flotteurs_strong"};
  const char* floaterValues[3] = {"off", "mild", "strong"};
  for (int i = 0; i < 3; ++i) {
    m_floaters[i]->setText(l10n::tr(floaterKeys[i]));
    setChip(m_floaters[i], m.flotteurs == QLatin1String(floaterValues[i]));
  }
  m_videoTile->setProperty("video", m_corvidaVideo.value_or(QString()));
  // Passed on at every refresh, so the tile follows a change of video, folder or option.
  m_videoTile->setInputs(std::nullopt, m.folder, m_corvidaVideo, corvidaOptions(m));
}

void SplatPanel::refreshInstaList(const std::vector<DidoVideo>& videos)
{
  m_instaHint->setText(l10n::tr("gs_insta_hint"));
  m_instaNone->setText(l10n::tr("cam_none"));
  m_instaNone->setVisible(videos.empty());
  m_chooseDido->setText(l10n::tr("cam_choose"));
  // The language is part of the signature because the button text of a row is translated when the
  // row is built. Switching from "fr" to "en" changes every entry and rebuilds the rows. The chips
  // in refreshCorvida() show just name and size and do not need it.
  QStringList shown;
  for (size_t i = 0; i < videos.size() && i < size_t(kListed); ++i)
    shown << videos[i].path + '|' + videos[i].dateStr() + '|' + videos[i].sizeMB() + '|' + Loc::instance().lang();
  // The texts above are set before this return, so they follow the language even when the rows
  // stay.
  if (shown == m_instaRowsShown)
    return;
  m_instaRowsShown = shown;
  clearLayout(m_instaRows->layout());
  for (size_t i = 0; i < videos.size() && i < size_t(kListed); ++i) {
    const DidoVideo& v = videos[i];
    QWidget* row = line(m_instaRows, "videoRow");
    row->setProperty("path", v.path);
    rowOf(row)->addWidget(parts::icon(row, QStringLiteral("movie"), theme().primary));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* name = new QLabel(v.name(), row);
    name->setObjectName(QStringLiteral("videoName"));
    QLabel* sub = small(row, "videoInfo");
    sub->setText(v.dateStr() + QStringLiteral(" · ") + v.sizeMB());
    texts->addWidget(name);
    texts->addWidget(sub);
    rowOf(row)->addLayout(texts, 1);
    auto* run = new QPushButton(materialIcon(QStringLiteral("blur_on"), theme().onPrimary), l10n::tr("splat360_run"), row);
    run->setObjectName(QStringLiteral("videoRun"));
    run->setProperty("role", "filled");
    // The path is copied because the list ends with the refresh. Folder and engine are read at the
    // click, so a new format applies to existing rows without rebuilding them.
    connect(run, &QPushButton::clicked, this, [this, path = v.path] {
      if (exportSplat)
        exportSplat(this, path, m_model.folder.value_or(QString()), m_model.gsplatEngine);
    });
    rowOf(row)->addWidget(run);
    m_instaRows->layout()->addWidget(row);
  }
}

// Fills the two-step body. hasDido comes from refresh(), which has already looked it up for the
// note on the 360 source.
void SplatPanel::refreshDoduzSteps(bool hasDido)
{
  const AppModel& m = m_model;
  m_step1->setText(l10n::tr("gs_step1"));
  m_colmapHint->setText(l10n::tr("colmap_hint"));
  // Without 360 videos the chips hide, and the last choice stays for the next run.
  m_colmapSource->setVisible(hasDido);
  if (hasDido) {
    m_colmapSourceLabel->setText(l10n::tr("colmap_source"));
    m_compare->setText(l10n::tr("cmp_open"));
    m_colmapDoduz->setText(l10n::tr("gs_src_doduz"));
    m_colmapInsta->setText(l10n::tr("gs_src_insta"));
    setChip(m_colmapDoduz, !m.colmapUse360);
    setChip(m_colmapInsta, m.colmapUse360);
    m_colmap360Hint->setVisible(m.colmapUse360);
    m_colmap360Hint->setText(l10n::tr("colmap_src_360_hint"));
  }
  m_pinholeTitle->setText(l10n::tr("colmap_pinhole"));
  m_pinholeHint->setText(l10n::tr("colmap_pinhole_hint"));
  m_pinhole->setChecked(m.colmapPinhole);
  m_hqTitle->setText(l10n::tr("colmap_hq"));
  m_hqHint->setText(l10n::tr("colmap_hq_hint"));
  m_hq->setChecked(m.colmapHQ);
  m_colmapNote->setText(l10n::tr("gs_colmap_note"));
  m_extractDataset->setText(l10n::tr("gs_extract_dataset"));
  m_extractDataset->setEnabled(!m.busy());
  m_step1Sub->setText(l10n::tr("gs_step1_sub"));
  m_step2->setText(l10n::tr("gs_step2"));
  m_step2Local->setText(QStringLiteral("•  ") + l10n::tr("gs_step2_local"));
  m_step2Cloud->setText(QStringLiteral("•  ") + l10n::tr("gs_step2_cloud"));
  // The property needs a plain string, so a missing dataset becomes an empty one; the tiles below
  // get the optional itself and can tell the two apart.
  const QString dataset = m.colmapDir.value_or(QString());
  m_cloudTile->setProperty("dataset", dataset);
  m_cloudTile->setInputs(m.colmapDir, m.folder, std::nullopt, std::nullopt);
  m_trainTile->refresh(m.colmapDir, m.folder);
}

}  // namespace quarlis::app
