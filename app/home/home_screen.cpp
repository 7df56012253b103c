/*
 * Shows the home screen: a project list with a drop zone while no folder is open, cards and tabs
 * once one is. The constructor creates most widgets once; refresh copies the state of AppModel
 * into them, and the model's changed signal schedules it. Clicks and drops go the other way,
 * calling the model or setting a flag before a refresh. Folders from the picker, the list or a
 * drop end in AppModel::accept; clouds go through visualize and loadCloud to pushViewer, which
 * hands the handle to the viewer. Callbacks that may finish late hold a QPointer to the screen.
 */
#include "app/home/home_screen.h"

#include "app/cloud/cloud_account_dialogs.h"
#include "app/cloud/cloud_datasets_tab.h"
#include "app/cloud/cloud_indicators.h"
#include "app/cloud/cloud_jobs_tab.h"
#include "app/cloud/cloud_project_dialogs.h"
#include "app/cloud/cloud_send_dialog.h"
#include "app/cloud/cloud_splat.h"
#include "app/core/consent_manager.h"
#include "app/core/durees_extraction.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/home/analyse_appareil.h"
#include "app/home/export_card.h"
#include "app/home/file_list.h"
#include "app/home/home_startup.h"
#include "app/home/home_widgets.h"
#include "app/home/projects_panel.h"
#include "app/models/app_model.h"
#include "app/plan/maquette_screen.h"
#include "app/scanner/doduz_scans_screen.h"
#include "app/scanner/doduz_setup_screen.h"
#include "app/scanner/local_receiver.h"
#include "app/splats/splat3d_screen.h"
#include "app/splats/splat_opacity.h"
#include "app/tours/dido360_card.h"
#include "app/tours/raccords.h"
#include "app/tours/visite360.h"
#include "app/tours/visite360_view.h"
#include "app/viewer/map_screen.h"
#include "app/viewer/map_viewer.h"
#include "app/viewer/viewer_handoffs.h"
#include "app/viewer/viewer_screen.h"
#include "app/widgets/about_dialog.h"
#include "app/widgets/busy_spinner.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"
#include "platform/reveal.h"

#include <QActionGroup>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureInterface>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace quarlis::app {

namespace {

// Snapshot of the model's export switches, taken by saveFormats and put back by restoreFormats. A
// switch added to the model's export formats needs a place in all three, or an HQ dataset run
// would leave it changed.
struct FormatChoice {
  bool xyz, ply, e57, splat, las, colmap, hq;
};

FormatChoice saveFormats(const AppModel& m)
{
  // Filled by position: the order must match the fields of FormatChoice. They are all bool, so a
  // swapped pair would compile without a word.
  return {m.exportXyz, m.exportPly, m.exportE57, m.exportSplat, m.exportLas, m.exportColmap, m.colmapHQ};
}

void restoreFormats(AppModel& m, const FormatChoice& f)
{
  m.exportXyz = f.xyz;
  m.exportPly = f.ply;
  m.exportE57 = f.e57;
  m.exportSplat = f.splat;
  m.exportLas = f.las;
  m.exportColmap = f.colmap;
  m.colmapHQ = f.hq;
}

QLabel* chip(QWidget* parent, const char* object)
{
  auto* c = new QLabel(parent);
  c->setObjectName(QLatin1String(object));
  c->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return c;
}

// The background is written with its alpha (#AARRGGBB) so that translucent colours survive; the
// text colour is written without one.
QString chipStyle(QColor background, QColor text)
{
  return QStringLiteral("QLabel{background:%1;color:%2;border-radius:10px;padding:2px 10px;}")
      .arg(background.name(QColor::HexArgb), text.name());
}

// One cache for the whole process, created on first use and shared by every caller of
// isSplatCached. It has no lock, so it belongs to a single thread.
QHash<QString, bool>& splatCache()
{
  static QHash<QString, bool> cache;
  return cache;
}

bool isSplatFile(const QString& path)
{
  return path.toLower().endsWith(QLatin1String(".ply")) && Splat3dView::isSplatPly(path);
}

QFrame* card(QWidget* parent, const char* object)
{
  auto* f = new QFrame(parent);
  // The object name lets a style sheet address the card alone, as refreshStatusCard does with
  // #statusCard, without restyling the labels and buttons inside it.
  f->setObjectName(QLatin1String(object));
  f->setFrameShape(QFrame::StyledPanel);
  return f;
}

}  // namespace

// Runs `extract` with only the COLMAP export on, in high quality, and puts the user's choice of
// formats back afterwards. The future holds true when the model ended in the done stage, false
// when the run finished in another stage, and the exception when it threw. The model is changed
// before `extract` is called, because the run has to see the forced switches when it starts.
QFuture<bool> runHqDatasetExtract(AppModel& model, const std::function<QFuture<void>()>& extract)
{
  const FormatChoice saved = saveFormats(model);
  // Changed and restored without notifying: the screen follows the run's own notifications.
  model.exportXyz = model.exportPly = model.exportE57 = model.exportSplat = model.exportLas = false;
  model.exportColmap = model.colmapHQ = true;
  QFuture<void> run;
  try {
    run = extract();
  } catch (...) {
    // A failure before there is any future is turned into a failed future, so callers meet a
    // single kind of failure. The formats go back first, since no continuation will do it on this
    // path.
    restoreFormats(model, saved);
    QFutureInterface<bool> failed;
    failed.reportStarted();
    failed.reportException(QUnhandledException(std::current_exception()));
    failed.reportFinished();
    return failed.future();
  }
  QPointer<AppModel> guard(&model);
  // Taking the future itself, not its value, makes this step run after a failure too; a
  // continuation taking no argument would be skipped and the forced formats would stay. Restoring
  // comes before waitForFinished, which throws again if the run failed. The guard covers a model
  // that has been destroyed meanwhile.
  return run.then(&model, [guard, saved](QFuture<void> finished) {
    if (guard)
      restoreFormats(*guard, saved);
    finished.waitForFinished();  // passes the run's failure on
    return guard && guard->stage == Stage::done;
  });
}

HomeScreen::HomeScreen(AppModel& model, QWidget* parent) : Screen(parent), m_model(model)
{
  setObjectName(QStringLiteral("homeScreen"));
  // Dialogs, file opening and cloud loading go through function members, so a caller can replace
  // one after construction. These are the defaults; the pickers return an empty string when the
  // user cancels.
  pickFolder = [](QWidget* parent) { return QFileDialog::getExistingDirectory(parent); };
  pickCloudFile = [](QWidget* parent) {
    return QFileDialog::getOpenFileName(parent, {}, {}, QStringLiteral("*.ply *.xyz *.e57 *.asc *.pts"));
  };
  documentsFolder = [] { return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation); };
  openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  showTour = [this](const QString& folder, const QString& title) { Visite360View::montrer(this, folder, title); };
  pickExportFolder = [](QWidget* parent, const QString& title) { return QFileDialog::getExistingDirectory(parent, title); };
  reveal = [this](const QString& path) { m_model.revealInExplorer(path); };
  loadCloud = [this](const QString& path) { return m_model.loadCloud(path); };
  // Captures nothing, so the copy that pushViewer gives to the viewer stays valid after this
  // screen is gone. Exceptions stop here: a failed close must not break the leaving of a viewer.
  closeCloud = [](int64_t handle) {
    try {
      Talvex::instance().closeCloud(handle);
    } catch (...) {
    }
  };

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  buildTopBar(column);

  m_body = new QWidget(this);
  m_body->setObjectName(QStringLiteral("homeBody"));
  // Drops are accepted on the body, below the top bar, and handled in eventFilter, which is
  // installed on this same widget.
  m_body->setAcceptDrops(true);
  m_body->installEventFilter(this);
  auto* bodyColumn = new QVBoxLayout(m_body);
  bodyColumn->setContentsMargins(0, 0, 0, 0);
  bodyColumn->setSpacing(0);
  // The order of the two pages matters: refresh selects index 0 without a folder and index 1 with
  // one.
  m_layouts = new QStackedWidget(m_body);
  m_layouts->addWidget(buildEmpty());
  m_layouts->addWidget(buildProject());
  bodyColumn->addWidget(m_layouts, 1);
  auto* footer = new QFrame(m_body);
  footer->setObjectName(QStringLiteral("footer"));
  footer->setStyleSheet(QStringLiteral("#footer{border-top:1px solid palette(mid);}"));
  auto* footerRow = new QHBoxLayout(footer);
  footerRow->setContentsMargins(12, 2, 12, 2);
  footerRow->addStretch(1);
  footerRow->addWidget(new AppFooter(footer));
  bodyColumn->addWidget(footer);
  column->addWidget(m_body, 1);

  connect(&m_model, &AppModel::changed, this, &Screen::scheduleRefresh);
  connect(&PhoneReceiver::instance(), &PhoneReceiver::changed, this, &Screen::scheduleRefresh);
  // The cloud tab comes and goes with the session.
  connect(&DidazEvidi::notifier(), &CloudSession::unlockedChanged, this, &Screen::scheduleRefresh);
  // Fills in the texts and visibility, which the build methods leave open. It has to follow them
  // because it uses the widgets of both layouts.
  refresh();

  // Start-up sequence and automation switches (home_startup.h). Widget
  // tests drive the sequence themselves.
  if (qEnvironmentVariable("QUARLIS_TEST_HARNESS") != QLatin1String("1")) {
    // The current unlock state is read once, then followed through splatChanged.
    HomeStartup* startup = HomeStartup::attach(this, &m_model);
    connect(startup, &HomeStartup::viewRequested, this, &HomeScreen::visualize);
    m_splatOn = startup->splatUnlocked();
    connect(startup, &HomeStartup::splatChanged, this, [this](bool on) { m_splatOn = on; });
  }
}

