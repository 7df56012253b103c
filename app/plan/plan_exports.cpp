/*
 * Decides where an exported plan file goes, writes it and tells the user about it. A choice in the
 * menu reaches select(), which runs the matching export function; exportFile() serves text exports
 * by picking a destination, writing the bytes whole and ending in notifyExported() or a failure
 * snack bar. Contact with the desktop goes through the replaceable functions in seams. A counter
 * shared with the job handles keeps track of exports that outlast select(), even past the life of
 * the object. The number helpers at the end are free functions without shared state.
 */
#include "app/plan/plan_exports.h"

#include "app/core/loc.h"
#include "app/core/ui_common.h"
#include "app/plan/plan_dims.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"
#include "engine/core/common/numfmt.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QRegularExpression>
#include <QSaveFile>
#include <QToolButton>

#include <charconv>
#include <cmath>
#include <string>

namespace quarlis::app {

namespace {

// The last path component and the folder before it; "/" and "\" both cut.
std::pair<QString, QString> splitPath(const QString& path)
{
  // lastIndexOf gives -1 for an absent separator, so the larger result is the last one of either
  // kind, and -1 means a bare file name.
  const int cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  if (cut < 0)
    return {path, QStringLiteral(".")};
  // A cut at 0 keeps the root itself: "/a.svg" gives "a.svg" and "/", where left(0) would leave an
  // empty folder.
  return {path.mid(cut + 1), cut == 0 ? path.left(1) : path.left(cut)};
}

}  // namespace

QString planExportBase(const QString& cloudName)
{
  // At least one character must follow the point, so "scan." stays whole, while ".ply" becomes
  // empty.
  static const QRegularExpression lastExtension(QStringLiteral("\\.[^.]+$"));
  QString base = cloudName;
  return base.remove(lastExtension);
}

PlanExports::PlanExports(PlanState& state, QWidget* context)
    : QObject(context), m_state(state), m_context(context), m_running(std::make_shared<std::atomic<int>>(0))
{
  seams.saveFile = [this](const QString& title, const QString& suggested, const QString& ext) {
    return QFileDialog::getSaveFileName(m_context, title, suggested,
                                        QStringLiteral("%1 (*.%2)").arg(ext.toUpper(), ext));
  };
  seams.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  seams.snack = [this](const PlanSnack& s) {
    // m_context is a QPointer and turns null once the widget is destroyed.
    if (!m_context)
      return;
    SnackBar* bar = SnackBar::show(m_context, s.text, s.ms);
    if (bar && !s.actionLabel.isEmpty())
      bar->addAction(s.actionLabel, s.action);
  };
}

PlanExports::~PlanExports() = default;

QString PlanExports::base() const { return planExportBase(m_state.args().cloudName); }

std::optional<QString> PlanExports::exportDir() const { return m_state.exportDir(); }

bool PlanExports::hasExports() const { return m_state.hasExports(); }

std::optional<QString> PlanExports::autoExportPath(const QString& ext) const
{
  const auto dir = exportDir();
  // mkpath also succeeds when the folder is already there; on failure destination() falls back to
  // the save dialog.
  if (!dir || !QDir().mkpath(*dir))
    return std::nullopt;
  return *dir + QStringLiteral("/") + base() + QStringLiteral("-plan.") + ext;
}

std::optional<QString> PlanExports::destination(const QString& ext, const QString& dialogTitle,
                                                const QString& suggested)
{
  if (auto path = autoExportPath(ext))
    return path;
  if (!seams.saveFile)
    return std::nullopt;
  const QString chosen = seams.saveFile(dialogTitle, suggested, ext);
  if (chosen.isEmpty())
    return std::nullopt;
  return chosen;
}

// m_context is tested first so that the state is not asked once the widget is gone.
bool PlanExports::screenOpen() const { return m_context && m_state.isOpen(); }

void PlanExports::notifyExported(const QString& path)
{
  if (!screenOpen())
    return;
  const auto [name, folder] = splitPath(path);
  // Emitted before the seam is checked, so listeners hear of the export even when no snack bar can
  // be shown.
  emit exported(path);
  if (!seams.snack)
    return;
  PlanSnack s;
  s.text = l10n::tr("plan_export_done") + QLatin1Char(' ') + name;
  s.ms = 6000;
  s.actionLabel = l10n::tr("plan_open");
  // The snack bar may outlive the screen: the opener goes with it.
  s.action = [open = seams.openUrl, folder = folder] {
    if (open)
      open(QUrl::fromLocalFile(folder));
  };
  seams.snack(s);
}

void PlanExports::exportFile(const QString& ext, const QString& dialogTitle,
                             const std::function<QByteArray()>& content)
{
  // Has to come before content() is called, so that the written file carries the refreshed
  // dimensions.
  m_state.refreshAutoDims();
  const auto path = destination(ext, dialogTitle, base() + QStringLiteral("-plan.") + ext);
  if (!path)
    return;
  // content() runs only once a destination is known, so a cancelled dialog costs no rendering.
  if (!writeExportFile(*path, content())) {
    snack(notWrittenText(splitPath(*path).first));
    return;
  }
  notifyExported(*path);
}

void PlanExports::snack(const QString& text, int ms)
{
  if (!screenOpen() || !seams.snack)
    return;
  PlanSnack s;
  s.text = text;
  s.ms = ms;
  seams.snack(s);
}

std::vector<PlanExportEntry> PlanExports::menuEntries() const
{
  std::vector<PlanExportEntry> out = {
      {QStringLiteral("pdf"), QStringLiteral("PDF"), QStringLiteral("picture_as_pdf")},
      {QStringLiteral("dwg"), QStringLiteral("DWG (AutoCAD)"), QStringLiteral("architecture")},
      {QStringLiteral("dxf"), QStringLiteral("DXF"), QStringLiteral("architecture")},
      {QStringLiteral("svg"), QStringLiteral("SVG"), QStringLiteral("image")},
  };
  // A missing cloud and one without points both leave the ortho entry out.
  const auto& cloud = m_state.args().cloud;
  if (cloud && cloud->count > 0)
    out.push_back({QStringLiteral("ortho"), QStringLiteral("Ortho (PNG)"), QStringLiteral("satellite")});
  out.push_back({QStringLiteral("3d"), QStringLiteral("3D"), QStringLiteral("view_in_ar")});
  return out;
}

void PlanExports::select(const QString& value)
{
  using Run = void (*)(PlanExports&);
  // The names must match the values in menuEntries(); an entry without its pair here would do
  // nothing when chosen.
  static const std::pair<const char*, Run> runs[] = {
      {"pdf", exportPdf}, {"dwg", exportDwg}, {"dxf", exportDxf},
      {"svg", exportSvg}, {"ortho", exportOrtho}, {"3d", export3d},
  };
  for (const auto& [name, run] : runs)
    if (value == QLatin1String(name)) {
      // Counts the part of the export that runs inside this call. One that goes on must take its
      // own job() before run returns, as exportOrtho and exportPdf do, or running() would drop to
      // 0 too early.
      const auto held = job();
      run(*this);
      return;
    }
}

int PlanExports::running() const { return m_running->load(); }

std::shared_ptr<void> PlanExports::job()
{
  // The handle owns nothing but its deleter, which shared_ptr runs even for a null pointer when
  // the last copy goes. Copies of one handle count as one export; each call to job() adds another.
  auto counter = m_running;
  counter->fetch_add(1);
  // The count outlives the screen: a worker may end after it.
  return std::shared_ptr<void>(nullptr, [counter](void*) { counter->fetch_sub(1); });
}

QToolButton* PlanExports::makeOpenExportsButton(QWidget* parent)
{
  auto* b = new QToolButton(parent);
  b->setObjectName(QStringLiteral("planOpenExports"));
  b->setIcon(materialIcon(QStringLiteral("folder_open")));
  b->setToolTip(l10n::tr("plan_open_exports"));
  b->setAutoRaise(true);
  connect(b, &QToolButton::clicked, this, [this] {
    // Looked up at each click, so the button follows the state's current folder.
    const auto dir = exportDir();
    if (dir && seams.openUrl)
      seams.openUrl(QUrl::fromLocalFile(*dir));
  });
  return b;
}

QToolButton* PlanExports::makeMenuButton(QWidget* parent)
{
  auto* b = new QToolButton(parent);
  b->setObjectName(QStringLiteral("planExportMenu"));
  b->setIcon(materialIcon(QStringLiteral("share")));
  b->setText(l10n::tr("plan_export_menu"));
  b->setToolTip(l10n::tr("plan_export_menu"));
  b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  b->setPopupMode(QToolButton::InstantPopup);
  b->setAutoRaise(true);
  // The button owns the menu and deletes it; the QPointer then turns null, which fillMenu()
  // checks.
  m_menu = new QMenu(b);
  m_menu->setObjectName(QStringLiteral("planExportEntries"));
  m_menu->setStyleSheet(QStringLiteral("QMenu::item{min-height:48px;padding:0 24px 0 12px}"));
  connect(m_menu, &QMenu::aboutToShow, this, &PlanExports::fillMenu);
  // The export starts once the menu has closed and does not wait.
  connect(m_menu, &QMenu::triggered, this, [this](QAction* a) { select(a->data().toString()); });
  b->setMenu(m_menu);
  // aboutToShow fills the menu again at each opening; this first fill lets menu()->actions() be
  // read before that.
  fillMenu();
  return b;
}

void PlanExports::fillMenu()
{
  if (!m_menu)
    return;
  // Deletes the actions the menu owns, so a QAction pointer kept from an earlier fill is no longer
  // valid.
  m_menu->clear();
  for (const PlanExportEntry& e : menuEntries()) {
    QAction* a = m_menu->addAction(materialIcon(e.icon, QColor(0x1F4E79)), e.label);
    a->setData(e.value);
    a->setObjectName(QStringLiteral("planExport_") + e.value);
  }
}

QString planRoomName(const PlanRoom& room, const std::vector<RoomLabel>& labels)
{
  for (const RoomLabel& l : labels)
    if (planPointDansPoly(l.p, room.poly))
      return l.name;
  return {};
}

bool writeExportFile(const QString& path, const QByteArray& bytes)
{
  QSaveFile file(path);
  // The bytes go to a temporary file that replaces the target only on commit(). A failed open or a
  // short write skips the commit, and the destructor drops the temporary file.
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

QString plainNumber(double v)
{
  if (std::isnan(v))
    return QStringLiteral("NaN");
  if (std::isinf(v))
    return v > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
  // Zero lies below 1e-6 and would otherwise take the exponent form.
  if (v == 0)
    return std::signbit(v) ? QStringLiteral("-0.0") : QStringLiteral("0.0");
  char buf[64];
  const double a = std::fabs(v);
  if (a >= 1e-6 && a < 1e21) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    QString s = QString::fromLatin1(buf, int(r.ptr - buf));
    // Whole values come out without a point: 472 gives "472", then "472.0".
    if (!s.contains(QLatin1Char('.')))
      s += QStringLiteral(".0");
    return s;
  }
  // "1.5e-07" -> "1.5e-7", "1e+21" stays.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  const size_t e = s.find('e');
  // to_chars writes a sign and at least two exponent digits, so "1.5e-07" splits into "1.5", "-"
  // and "07"; the loop then strips "07" to "7" but keeps the last digit.
  std::string mantissa = s.substr(0, e), sign = s.substr(e + 1, 1), digits = s.substr(e + 2);
  while (digits.size() > 1 && digits[0] == '0')
    digits.erase(0, 1);
  return QString::fromStdString(mantissa + "e" + sign + digits);
}

QString fixedNumber(double v, int decimals)
{
  if (std::isnan(v))
    return QStringLiteral("NaN");
  if (std::isinf(v))
    return v > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
  return QString::fromStdString(talvex::formatFixedHalfAway(v, decimals));
}

}  // namespace quarlis::app