// Ten taps on the export card's heading switch the splat option on or off. Taps one to nine only
// count and refresh; the tenth sets the counter back to 0 and flips the option, so ten more taps
// flip it back. The count has no time limit. The new state is saved only when the preferences are
// bound, and the status line tells the user through the model's notification.
void HomeScreen::tapSplatText()
{
  if (++m_splatTaps < 10) {
    refresh();
    return;
  }
  m_splatTaps = 0;
  m_splatOn = !m_splatOn;
  if (ConsentManager::preferencesBound())
    Prefs::setValue(QStringLiteral("splatUnlocked"), m_splatOn);
  if (!m_splatOn)
    m_model.selectSplat();
  m_model.status = l10n::tr(m_splatOn ? "splat_on" : "splat_off");
  m_model.notify();
}

HomeScreen::~HomeScreen()
{
  // The hooks must not reach a screen that is gone.
  hqDatasetAvailable = nullptr;
  hqDatasetExtract = nullptr;
}

// Creates the bar with its texts empty. refreshTopBar sets them, so that a refresh after a change
// of language rewrites them.
void HomeScreen::buildTopBar(QVBoxLayout* column)
{
  auto* bar = new QFrame(this);
  bar->setObjectName(QStringLiteral("topBar"));
  bar->setStyleSheet(QStringLiteral("#topBar{border-bottom:1px solid palette(mid);}"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 6, 12, 6);
  auto* logo = new QLabel(bar);
  logo->setPixmap(materialIcon(QStringLiteral("blur_on"), theme().primary).pixmap(24, 24));
  auto* title = new QLabel(QStringLiteral("Quarlis"), bar);
  title->setProperty("role", "title");
  m_engineChip = chip(bar, "engineChip");
  row->addWidget(logo);
  row->addWidget(title);
  row->addWidget(m_engineChip);
  row->addWidget(new CloudAccountBadge(bar));
  row->addWidget(new CloudJobIndicator(bar));
  row->addWidget(new CloudExtractionIndicator(bar));
  row->addStretch(1);
  m_changeFolder = new QPushButton(materialIcon(QStringLiteral("arrow_back")), QString(), bar);
  m_changeFolder->setObjectName(QStringLiteral("changeFolder"));
  m_changeFolder->setProperty("role", "text");
  connect(m_changeFolder, &QPushButton::clicked, this, [this] { m_model.clearInput(); });
  m_scans = new QPushButton(bar);
  m_scans->setObjectName(QStringLiteral("scansButton"));
  connect(m_scans, &QPushButton::clicked, this,
          [this] { pushFullPage(this, new DoduzScansScreen(m_model)); });
  m_setup = new QPushButton(bar);
  m_setup->setObjectName(QStringLiteral("setupButton"));
  connect(m_setup, &QPushButton::clicked, this, [this] { pushFullPage(this, new DoduzSetupScreen); });
  m_about = new QToolButton(bar);
  m_about->setObjectName(QStringLiteral("aboutButton"));
  m_about->setIcon(materialIcon(QStringLiteral("info_outline")));
  m_about->setAutoRaise(true);
  connect(m_about, &QToolButton::clicked, this, [this] { showAppAboutDialog(this); });
  m_language = new QToolButton(bar);
  m_language->setObjectName(QStringLiteral("languageButton"));
  m_language->setIcon(materialIcon(QStringLiteral("language")));
  m_language->setAutoRaise(true);
  m_language->setPopupMode(QToolButton::InstantPopup);
  m_languageMenu = new QMenu(m_language);
  m_languageMenu->setObjectName(QStringLiteral("languageMenu"));
  const std::pair<const char*, const char*> languages[] = {
      {"fr", "Français"}, {"en", "English"}, {"es", "Español"}, {"de", "Deutsch"}, {"it", "Italiano"}};
  // Each language is listed under its own name, untranslated. The code is stored as the action's
  // data, where refreshTopBar looks to decide which entry carries the check mark.
  for (const auto& [code, label] : languages) {
    QAction* a = m_languageMenu->addAction(QString::fromUtf8(label));
    a->setCheckable(true);
    a->setData(QString::fromLatin1(code));
    // The lambda keeps its own copy of the code as a QString, independent of the loop's variables.
    connect(a, &QAction::triggered, this, [code = QString::fromLatin1(code)] { Loc::instance().setLang(code); });
  }
  m_language->setMenu(m_languageMenu);
  // The casts give the braced list one element type, which the loop needs as the buttons are of
  // different classes. The order here is the order on screen.
  for (QWidget* w : {static_cast<QWidget*>(m_changeFolder), static_cast<QWidget*>(m_scans),
                     static_cast<QWidget*>(m_setup), static_cast<QWidget*>(new CloudAccountButton(bar)),
                     static_cast<QWidget*>(m_about),
                     static_cast<QWidget*>(m_language)})
    row->addWidget(w);
  column->addWidget(bar);
}

QWidget* HomeScreen::buildEmpty()
{
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("emptyLayout"));
  auto* row = new QHBoxLayout(page);
  row->setContentsMargins(0, 0, 0, 0);
  // The panel only reports which project was picked; opening it stays with openProject.
  m_projects = new ProjectsPanel([this](const Project& p) { openProject(p); }, page);
  row->addWidget(m_projects);
  auto* centre = new QVBoxLayout;
  centre->addStretch(1);
  m_dropZone = new DottedZone(page);
  m_dropZone->setObjectName(QStringLiteral("dropZone"));
  m_dropZone->setMaximumWidth(560);
  auto* inner = new QVBoxLayout(m_dropZone);
  inner->setContentsMargins(32, 32, 32, 32);
  inner->setSpacing(12);
  auto* icon = new QLabel(m_dropZone);
  icon->setPixmap(materialIcon(QStringLiteral("cloud_upload"), theme().primary).pixmap(72, 72));
  icon->setAlignment(Qt::AlignCenter);
  inner->addWidget(icon);
  m_dropTitle = new QLabel(m_dropZone);
  m_dropTitle->setObjectName(QStringLiteral("dropTitle"));
  m_dropTitle->setProperty("role", "title");
  m_dropTitle->setAlignment(Qt::AlignCenter);
  m_dropTitle->setWordWrap(true);
  m_dropHint = new QLabel(m_dropZone);
  m_dropHint->setProperty("role", "muted");
  m_dropHint->setAlignment(Qt::AlignCenter);
  m_dropHint->setWordWrap(true);
  inner->addWidget(m_dropTitle);
  inner->addWidget(m_dropHint);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  m_chooseFolder = new QPushButton(m_dropZone);
  m_chooseFolder->setObjectName(QStringLiteral("chooseFolder"));
  m_chooseFolder->setProperty("role", "filled");
  m_openCloud = new QPushButton(m_dropZone);
  m_openCloud->setObjectName(QStringLiteral("openCloud"));
  m_download = new QPushButton(m_dropZone);
  m_download->setObjectName(QStringLiteral("downloadScan"));
  for (QPushButton* b : {m_chooseFolder, m_openCloud, m_download})
    buttons->addWidget(b);
  buttons->addStretch(1);
  inner->addLayout(buttons);
  connect(m_chooseFolder, &QPushButton::clicked, this, &HomeScreen::chooseFolder);
  connect(m_openCloud, &QPushButton::clicked, this, &HomeScreen::openCloudFile);
  connect(m_download, &QPushButton::clicked, this, [this] { showCloudProjectsDialog(this); });
  auto* centreRow = new QHBoxLayout;
  centreRow->addStretch(1);
  // With a stretch of 100 against 1 on each side, the zone takes nearly all the width until it
  // reaches its maximum of 560, and the side stretches then share the rest and keep it centred.
  centreRow->addWidget(m_dropZone, 100);
  centreRow->addStretch(1);
  centre->addLayout(centreRow);
  centre->addStretch(1);
  row->addLayout(centre, 1);
  return page;
}

QWidget* HomeScreen::buildProject()
{
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("projectLayout"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addLayout(buildProjectHeader(page));
  auto* divider = new QFrame(page);
  divider->setFrameShape(QFrame::HLine);
  column->addWidget(divider);

  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  row->addWidget(buildProjectColumn(page), 1);
  auto* vdivider = new QFrame(page);
  vdivider->setFrameShape(QFrame::VLine);
  row->addWidget(vdivider);
  // Added without stretch: the tabs keep their fixed width of 680 and the column on the left takes
  // whatever remains.
  row->addWidget(buildProjectTabs(page));
  column->addLayout(row, 1);
  return page;
}

QHBoxLayout* HomeScreen::buildProjectHeader(QWidget* page)
{
  auto* header = new QHBoxLayout;
  header->setContentsMargins(16, 8, 16, 8);
  auto* folderIcon = new QLabel(page);
  folderIcon->setPixmap(materialIcon(QStringLiteral("folder"), theme().primary).pixmap(24, 24));
  header->addWidget(folderIcon);
  m_projectTitle = new QLabel(page);
  m_projectTitle->setObjectName(QStringLiteral("projectTitle"));
  // The ignored width hint lets a long project name be cut off instead of forcing the window
  // wider. The label reads its text as HTML, so refreshProject must escape the names it puts in.
  m_projectTitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_projectTitle->setTextFormat(Qt::RichText);
  header->addWidget(m_projectTitle, 1);
  m_visite = new QPushButton(page);
  m_visite->setObjectName(QStringLiteral("visiteOpen"));
  // The path is looked up again at the click, because the page may have gone since the last
  // refresh showed the button.
  connect(m_visite, &QPushButton::clicked, this, [this] {
    if (m_model.folder)
      if (auto page = Visite360::visitePath(*m_model.folder))
        openUrl(QUrl::fromLocalFile(*page));
  });
  header->addWidget(m_visite);
  m_deviceChip = chip(page, "deviceChip");
  header->addWidget(m_deviceChip);
  header->addWidget(buildTourGroup(page));
  m_phoneChip = chip(page, "phoneChip");
  header->addWidget(m_phoneChip);
  return header;
}

// Builds the tour buttons. Three of them sit in a Clignote, which refreshProject sets blinking
// while the model says the tour is fresh. The web export button carries its own spinner in a
// layout inside it, hidden until an export runs. Visibility, texts and sizes are left to
// refreshProject.
QWidget* HomeScreen::buildTourGroup(QWidget* page)
{
  m_tourGroup = new QWidget(page);
  m_tourGroup->setObjectName(QStringLiteral("tourGroup"));
  auto* tour = new QHBoxLayout(m_tourGroup);
  tour->setContentsMargins(0, 0, 0, 0);
  m_tourButton = new QPushButton(materialIcon(QStringLiteral("panorama_photosphere")), QString());
  m_tourButton->setObjectName(QStringLiteral("tourButton"));
  m_maquetteButton = new QPushButton(materialIcon(QStringLiteral("home_work")), QString());
  m_maquetteButton->setObjectName(QStringLiteral("maquetteButton"));
  m_seamsButton = new QPushButton(materialIcon(QStringLiteral("auto_fix_high")), QString());
  m_seamsButton->setObjectName(QStringLiteral("seamsButton"));
  m_webExport = new QToolButton;
  m_webExport->setObjectName(QStringLiteral("webExportButton"));
  m_webExport->setIcon(materialIcon(QStringLiteral("public")));
  m_webExportSpinner = new BusySpinner(m_webExport, {.size = 14, .penWidth = 2, .colour = theme().primary});
  m_webExportSpinner->setObjectName(QStringLiteral("webExportSpinner"));
  (new QHBoxLayout(m_webExport))->addWidget(m_webExportSpinner, 0, Qt::AlignCenter);
  m_webExportSpinner->hide();
  m_blinkTour = new Clignote(m_tourButton, m_tourGroup);
  m_blinkMaquette = new Clignote(m_maquetteButton, m_tourGroup);
  m_blinkSeams = new Clignote(m_seamsButton, m_tourGroup);
  tour->addWidget(m_blinkTour);
  tour->addWidget(m_blinkMaquette);
  tour->addWidget(m_blinkSeams);
  tour->addWidget(m_webExport);
  connect(m_tourButton, &QPushButton::clicked, this, [this] {
    const auto folder = m_model.folder ? Visite360::dossier(*m_model.folder) : std::nullopt;
    if (!folder)
      return;
    // The fresh mark is cleared before the tour is shown, which stops the blinking; the button on
    // the status card shows the same tour without doing so.
    clearTourFresh();
    showTour(*folder, m_model.inputName.value_or(QString()));
  });
  connect(m_maquetteButton, &QPushButton::clicked, this, &HomeScreen::openDollhouse);
  connect(m_seamsButton, &QPushButton::clicked, this, [this] { ameliorerRaccords(this, m_model); });
  connect(m_webExport, &QToolButton::clicked, this, &HomeScreen::exportForTheWeb);
  return m_tourGroup;
}

// The source, export and status cards, scrolling above the pinned main button.
QWidget* HomeScreen::buildProjectColumn(QWidget* page)
{
  auto* leftScroll = new QScrollArea(page);
  leftScroll->setWidgetResizable(true);
  leftScroll->setFrameShape(QFrame::NoFrame);
  leftScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* left = new QWidget;
  auto* leftColumn = new QVBoxLayout(left);
  leftColumn->setContentsMargins(16, 16, 16, 16);
  leftColumn->setSpacing(12);
  leftColumn->addWidget(buildSourceCard(left));
  m_exportCard = new ExportCard(m_model, left);
  // The tap count lives in this screen; the card only passes on the taps on its heading.
  m_exportCard->headingTapped = [this] { tapSplatText(); };
  leftColumn->addWidget(m_exportCard);
  leftColumn->addWidget(buildStatusCard(left));

  // The scan-folder analysis panel lives here while the folder is a tripod scan.
  m_analysisSlot = new QVBoxLayout;
  m_analysisSlot->setContentsMargins(0, 0, 0, 0);
  leftColumn->addLayout(m_analysisSlot);
  leftColumn->addStretch(1);
  leftScroll->setWidget(left);
  // The main button stays whole under the column, however short the window.
  auto* leftPane = new QWidget(page);
  auto* leftStack = new QVBoxLayout(leftPane);
  leftStack->setContentsMargins(0, 0, 0, 0);
  leftStack->setSpacing(0);
  leftStack->addWidget(leftScroll, 1);
  auto* pinned = new QVBoxLayout;
  pinned->setContentsMargins(26, 4, 26, 12);
  // The block comes from the export card but is laid out here, outside the scroll area, so it does
  // not scroll away with the card.
  pinned->addWidget(m_exportCard->extractBlock());
  leftStack->addLayout(pinned);
  return leftPane;
}

// Holds two ways to show the source, of which refreshSourceCard shows one: a plain row for a
// single source, a combo box for several.
QWidget* HomeScreen::buildSourceCard(QWidget* left)
{
  m_sourceCard = card(left, "sourceCard");
  auto* src = new QVBoxLayout(m_sourceCard);
  m_sourceHeading = new QLabel(m_sourceCard);
  m_sourceHeading->setProperty("role", "muted");
  src->addWidget(m_sourceHeading);
  auto* srcRow = new QHBoxLayout;
  m_sourceIcon = new QLabel(m_sourceCard);
  m_sourceRow = new QLabel(m_sourceCard);
  m_sourceRow->setObjectName(QStringLiteral("sourceRow"));
  m_sourceRow->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  srcRow->addWidget(m_sourceIcon);
  srcRow->addWidget(m_sourceRow, 1);
  src->addLayout(srcRow);
  m_sourceCombo = new QComboBox(m_sourceCard);
  m_sourceCombo->setObjectName(QStringLiteral("sourceCombo"));
  src->addWidget(m_sourceCombo);
  // activated is emitted for the user's choices, not for changes made from code, so refilling the
  // box in refreshSourceCard does not come back here. The item's data is the index into the
  // model's sources.
  connect(m_sourceCombo, &QComboBox::activated, this, [this](int index) {
    if (index < 0)
      return;
    m_model.selectedSource = m_sourceCombo->itemData(index).toInt();
    m_model.notify();
  });
  m_sourceDesc = new QLabel(m_sourceCard);
  m_sourceDesc->setObjectName(QStringLiteral("sourceDesc"));
  m_sourceDesc->setWordWrap(true);
  m_sourceDesc->setProperty("role", "muted");
  src->addWidget(m_sourceDesc);
  return m_sourceCard;
}

QWidget* HomeScreen::buildStatusCard(QWidget* left)
{
  m_statusCard = card(left, "statusCard");
  auto* statusColumn = new QVBoxLayout(m_statusCard);
  auto* statusRow = new QHBoxLayout;
  m_statusIcon = new QLabel(m_statusCard);
  m_statusIcon->setObjectName(QStringLiteral("statusIcon"));
  m_statusText = new QLabel(m_statusCard);
  m_statusText->setObjectName(QStringLiteral("status"));
  m_statusText->setWordWrap(true);
  m_statusText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  statusRow->addWidget(m_statusIcon, 0, Qt::AlignTop);
  statusRow->addWidget(m_statusText, 1);
  statusColumn->addLayout(statusRow);
  auto* statusButtons = new QHBoxLayout;
  m_openExport = new QPushButton(m_statusCard);
  m_openExport->setObjectName(QStringLiteral("openExportDir"));
  m_viewMap = new QPushButton(materialIcon(QStringLiteral("map")), QString(), m_statusCard);
  m_viewMap->setObjectName(QStringLiteral("viewOnMap"));
  m_viewMap->setProperty("role", "filled");
  m_openTour = new QPushButton(m_statusCard);
  m_openTour->setObjectName(QStringLiteral("openTour"));
  m_openTour->setProperty("role", "filled");
  for (QPushButton* b : {m_openExport, m_viewMap, m_openTour})
    statusButtons->addWidget(b);
  statusButtons->addStretch(1);
  statusColumn->addLayout(statusButtons);
  // These handlers test the model again at the click: its optional values may have been cleared
  // since the refresh that showed the buttons.
  connect(m_openExport, &QPushButton::clicked, this, [this] {
    if (m_model.outputDir)
      m_model.revealInExplorer(*m_model.outputDir);
  });
  connect(m_viewMap, &QPushButton::clicked, this, [this] {
    if (m_model.mapSample)
      openMapViewer(this, *m_model.mapSample);
  });
  connect(m_openTour, &QPushButton::clicked, this, [this] {
    const auto folder = m_model.folder ? Visite360::dossier(*m_model.folder) : std::nullopt;
    if (folder)  // opening the tour from here leaves the blinking as it is
      showTour(*folder, lastComponent(QFileInfo(*folder).absolutePath()));
  });
  return m_statusCard;
}

// The right-hand tabs: clouds, documents, datasets, the 360 camera, the phone.
QTabWidget* HomeScreen::buildProjectTabs(QWidget* page)
{
  // The tab order is fixed: clouds 0, documents 1, datasets 2, camera 3, phone 4. refreshTabs sets
  // the titles by these numbers, so a new tab belongs after them or the numbers there must follow.
  // The cloud jobs tab is added at the end and looked up with indexOf.
  m_tabs = new QTabWidget(page);
  m_tabs->setObjectName(QStringLiteral("rightTabs"));
  m_tabs->setFixedWidth(680);
  buildFileListTabs();
  m_datasetsTab = new DatasetsTab(m_model.folder);
  m_datasetsTab->reveal = [this](const QString& path) { m_model.revealInExplorer(path); };
  m_tabs->addTab(m_datasetsTab, materialIcon(QStringLiteral("dataset")), QString());
  // The 360-camera card searches when its tab is first shown, and again
  // each time the tab is chosen.
  m_camScroll = new QScrollArea;
  m_camScroll->setObjectName(QStringLiteral("cam360Tab"));
  m_camScroll->setWidgetResizable(true);
  m_camScroll->setFrameShape(QFrame::NoFrame);
  m_tabs->addTab(m_camScroll, materialIcon(QStringLiteral("videocam")), QString());
  connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
    if (m_tabs->widget(index) != m_camScroll)
      return;
    // Later visits reuse the card and only search again; the first one falls through and creates
    // it.
    if (m_camCard) {
      m_camCard->rescan();
      return;
    }
    m_camCard = new Dido360Card(Dido360Card::folderFor(m_model.folder));
    m_camScroll->setWidget(m_camCard);
  });
  m_tabs->addTab(buildPhoneTab(), materialIcon(QStringLiteral("phone_android")), QString());
  auto* refreshTabs = new QToolButton(m_tabs);
  refreshTabs->setObjectName(QStringLiteral("refreshTabs"));
  refreshTabs->setIcon(materialIcon(QStringLiteral("refresh")));
  refreshTabs->setAutoRaise(true);
  m_tabs->setCornerWidget(refreshTabs);
  connect(refreshTabs, &QToolButton::clicked, this, [this] { m_model.rescanClouds(); });
  // tabBarClicked also fires on a click on the tab already shown, where currentChanged stays
  // silent, so any click on a tab rescans the files.
  connect(m_tabs->tabBar(), &QTabBar::tabBarClicked, this, [this](int) { m_model.rescanClouds(); });
  return m_tabs;
}

// Fills one set of actions shared by both lists, then copies it twice and gives each copy its own
// way to open a file: clouds are marked as seen and shown by visualize, documents go to the
// system's default program. Shared actions must be set before the copies are made, or the copies
// lack them.
void HomeScreen::buildFileListTabs()
{
  FileListActions actions;
  actions.map = [this](const QString& path) {
    // The map sample is read when asked for; a missing or empty one opens nothing.
    const auto sample = loadMapSample(mapSidecarFor(path));
    if (sample && !sample->empty())
      openMapViewer(this, *sample);
  };
  actions.reveal = [this](const QString& path) { m_model.revealInExplorer(path); };
  actions.remove = [this](const QString& path) { confirmDeleteFile(path, lastComponent(path)); };
  actions.isSplat = &HomeScreen::isSplatCached;
  actions.duration = &DureesExtraction::texte;
  FileListActions cloudActions = actions;
  cloudActions.open = [this](const QString& path) {
    m_model.markFileSeen(path);
    visualize(path, lastComponent(path));
  };
  FileListActions docActions = actions;
  docActions.open = [this](const QString& path) { openUrl(QUrl::fromLocalFile(path)); };
  // The button parameter is a reference to a member pointer, so each call also stores its button
  // for refreshTabs to label. The helper captures by reference and is used only inside this
  // method.
  auto listPage = [&](FileList* list, QPushButton*& refreshButton) {
    auto* w = new QWidget;
    auto* c = new QVBoxLayout(w);
    auto* top = new QHBoxLayout;
    top->addStretch(1);
    refreshButton = new QPushButton(w);
    refreshButton->setProperty("role", "text");
    connect(refreshButton, &QPushButton::clicked, this, [this] { m_model.rescanClouds(); });
    top->addWidget(refreshButton);
    c->addLayout(top);
    c->addWidget(list, 1);
    return w;
  };
  m_cloudList = new FileList(true, cloudActions);
  m_cloudList->setObjectName(QStringLiteral("cloudList"));
  m_docList = new FileList(false, docActions);
  m_docList->setObjectName(QStringLiteral("docList"));
  // These two calls come first in buildProjectTabs and so take the indices 0 and 1 that
  // refreshTabs counts on.
  m_tabs->addTab(listPage(m_cloudList, m_refreshClouds), QString());
  m_tabs->addTab(listPage(m_docList, m_refreshDocs), QString());
}

QWidget* HomeScreen::buildPhoneTab()
{
  auto* phone = new QWidget;
  auto* phoneColumn = new QVBoxLayout(phone);
  m_phoneTitle = new QLabel(phone);
  m_phoneTitle->setProperty("role", "title");
  m_phoneStatus = new QLabel(phone);
  m_phoneStatus->setObjectName(QStringLiteral("phoneStatus"));
  m_phoneStatus->setWordWrap(true);
  m_phoneItems = new QWidget(phone);
  m_phoneItems->setObjectName(QStringLiteral("phoneItems"));
  // The layout is attached by its constructor and stays; refreshPhoneItems empties and refills it.
  new QVBoxLayout(m_phoneItems);
  m_phoneItems->layout()->setContentsMargins(0, 0, 0, 0);
  phoneColumn->addWidget(m_phoneTitle);
  phoneColumn->addWidget(m_phoneStatus);
  phoneColumn->addWidget(m_phoneItems);
  phoneColumn->addStretch(1);
  return phone;
}

// Brings the whole screen in line with the model. It keeps no record of what changed, so it may be
// called at any time after construction and as often as needed. The top bar is updated first, then
// the layout that applies, then the background and the hooks shared with other screens.
void HomeScreen::refresh()
{
  refreshTopBar();
  // The page is switched before refreshProject runs: its isVisibleTo tests would count anything on
  // a page hidden by the stack as not visible and skip its texts.
  m_layouts->setCurrentIndex(m_model.folder ? 1 : 0);
  if (m_model.folder)
    refreshProject();
  else {
    // Without a folder the analysis panel of the last project has to go.
    refreshAnalysis(false);
    m_dropTitle->setText(l10n::tr("drop_title"));
    m_dropHint->setText(l10n::tr("drop_hint"));
    m_chooseFolder->setText(l10n::tr("choose_folder"));
    m_openCloud->setText(l10n::tr("open_cloud"));
    m_download->setText(l10n::tr("download_scan"));
    m_dropZone->setHighlighted(m_dragHover);
    m_projects->refresh();
  }
  // While something is dragged over it, the body takes the primary colour at alpha 20 of 255,
  // about 8 percent. The selector limits the colour to the body; an empty sheet removes it.
  m_body->setStyleSheet(m_dragHover ? QStringLiteral("#homeBody{background:rgba(%1,%2,%3,20);}")
                                          .arg(theme().primary.red())
                                          .arg(theme().primary.green())
                                          .arg(theme().primary.blue())
                                    : QString());
  storeHooks();
}

// Points the shared hooks at this screen. They can be called from elsewhere at any time, so each
// one tests its QPointer first: without a screen there is no dataset to offer, an extraction
// yields false, and a folder is revealed through the platform directly.
void HomeScreen::storeHooks()
{
  QPointer<HomeScreen> self(this);
  hqDatasetAvailable = [self] {
    if (!self)
      return false;
    // A dataset can be made only from a source of kind lidarBag. The index is checked on both
    // sides before use, so a negative or outdated selection gives false.
    const AppModel& m = self->m_model;
    return m.selectedSource >= 0 && size_t(m.selectedSource) < m.sources.size() &&
           m.sources[size_t(m.selectedSource)].kind == QLatin1String("lidarBag");
  };
  hqDatasetExtract = [self] {
    if (!self)
      return QtFuture::makeReadyFuture(false);
    AppModel* m = &self->m_model;
    // The inner lambda may hold the bare pointer because runHqDatasetExtract calls it before
    // returning; it is not kept for later.
    return runHqDatasetExtract(*m, [m] { return m->extract(); });
  };
  CloudDialog::revealFolder() = [self](const QString& path) {
    if (self)
      self->m_model.revealInExplorer(path);
    else
      platform::revealInFileManager(path);
  };
}

void HomeScreen::refreshTopBar()
{
  const ColourScheme& s = theme();
  if (!m_model.engineError) {
    m_engineChip->setText(QStringLiteral("▣ ") + l10n::tr("engine_ok"));
    m_engineChip->setStyleSheet(chipStyle(s.surfaceContainerHigh, s.onSurface));
  } else {
    m_engineChip->setText(l10n::tr("engine_unavailable"));
    m_engineChip->setStyleSheet(chipStyle(s.error, s.onError));
  }
  m_changeFolder->setText(l10n::tr("change_folder"));
  m_changeFolder->setVisible(m_model.folder.has_value());
  // The folder cannot be changed while the model is busy with it.
  m_changeFolder->setEnabled(!m_model.busy());
  m_scans->setText(l10n::tr("rv_scans_import_btn"));
  m_setup->setText(l10n::tr("rv_setup_btn"));
  m_about->setToolTip(l10n::tr("about"));
  m_language->setToolTip(l10n::tr("language"));
  const QString lang = Loc::instance().lang();
  // The actions are in no exclusive group, so the check marks are set here from the current
  // language.
  for (QAction* a : m_languageMenu->actions())
    a->setChecked(a->data().toString() == lang);
}

// Updates the project layout. refresh calls it only while a folder is open; this method and the
// ones it calls read the folder without testing for it.
void HomeScreen::refreshProject()
{
  const ColourScheme& s = theme();
  const QString folder = *m_model.folder;
  const QString input = m_model.inputName.value_or(QString());
  const auto project = ProjectStore::instance().byPath(folder);
  // The project's name stands before the folder's own name when the two differ; otherwise one is
  // enough. Names are escaped because the label shows HTML, and all three values go in with a
  // single arg call, so a name that contains "%2" is not taken for a placeholder.
  if (project && !project->name.isEmpty() && project->name != input)
    m_projectTitle->setText(QStringLiteral("<b>%1</b>&nbsp;&nbsp;<span style='color:%2;font-size:small'>%3</span>")
                                .arg(project->name.toHtmlEscaped(), s.onSurfaceVariant.name(), input.toHtmlEscaped()));
  else
    m_projectTitle->setText(QStringLiteral("<b>%1</b>").arg(input.toHtmlEscaped()));
  m_projectTitle->setToolTip(project ? project->name : input);

  m_visite->setText(l10n::tr("visite_open"));
  m_visite->setVisible(Visite360::visitePath(folder).has_value());
  if (!m_model.deviceModel.isEmpty()) {
    QString text = m_model.deviceLabel();
    QString tip = m_model.deviceModel;
    // The camera count is added only from one up: with 2 cameras the label ends in "· 2 📷", with 0
    // it is the device alone.
    if (m_model.cameraCount >= 1) {
      text += QStringLiteral(" · %1 📷").arg(m_model.cameraCount);
      tip += QStringLiteral(" · ") + l10n::trf("dev_cameras", m_model.cameraCount);
    }
    m_deviceChip->setText(text);
    m_deviceChip->setToolTip(tip);
    m_deviceChip->setStyleSheet(chipStyle(s.secondaryContainer, s.onSecondaryContainer));
  }
  m_deviceChip->setVisible(!m_model.deviceModel.isEmpty());

  const bool tour = Visite360::existe(folder);
  m_tourGroup->setVisible(tour);
  if (tour) {
    m_tourButton->setText(l10n::tr("v360_visite_title"));
    m_maquetteButton->setText(l10n::tr("maquette_open"));
    m_maquetteButton->setEnabled(!m_dollhouseBusy);
    m_seamsButton->setText(l10n::tr("rac_btn"));
    m_seamsButton->setEnabled(!seamRunActive());
    m_blinkSeams->setVisible(Raccords::applicable(folder));
    m_webExport->setEnabled(!m_webExportBusy);
    if (m_webExportBusy) {
      // A blank of the icon's size: the button keeps its size under the spinner.
      QPixmap blank(m_webExport->iconSize());
      blank.fill(Qt::transparent);
      m_webExport->setIcon(QIcon(blank));
    } else {
      m_webExport->setIcon(materialIcon(QStringLiteral("public")));
    }
    m_webExportSpinner->setVisible(m_webExportBusy);
    m_webExport->setToolTip(l10n::tr("webexp_btn") + QStringLiteral(" — ") + l10n::tr("webexp_tip"));
    for (Clignote* c : {m_blinkTour, m_blinkMaquette, m_blinkSeams}) {
      c->setActive(m_model.tourFresh);
      // The button's text follows the language: its box is measured again.
      c->layout()->invalidate();
      c->setFixedSize(c->layout()->sizeHint());
    }
    // Measured after the three boxes have their new sizes, since the group's width is the sum of
    // theirs and the export button's; the old width would cut off longer translations.
    m_tourGroup->layout()->invalidate();
    m_tourGroup->setFixedWidth(m_tourGroup->layout()->sizeHint().width());
  } else {
    // The group is hidden, so its blinking is stopped as well.
    for (Clignote* c : {m_blinkTour, m_blinkMaquette, m_blinkSeams})
      c->setActive(false);
  }
  const PhoneReceiver& rx = PhoneReceiver::instance();
  m_phoneChip->setVisible(rx.running() && !rx.error());
  // isVisibleTo tells whether the chip would show once the screen does. isVisible would be false
  // until then, and the refresh made in the constructor would leave the chip without text.
  if (m_phoneChip->isVisibleTo(this)) {
    m_phoneChip->setText(QStringLiteral("📱 <b>%1</b>").arg(rx.address().toHtmlEscaped()));
    m_phoneChip->setToolTip(l10n::tr("phone_addr_hint"));
  }

  refreshSourceCard();
  m_exportCard->setVisible(!m_model.sources.empty());
  if (!m_model.sources.empty())
    m_exportCard->refresh();
  // A folder with no source but with fixed stations is a tripod scan. For it the analysis panel
  // takes the place of the source and export cards, and also shows the loading and decoding
  // stages, so the status card stays away during those two and returns for the others.
  const bool fixed = m_model.sources.empty() && m_model.hasFixedStations;
  // An error stays with the tile whose run raised it.
  m_statusCard->setVisible(!(fixed && (m_model.stage == Stage::loaded || m_model.stage == Stage::decoding)) &&
                           !m_model.errorOfAnotherTile());
  if (m_statusCard->isVisibleTo(this))
    refreshStatusCard();
  refreshAnalysis(fixed);
  refreshTabs();
}

// Creates, updates or removes the analysis panel. With `fixed` false the folder may be absent,
// which is why it is read only after the early return.
void HomeScreen::refreshAnalysis(bool fixed)
{
  if (!fixed) {
    delete m_analysis;  // its run and animations end with it
    return;
  }
  AnalyseAppareil::Inputs inputs;
  inputs.chemin = *m_model.folder;
  inputs.dejaExtrait = m_model.stationsFixesDejaExtrait();
  inputs.desactive = m_model.busy();
  inputs.onExtraire = [this] { m_model.importerStationsFixes(); };
  // Progress is passed on only while decoding; in the other stages the field keeps its default.
  if (m_model.stage == Stage::decoding)
    inputs.progression = m_model.progress;
  inputs.etapeMoteur = m_model.stageText;
  // An existing panel gets new inputs instead of being replaced, because its run and animations
  // would end with it at every refresh.
  if (m_analysis) {
    m_analysis->setInputs(std::move(inputs));
  } else {
    m_analysis = new AnalyseAppareil(std::move(inputs), m_sourceCard->parentWidget());
    m_analysisSlot->addWidget(m_analysis);
  }
}

void HomeScreen::refreshSourceCard()
{
  const auto& sources = m_model.sources;
  m_sourceCard->setVisible(!sources.empty());
  if (sources.empty())
    return;
  m_sourceHeading->setText(l10n::tr("source"));
  const bool several = sources.size() >= 2;
  m_sourceIcon->setVisible(!several);
  m_sourceRow->setVisible(!several);
  m_sourceCombo->setVisible(several);
  const int selected = m_model.selectedSource;
  const bool bag = selected >= 0 && size_t(selected) < sources.size() &&
                   sources[size_t(selected)].kind == QLatin1String("lidarBag");
  // The box is refilled each time with signals blocked, so clearing and filling it is not reported
  // as a change of index. Items carry the index into the model's sources as data. findData gives
  // -1 for a selection that matches none, and the box then shows no choice.
  if (several) {
    const QSignalBlocker block(m_sourceCombo);
    m_sourceCombo->clear();
    for (size_t i = 0; i < sources.size(); ++i) {
      const Source& src = sources[i];
      // Two kinds are named; whatever else comes is labelled as the raw variant.
      const QString label = src.kind == QLatin1String("lidarBag")       ? l10n::tr("src_rosbag")
                            : src.kind == QLatin1String("filteredAmap") ? l10n::tr("src_amap_filtered")
                                                                        : l10n::tr("src_amap_raw");
      m_sourceCombo->addItem(label + QStringLiteral(" — ") + lastComponent(src.src), int(i));
    }
    m_sourceCombo->setCurrentIndex(m_sourceCombo->findData(selected));
  } else {
    const Source& src = sources.front();
    m_sourceIcon->setPixmap(
        materialIcon(src.kind == QLatin1String("lidarBag") ? QStringLiteral("sensors") : QStringLiteral("dataset"))
            .pixmap(20, 20));
    m_sourceRow->setText(src.label() + QStringLiteral(" — ") + src.name());
  }
  m_sourceDesc->setText(l10n::tr(bag ? "src_bag_desc" : "src_amap_desc"));
}

// Shows the status text with an icon and a tint: the error colours after an error, a light primary
// tint when done, neither otherwise. The buttons appear only after a run that ended well and left
// an output folder.
void HomeScreen::refreshStatusCard()
{
  const ColourScheme& s = theme();
  m_statusText->setText(m_model.shownStatus());
  QString icon = QStringLiteral("info_outline");
  QString tint;
  if (m_model.stage == Stage::error) {
    icon = QStringLiteral("error_outline");
    tint = s.errorContainer.name(QColor::HexArgb);
  } else if (m_model.stage == Stage::done) {
    icon = QStringLiteral("check_circle_outline");
    QColor c = s.primaryContainer;
    // An alpha of 0.4 becomes 102 of 255, so the colour is written as #66 followed by its RGB
    // digits.
    c.setAlphaF(0.4f);
    tint = c.name(QColor::HexArgb);
  }
  // A pixmap does not tell which icon it came from, so the name is kept as a property where it can
  // be read back.
  m_statusIcon->setProperty("iconName", icon);
  m_statusIcon->setPixmap(materialIcon(icon).pixmap(22, 22));
  // The empty sheet matters: it removes the tint an earlier run left behind.
  m_statusCard->setStyleSheet(tint.isEmpty() ? QString()
                                             : QStringLiteral("#statusCard{background:%1;border-radius:8px;}").arg(tint));
  const bool finished = m_model.stage == Stage::done && m_model.outputDir.has_value();
  m_openExport->setText(l10n::tr("open_export_dir"));
  m_openExport->setVisible(finished);
  m_viewMap->setText(l10n::tr("view_on_map"));
  m_viewMap->setVisible(finished && m_model.mapSample && !m_model.mapSample->empty());
  m_openTour->setText(l10n::tr("v360_open"));
  m_openTour->setVisible(finished && Visite360::existe(*m_model.folder));
}

// Adds or removes the cloud tab to follow the session, then passes the current folder and files to
// the tabs and renews their titles.
void HomeScreen::refreshTabs()
{
  const bool signedIn = DidazEvidi::unlocked();
  if (signedIn && !m_cloudTab) {
    m_cloudTab = new CloudJobsTab(m_model.folder, [this] { m_model.rescanClouds(); });
    m_tabs->addTab(m_cloudTab, materialIcon(QStringLiteral("cloud")), l10n::tr("tab_cloud"));
  } else if (!signedIn && m_cloudTab) {
    delete m_cloudTab;
    // Deleting the widget also takes its tab out of the tab bar. The pointer is reset so that the
    // next sign-in creates a new tab instead of using the deleted one.
    m_cloudTab = nullptr;
  }
  if (m_cloudTab) {
    m_cloudTab->setProjectPath(m_model.folder);
    m_tabs->setTabText(m_tabs->indexOf(m_cloudTab), l10n::tr("tab_cloud"));
  }
  m_tabs->setTabText(0, l10n::tr("tab_clouds") + QStringLiteral(" (%1)").arg(m_model.clouds.size()));
  m_tabs->setTabText(1, l10n::tr("tab_docs") + QStringLiteral(" (%1)").arg(m_model.documents.size()));
  m_tabs->setTabText(2, l10n::tr("tab_datasets"));
  m_datasetsTab->setProjectPath(m_model.folder);
  m_tabs->setTabText(3, l10n::tr("tab_cam360"));
  // The card exists only once its tab has been opened; until then there is nothing to update.
  if (m_camCard)
    m_camCard->setFolder(Dido360Card::folderFor(m_model.folder));
  m_tabs->setTabText(4, l10n::tr("tab_phone"));
  m_tabs->cornerWidget()->setToolTip(l10n::tr("refresh"));
  m_refreshClouds->setText(l10n::tr("refresh"));
  m_refreshDocs->setText(l10n::tr("refresh"));
  m_cloudList->setFiles(m_model.clouds, m_model);
  m_docList->setFiles(m_model.documents, m_model);
  m_phoneTitle->setText(l10n::tr("phone_title"));
  const PhoneReceiver& rx = PhoneReceiver::instance();
  // An error takes precedence over the running state, and its red colour is cleared again by the
  // empty sheet in the other branch.
  if (rx.error()) {
    m_phoneStatus->setText(l10n::trf("phone_rx_error", *rx.error()));
    m_phoneStatus->setStyleSheet(QStringLiteral("color:%1").arg(theme().error.name()));
  } else {
    m_phoneStatus->setText(rx.running() ? l10n::tr("phone_waiting") : l10n::tr("phone_starting"));
    m_phoneStatus->setStyleSheet(QString());
  }
  refreshPhoneItems();
}

void HomeScreen::refreshPhoneItems()
{
  QLayout* rows = m_phoneItems->layout();
  // takeAt hands over the layout item but not its widget, so both are deleted; without the first
  // delete the old rows would stay on screen under the new ones.
  while (QLayoutItem* item = rows->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const QList<ReceivedItem>& items = PhoneReceiver::instance().items();
  m_phoneItems->setVisible(!items.isEmpty());
  if (items.isEmpty())
    return;
  auto* divider = new QFrame(m_phoneItems);
  divider->setFrameShape(QFrame::HLine);
  rows->addWidget(divider);
  // The heading gives the full number while at most eight rows follow: with 12 items it says 12
  // and lists the first 8. mid copes with shorter lists.
  rows->addWidget(new QLabel(l10n::trf("phone_sessions", items.size()), m_phoneItems));
  for (const ReceivedItem& item : items.mid(0, 8)) {
    auto* row = new QWidget(m_phoneItems);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(row);
    icon->setPixmap(materialIcon(QStringLiteral("description")).pixmap(16, 16));
    line->addWidget(icon);
    line->addWidget(new QLabel(item.name, row), 1);
    line->addWidget(new QLabel(QString::number(item.size / 1024) + QStringLiteral(" Ko"), row));
    auto* reveal = new QToolButton(row);
    reveal->setIcon(materialIcon(QStringLiteral("folder")));
    reveal->setAutoRaise(true);
    reveal->setToolTip(l10n::tr("reveal"));
    // The path is copied for the lambda, which may run long after the receiver's list has changed.
    const QString path = item.path;
    connect(reveal, &QToolButton::clicked, this, [this, path] { m_model.revealInExplorer(path); });
    line->addWidget(reveal);
    rows->addWidget(row);
  }
}

void HomeScreen::clearTourFresh()
{
  // Leaves early when there is nothing to clear, because each notification refreshes the screen.
  if (!m_model.tourFresh)
    return;
  m_model.tourFresh = false;
  m_model.notify();
}

void HomeScreen::setDragHover(bool on)
{
  // Only a real change refreshes, so repeated events of one drag cost nothing.
  if (on == m_dragHover)
    return;
  m_dragHover = on;
  refresh();
}

// Handles drags over the body. Enter, move, leave and drop are consumed here; everything else, and
// events of other objects, goes to the base class.
bool HomeScreen::eventFilter(QObject* watched, QEvent* event)
{
  if (watched != m_body)
    return Screen::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::DragEnter: {
      auto* e = static_cast<QDragEnterEvent*>(event);
      if (e->mimeData()->hasUrls()) {
        // Qt sends no move or drop for a drag whose enter event was not accepted, so a drag
        // without URLs goes no further than this.
        e->acceptProposedAction();
        setDragHover(true);
      }
      return true;
    }
    case QEvent::DragMove:
      static_cast<QDragMoveEvent*>(event)->acceptProposedAction();
      return true;
    case QEvent::DragLeave:
      setDragHover(false);
      return true;
    case QEvent::Drop: {
      auto* e = static_cast<QDropEvent*>(event);
      QStringList paths;
      // Web addresses are dropped: only local files and folders have a path to open.
      for (const QUrl& url : e->mimeData()->urls())
        if (url.isLocalFile())
          paths << url.toLocalFile();
      e->acceptProposedAction();
      // A drop is not followed by a leave event, so the highlight has to be cleared here, before
      // openDropped may bring up a dialog.
      setDragHover(false);
      if (!paths.isEmpty())
        openDropped(paths);
      return true;
    }
    default:
      return Screen::eventFilter(watched, event);
  }
}

// Several scan folders become one combined project after a question, and other items dropped with
// them are left out. In any other case only the first path is opened: a scan folder dropped after
// a file gives way to the file.
void HomeScreen::openDropped(const QStringList& paths)
{
  QStringList scans;
  for (const QString& p : paths)
    if (QFileInfo(p).isDir() && AppModel::isScanFolder(p))
      scans << p;
  if (scans.size() > 1)
    promptMultiProject(scans);
  else if (!paths.isEmpty())
    openFolder(paths.front());
}

// Opens a path in one of three ways. A path that is no folder goes straight to the model without
// becoming a project. A known project gets a new date and opens at once. A new folder is opened
// only after the user has named it; cancelling or leaving the name blank changes nothing.
void HomeScreen::openFolder(const QString& path)
{
  if (!QFileInfo(path).isDir()) {
    m_model.accept(path);
    return;
  }
  if (auto known = ProjectStore::instance().byPath(path)) {
    // The store is updated before accept, so that the refresh that follows finds the project's
    // name by its path.
    ProjectStore::instance().upsert(known->name, path, QDateTime::currentDateTime());
    m_model.accept(path);
    return;
  }
  QPointer<HomeScreen> self(this);
  ProjectNameDialog::ask(this, path, [self, path](std::optional<QString> name) {
    if (!self || !name || name->trimmed().isEmpty())
      return;
    ProjectStore::instance().upsert(*name, path, QDateTime::currentDateTime());
    self->m_model.accept(path);
  });
}

void HomeScreen::chooseFolder()
{
  const QString chosen = pickFolder ? pickFolder(this) : QString();
  if (!chosen.isEmpty())
    openFolder(chosen);
}

void HomeScreen::openCloudFile()
{
  const QString chosen = pickCloudFile ? pickCloudFile(this) : QString();
  if (!chosen.isEmpty())
    m_model.accept(chosen);  // a single file is no project
}

void HomeScreen::openProject(const Project& project)
{
  // Whether the folder still exists is for accept to say.
  ProjectStore::instance().touch(project.path, QDateTime::currentDateTime());
  m_model.accept(project.path);
}

// Asks for a name and a place, then lets the model create the combined project. The list of
// projects gains an entry only when that succeeded; an error is shown and nothing is recorded.
void HomeScreen::promptMultiProject(const QStringList& folders)
{
  QPointer<HomeScreen> self(this);
  MultiProjectDialog::ask(this, folders, documentsFolder(), pickFolder,
                          [self, folders](bool yes, const QString& name, const QString& location) {
                            if (!self || !yes)
                              return;
                            if (auto error = self->m_model.createMultiProject(name, location, folders)) {
                              SnackBar::show(self, *error);
                              return;
                            }
                            ProjectStore::instance().upsert(name, multiProjectPath(location, name),
                                                            QDateTime::currentDateTime());
                          });
}

// Answers from the cache and looks into the file only at the first question about a path. The
// lists may ask often, so this avoids reading files at each refresh. visualize asks isSplatFile
// directly and so sees the file as it is now.
bool HomeScreen::isSplatCached(const QString& path)
{
  auto& cache = splatCache();
  auto it = cache.find(path);
  if (it == cache.end())
    it = cache.insert(path, isSplatFile(path));
  return *it;
}

// Opens a file in the viewer that suits it. Splat files go to their own view at once. Other clouds
// load in the background under a modal dialog without a close button, and then either reach
// pushViewer or end in a message.
void HomeScreen::visualize(const QString& path, const QString& name)
{
  if (isSplatFile(path)) {
    Splat3dView::open(this, path);
    return;
  }
  auto* spinner = new QDialog(window());
  spinner->setObjectName(QStringLiteral("cloudSpinner"));
  spinner->setModal(true);
  spinner->setWindowFlags(spinner->windowFlags() & ~Qt::WindowCloseButtonHint);
  auto* bar = new QProgressBar(spinner);
  // A range from 0 to 0 makes the bar move without showing progress.
  bar->setRange(0, 0);
  (new QVBoxLayout(spinner))->addWidget(bar);
  // open returns at once, unlike exec, so the loading below starts while the dialog is up.
  spinner->open();
  m_spinner = spinner;
  QPointer<HomeScreen> self(this);
  loadCloud(path).then(this, [self, spinner = QPointer<QDialog>(spinner), path, name](const std::optional<LoadedCloud>& result) {
    if (!self)
      return;
    // The dialog belongs to the window and may have been destroyed with it, hence the QPointer.
    if (spinner)
      spinner->deleteLater();
    // A missing result becomes an empty LoadedCloud, so failure and success pass the same tests. A
    // positive handle with points goes to the viewer, a positive handle without points is closed
    // here, and both failures end in the message.
    const LoadedCloud loaded = result.value_or(LoadedCloud{});
    if (loaded.handle > 0 && loaded.data.count > 0) {
      self->pushViewer(loaded, path, name);
      return;
    }
    if (loaded.handle > 0)
      self->closeCloud(loaded.handle);  // opened but empty: nobody will view it
    SnackBar::show(self, l10n::tr("cloud_unreadable"));
  });
}

void HomeScreen::pushViewer(const LoadedCloud& loaded, const QString& path, const QString& name)
{
  // The viewer owns the handle from here on and lets it go when it is left.
  ViewerEngine engine = ViewerEngine::talvex();
  engine.closeCloud = closeCloud;
  // The viewer can be a window of its own and outlive this screen, so the hooks that need the
  // screen test a QPointer and otherwise do nothing or return no value.
  ViewerHooks hooks;
  hooks.readSplatOpacity = &parseSplatOpacity;
  hooks.declaresSplatOpacity = &hasSplatOpacity;
  hooks.loadReplayPhotos = [](const QString& cloudPath) { return ReplayPhotos::charger(cloudPath); };
  QPointer<HomeScreen> self(this);
  hooks.openSplatViewer = [self](const QString& file) {
    if (self)
      Splat3dView::open(self, file);
  };
  hooks.addWrittenFile = [self](const QString& file) {
    if (self)
      self->m_model.addWrittenFile(file);
  };
  hooks.openMaquette = [self](const QJsonArray& levels, std::shared_ptr<const CloudData> cloud, const QString& name) {
    if (!self)
      return;
    std::vector<PlanJson> maps;
    // The levels change JSON library by way of text: written compactly by Qt, then parsed into
    // PlanJson. If the result is not an array the list stays empty, and the page opens all the
    // same.
    const auto parsed = parsePlanJson(QJsonDocument(levels).toJson(QJsonDocument::Compact).toStdString());
    if (parsed && parsed->is_array())
      maps.assign(parsed->begin(), parsed->end());
    pushFullPage(self, new MaquetteScreen(std::move(maps), std::move(cloud), name, std::nullopt));
  };
  hooks.currentEpsg = [self]() -> std::optional<int> {
    // Only a positive code counts as a known reference system; anything else is reported as none.
    if (self && self->m_model.crs && self->m_model.crs->code > 0)
      return self->m_model.crs->code;
    return std::nullopt;
  };
  // Called while `hooks` is still here, since the viewer's constructor takes it by move. What it
  // returns is applied once the viewer exists, so the order is install, construct, bind.
  const auto bindHandoffs = installViewerHandoffs(hooks);
  auto* viewer = new ViewerScreen(std::make_shared<const CloudData>(loaded.data), name, loaded.handle, path,
                                  std::move(engine), std::move(hooks));
  bindHandoffs(viewer);
  // Looks for the nearest stack above this screen and adds the viewer there as a page. The search
  // starts at the parent, so the screen's own m_layouts is never found. Without such a stack the
  // viewer becomes a separate window.
  QStackedWidget* stack = nullptr;
  for (QWidget* w = parentWidget(); w && !stack; w = w->parentWidget())
    stack = qobject_cast<QStackedWidget*>(w);
  if (stack) {
    stack->addWidget(viewer);
    stack->setCurrentWidget(viewer);
    return;
  }
  // As a window the viewer must delete itself: closed leads to close, and closing destroys it.
  viewer->setAttribute(Qt::WA_DeleteOnClose);
  connect(viewer, &ViewerScreen::closed, viewer, &QWidget::close);
  viewer->resize(1280, 800);
  viewer->show();
}

void HomeScreen::confirmDeleteFile(const QString& path, const QString& name)
{
  // The dialog answers later, so the path is copied and the screen tested before the file is
  // deleted; any answer but yes leaves it alone.
  QPointer<HomeScreen> self(this);
  ConfirmDialog::ask(this,
                     {l10n::tr("delete"), l10n::trf("delete_confirm", name), l10n::tr("cancel"), l10n::tr("delete"),
                      true},
                     [self, path](bool yes) {
                       if (self && yes)
                         self->m_model.deleteFile(path);
                     });
}

}  // namespace quarlis::app
