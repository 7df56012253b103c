/*
 * Lets the user gather control points, tie them to positions in the cloud, fit the cloud to them
 * and export the result. The points, the selected index and the last fit are the shared state;
 * handlers change them and then call refresh(), which sets the widgets from them. Points arrive by
 * import or from the scanner's marks, and pick() fills in cloud positions. compute() sends the
 * complete points to the engine, either to preview the fit or to apply it, in which case the host
 * reloads the cloud and the positions must be picked again. File dialogs, the busy state and the
 * reload go through the host's callbacks.
 */
#include "app/viewer/gcp_panel.h"

#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

#include "app/core/loc.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"

namespace quarlis::app {

namespace {

// The limit above which an RMS or a point's residual is shown in the error colour, in the units of
// the coordinates, which the rows label as metres.
constexpr double kTolerance = 0.05;

// Follows the default locale for the decimal mark, so this is for display and not for text that is
// parsed again.
QString decimals(double v, int n)
{
  return QLocale().toString(v, 'f', n);
}

// A typed number: trimmed, "," read as ".".
std::optional<double> typedNumber(const QString& text)
{
  bool ok = false;
  const double v = QString(text.trimmed()).replace(',', '.').toDouble(&ok);
  return ok && std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

QLabel* wrapped(const QString& text, QWidget* parent)
{
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  return l;
}

void colour(QLabel* label, const QColor& c)
{
  label->setStyleSheet(QStringLiteral("color: %1;").arg(c.name()));
}

QString defaultOpen(QWidget* parent, const QString& title, const QStringList& extensions)
{
  QStringList patterns;
  for (const QString& e : extensions)
    patterns << QStringLiteral("*.") + e;
  // Builds a Qt name filter such as "Import (*.csv *.txt)", where the patterns in brackets do the
  // filtering.
  return QFileDialog::getOpenFileName(parent, title, QString(), title + " (" + patterns.join(' ') + ")");
}

QString defaultSave(QWidget* parent, const QString& title, const QString& proposed, const QString& extension)
{
  return QFileDialog::getSaveFileName(parent, title, proposed, QStringLiteral("*.") + extension);
}

}  // namespace

// The dialog only collects text. The panel reads the fields when the dialog is accepted, so
// cancelling leaves the point untouched.
GcpEditDialog::GcpEditDialog(QWidget* parent, const Gcp& point) : QDialog(parent)
{
  setWindowTitle(l10n::trf("gcp_edit_title", point.name));
  setFixedWidth(320);
  auto* v = new QVBoxLayout(this);
  v->addWidget(wrapped(l10n::trf("gcp_edit_title", point.name), this));
  v->addWidget(wrapped(l10n::tr("gcp_edit_hint"), this));
  auto field = [&](const QString& label, const QString& text) {
    v->addWidget(new QLabel(label, this));
    auto* e = new QLineEdit(text, this);
    v->addWidget(e);
    return e;
  };
  m_name = field(l10n::tr("gcp_pdf_name"), point.name);
  const double values[3] = {point.targetE, point.targetN, point.targetZ};
  const char* labels[3] = {"E", "N", "Z"};
  for (int k = 0; k < 3; ++k) {
    // Zero stands for a coordinate not entered, so it shows as an empty field. Seventeen
    // significant digits let a double survive the trip through text unchanged, so accepting
    // without typing does not shift the point.
    m_coords[k] = field(labels[k], values[k] == 0 ? QString() : QString::number(values[k], 'g', 17));
    m_coords[k]->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  }
  auto* buttons = new QHBoxLayout;
  m_cancel = new QPushButton(l10n::tr("cancel"), this);
  m_ok = new QPushButton(l10n::tr("gcp_ok"), this);
  buttons->addStretch();
  buttons->addWidget(m_cancel);
  buttons->addWidget(m_ok);
  v->addLayout(buttons);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
  // The dialog deletes itself on closing, so nobody may keep a plain pointer to it beyond that;
  // editCoords() holds a guarded one.
  setAttribute(Qt::WA_DeleteOnClose);
}

// Builds all widgets once and wires them up. The order of construction is also the order on
// screen, and the last call fills in the texts and visibility, so it has to stay behind the
// creation of the widgets it touches.
GcpPanel::GcpPanel(GcpPanelHost host, QWidget* parent) : QWidget(parent), m_host(std::move(host))
{
  // Hosts may supply their own file choosers; otherwise the standard dialogs are used, with this
  // panel as parent.
  if (!m_host.openFile)
    m_host.openFile = [this](const QString& t, const QStringList& e) { return defaultOpen(this, t, e); };
  if (!m_host.saveFile)
    m_host.saveFile = [this](const QString& t, const QString& p, const QString& e) { return defaultSave(this, t, p, e); };
  setFixedWidth(340);
  auto* v = new QVBoxLayout(this);
  auto* title = new QLabel(l10n::tr("tool_gcp"), this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  v->addWidget(title);
  v->addWidget(wrapped(l10n::tr("gcp_hint"), this));

  // One column: each group's widgets are shown or hidden together (nested
  // boxes would mis-measure the wrapped labels).
  m_fromScanner = new QPushButton(l10n::tr("gcp_from_scanner"), this);
  m_fromScanner->setObjectName("gcpFromScanner");
  m_scannerHint = wrapped(QString(), this);
  m_pole = new QLineEdit(QStringLiteral("0"), this);
  m_pole->setObjectName("gcpPole");
  m_pole->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  m_scannerGroup = {m_fromScanner, m_scannerHint, new QLabel(l10n::tr("gcp_pole"), this), m_pole,
                    wrapped(l10n::tr("gcp_pole_hint"), this)};
  for (QWidget* w : m_scannerGroup)
    v->addWidget(w);

  auto* importRow = new QHBoxLayout;
  m_import = new QPushButton(l10n::tr("gcp_import"), this);
  m_import->setObjectName("gcpImport");
  m_clear = new QToolButton(this);
  m_clear->setObjectName("gcpClear");
  m_clear->setText(QStringLiteral("✕"));
  m_clear->setToolTip(l10n::tr("gcp_clear"));
  importRow->addWidget(m_import, 1);
  importRow->addWidget(m_clear);
  v->addLayout(importRow);

  m_empty = wrapped(l10n::tr("gcp_empty"), this);
  v->addWidget(m_empty);

  m_pickHint = wrapped(QString(), this);
  m_pickHint->setObjectName("gcpPick");
  m_list = new QListWidget(this);
  m_list->setObjectName("gcpList");
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  m_models = new QComboBox(this);
  m_models->setObjectName("gcpModel");
  // The order must match the values of GcpModel, because the selected index is cast straight to
  // the enum and refresh() casts it back.
  m_models->addItems({l10n::tr("gcp_model_yaw"), l10n::tr("gcp_model_rigid"), l10n::tr("gcp_model_sim")});
  m_need = wrapped(QString(), this);
  m_need->setObjectName("gcpNeed");
  colour(m_need, theme().error);
  m_compute = new QPushButton(l10n::tr("gcp_compute"), this);
  m_compute->setObjectName("gcpCompute");
  // The pick hint and the "points needed" message are left out because refresh() shows them on
  // conditions of their own. The second entry is the model caption, which the layout loop below
  // fetches by its index.
  m_listGroup = {m_list, new QLabel(l10n::tr("gcp_model"), this), m_models, m_compute};
  v->addWidget(m_pickHint);
  for (QWidget* w : std::initializer_list<QWidget*>{m_list, m_listGroup[1], m_models, m_need, m_compute})
    v->addWidget(w);

  m_rmsFit = wrapped(QString(), this);
  m_rmsFit->setObjectName("gcpRmsFit");
  m_rmsCheck = wrapped(QString(), this);
  m_rmsCheck->setObjectName("gcpRmsCheck");
  m_angles = wrapped(QString(), this);
  m_angles->setObjectName("gcpAngles");
  m_scaleWarning = wrapped(QString(), this);
  m_scaleWarning->setObjectName("gcpScaleWarning");
  colour(m_scaleWarning, theme().error);
  m_apply = new QPushButton(l10n::tr("gcp_apply"), this);
  m_apply->setObjectName("gcpApply");
  m_reportCsv = new QPushButton(l10n::tr("gcp_report_csv"), this);
  m_reportCsv->setObjectName("gcpReportCsv");
  m_reportPdf = new QPushButton(l10n::tr("gcp_report_pdf"), this);
  m_reportPdf->setObjectName("gcpReportPdf");
  // The scale warning is not in this group: it appears only when the scale is off, not with every
  // fit.
  m_fitGroup = {m_rmsFit, m_rmsCheck, m_angles, m_apply, m_reportCsv, m_reportPdf};
  for (QWidget* w : std::initializer_list<QWidget*>{m_rmsFit, m_rmsCheck, m_angles, m_scaleWarning, m_apply,
                                                     m_reportCsv, m_reportPdf})
    v->addWidget(w);
  v->addStretch();

  connect(m_fromScanner, &QPushButton::clicked, this, &GcpPanel::loadScannerMarks);
  connect(m_import, &QPushButton::clicked, this, &GcpPanel::importPoints);
  connect(m_clear, &QToolButton::clicked, this, [this] {
    m_gcps.clear();
    m_selected = -1;
    m_fit.reset();
    refresh();
  });
  connect(m_pole, &QLineEdit::textChanged, this, &GcpPanel::setPoleText);
  // A combo box without a selection reports -1, which falls back to yaw. The old fit is dropped
  // because it was computed with another model.
  connect(m_models, &QComboBox::currentIndexChanged, this, [this](int i) {
    m_model = i >= 0 && i <= 2 ? GcpModel(i) : GcpModel::yaw;
    dropFit();
    refresh();
  });
  // Row -1 means that the list has no current row and must not clear the selection. Choosing the
  // selected row again changes nothing, so no rebuild is started.
  connect(m_list, &QListWidget::currentRowChanged, this, [this](int row) {
    if (row >= 0 && row != m_selected) {
      m_selected = row;
      refresh();
    }
  });
  connect(m_list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) { editCoords(m_list->row(item)); });
  connect(m_compute, &QPushButton::clicked, this, [this] { compute(false); });
  connect(m_apply, &QPushButton::clicked, this, [this] { compute(true); });
  connect(m_reportCsv, &QPushButton::clicked, this, [this] { exportReport(false); });
  connect(m_reportPdf, &QPushButton::clicked, this, [this] { exportReport(true); });
  cloudChanged();
}

// To be called when another cloud is shown. Counting marks searches folders and reads a file, so
// the result is stored here and refresh() only tests the number.
void GcpPanel::cloudChanged()
{
  m_scannerMarks = m_host.cloudPath ? gcpScannerMarks(m_host.cloudPath()) : 0;
  refresh();
}

int GcpPanel::usableFitCount() const
{
  int n = 0;
  for (const Gcp& g : m_gcps)
    n += g.usableForFit() ? 1 : 0;
  return n;
}

// Clears the fit together with the residuals it gave, so that rows fall back to their picked or
// to-pick status instead of showing distances from another model.
void GcpPanel::dropFit()
{
  m_fit.reset();
  for (Gcp& g : m_gcps)
    g.residual.reset();
}

// Brings the widgets in line with the state and may be called at any time after construction. It
// changes no data apart from dropping a selection that is out of range.
void GcpPanel::refresh()
{
  const bool busy = m_host.busy && m_host.busy();
  for (QWidget* w : m_scannerGroup)
    w->setVisible(m_scannerMarks > 0);
  m_scannerHint->setText(l10n::trf("gcp_scanner_hint", m_scannerMarks));
  for (QPushButton* b : {m_fromScanner, m_import, m_compute, m_apply, m_reportCsv, m_reportPdf})
    b->setEnabled(!busy);
  m_clear->setVisible(!m_gcps.empty());
  m_empty->setVisible(m_gcps.empty());
  for (QWidget* w : m_listGroup)
    w->setVisible(!m_gcps.empty());
  // Has to come before the name lookup and the row rebuild, which both use the selection as an
  // index. A shorter list may have left it pointing past the end.
  if (m_selected >= int(m_gcps.size()))
    m_selected = -1;
  m_pickHint->setVisible(m_selected >= 0);
  if (m_selected >= 0)
    m_pickHint->setText(l10n::trf("gcp_pick", m_gcps[m_selected].name));
  rebuildRows();
  {
    // Without the blocker, setting the index could fire the model handler, which would drop the
    // fit and call refresh() again from inside itself.
    const QSignalBlocker block(m_models);
    m_models->setCurrentIndex(int(m_model));
  }
  const int need = gcpMinimumFitPoints(m_model);
  const bool enough = usableFitCount() >= need;
  m_need->setVisible(!enough && !m_gcps.empty());
  m_need->setText(l10n::trf("gcp_need", need));
  // Must follow the loop above, which enables this button whenever the panel is idle, even with
  // too few points.
  m_compute->setEnabled(enough && !busy);

  for (QWidget* w : m_fitGroup)
    w->setVisible(m_fit.has_value() && !m_gcps.empty());
  m_scaleWarning->setVisible(false);
  if (m_fit) {
    const GcpFitResult& f = *m_fit;
    m_rmsFit->setText(l10n::trf("gcp_rms_fit", decimals(f.rms, 3), usableFitCount()));
    colour(m_rmsFit, f.rms > kTolerance ? theme().error : theme().onSurface);
    // The control points' own RMS says nothing independent about the fit, so a lack of check
    // points is shown in the error colour.
    if (f.checkCount < 1) {
      m_rmsCheck->setText(l10n::tr("gcp_no_check"));
      colour(m_rmsCheck, theme().error);
    } else {
      m_rmsCheck->setText(l10n::trf("gcp_rms_check", decimals(f.checkRms, 3), f.checkCount));
      colour(m_rmsCheck, f.checkRms > kTolerance ? theme().error : theme().onSurfaceVariant);
    }
    m_angles->setText(l10n::trf("gcp_angles", decimals(f.yawDeg, 3), decimals(f.rollDeg, 3), decimals(f.pitchDeg, 3),
                          decimals(f.scale, 6)));
    // The warning starts beyond 50 parts per million in either direction. A scale of 1.00012 is
    // off by 0.00012 and is reported as 120; a scale of 1.00003 stays silent.
    const bool warn = std::fabs(f.scale - 1) > 5e-5;
    m_scaleWarning->setVisible(warn && !m_gcps.empty());
    m_scaleWarning->setText(l10n::trf("gcp_warn_scale", qlonglong(std::llround((f.scale - 1) * 1e6))));
  }
}

// Replaces all rows with fresh ones built from the points, so row number and point index agree,
// which the click, double-click and selection handlers depend on.
void GcpPanel::rebuildRows()
{
  // Clearing the list and restoring the current row would otherwise emit currentRowChanged, whose
  // handler can alter the selection and start another refresh.
  const QSignalBlocker block(m_list);
  m_list->clear();
  for (size_t i = 0; i < m_gcps.size(); ++i) {
    const Gcp& g = m_gcps[i];
    // Created without a parent; the list takes ownership when setItemWidget() is called below.
    auto* row = new QWidget;
    row->setObjectName("gcpRow");
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(4, 2, 4, 2);
    auto* mark = new QLabel(g.cloudPoint ? QStringLiteral("✓") : QStringLiteral("○"), row);
    auto* name = new QLabel(g.name, row);
    name->setObjectName("gcpName");
    auto* role = new QToolButton(row);
    role->setObjectName("gcpRole");
    role->setText(g.role == GcpRole::check ? l10n::tr("gcp_role_check") : l10n::tr("gcp_role_fit"));
    role->setToolTip(l10n::tr("gcp_role_toggle"));
    auto* status = new QLabel(row);
    status->setObjectName("gcpStatus");
    // A fitted point shows the length of its residual: offsets of 0.03, 0.04 and 0.12 give 0.13 m,
    // in the error colour as it exceeds the tolerance. Other points show only whether they have a
    // cloud position.
    if (g.residual) {
      const Xyz& d = *g.residual;
      const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      status->setText(decimals(len, 3) + QStringLiteral(" m"));
      if (len > kTolerance)
        colour(status, theme().error);
    } else {
      status->setText(g.cloudPoint ? l10n::tr("gcp_picked") : l10n::tr("gcp_topick"));
    }
    h->addWidget(mark);
    h->addWidget(name, 1);
    h->addWidget(role);
    h->addWidget(status);
    // The index is captured rather than a reference, since the vector may be replaced while the
    // row exists; the bounds test covers a list that became shorter. Changing the role changes
    // which points drive the fit, so the fit is dropped.
    connect(role, &QToolButton::clicked, this, [this, i] {
      if (i >= m_gcps.size())
        return;
      Gcp& p = m_gcps[i];
      p.role = p.role == GcpRole::fit ? GcpRole::check : GcpRole::fit;
      p.residual.reset();
      m_fit.reset();
      refresh();
    });
    auto* item = new QListWidgetItem(m_list);
    item->setSizeHint(row->sizeHint());
    m_list->setItemWidget(item, row);
  }
  if (m_selected >= 0)
    m_list->setCurrentRow(m_selected);
  // As tall as its rows, at most 210 px, then it scrolls.
  int rows = 2 * m_list->frameWidth();
  for (int i = 0; i < m_list->count(); ++i)
    rows += m_list->item(i)->sizeHint().height();
  m_list->setFixedHeight(std::min(210, rows));
}

// Gives the selected point its position in the cloud; without a selection the call does nothing.
// The selection then moves on, so that several points can be picked in a row.
void GcpPanel::pick(const Xyz& point)
{
  if (m_selected < 0 || m_selected >= int(m_gcps.size()))
    return;
  m_gcps[m_selected].cloudPoint = point;
  m_gcps[m_selected].residual.reset();
  m_fit.reset();
  m_selected = -1;
  // The search starts at the top, not after the point just picked. With points 0 and 2 done,
  // picking point 1 of four selects point 3; once all are picked, nothing stays selected.
  for (size_t i = 0; i < m_gcps.size(); ++i)
    if (!m_gcps[i].cloudPoint) {
      m_selected = int(i);
      break;
    }
  refresh();
}

// Runs at each keystroke. Text that is not a number, such as an empty field, keeps the last valid
// height.
void GcpPanel::setPoleText(const QString& text)
{
  const auto h = typedNumber(text);
  if (!h)
    return;
  // Scanner positions were lowered by the old height, so the difference is enough to correct them.
  // A scanner at 12.0 with a pole of 1.5 gave 10.5; changing the pole to 1.8 gives 10.2. The
  // stored height may only be replaced after this step.
  if (m_marksFromScanner) {
    for (Gcp& g : m_gcps)
      if (g.cloudPoint)
        (*g.cloudPoint)[2] += m_poleHeight - *h;
    m_fit.reset();
  }
  m_poleHeight = *h;
  refresh();
}

void GcpPanel::importPoints()
{
  const QString path = m_host.openFile(l10n::tr("gcp_import"), {"csv", "txt", "asc", "pts"});
  if (path.isEmpty())
    return;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    SnackBar::show(this, l10n::tr("gcp_failed"));
    return;
  }
  const GcpParse parsed = parseGcpFile(QString::fromUtf8(f.readAll()));
  // The imported list replaces the current points, even when it is empty. The first point is
  // selected so that the next pick in the cloud goes to it.
  m_gcps = parsed.points;
  m_fit.reset();
  m_marksFromScanner = false;
  m_selected = m_gcps.empty() ? -1 : 0;
  refresh();
  QString text = l10n::trf("gcp_imported", qlonglong(parsed.points.size()));
  if (!parsed.skipped.isEmpty())
    text += QStringLiteral("  ") +
            l10n::trf("gcp_skipped", qlonglong(parsed.skipped.size()), parsed.skipped.mid(0, 2).join(QStringLiteral(" · ")));
  // The message stays longer when lines were skipped, because it then quotes up to two of them.
  SnackBar::show(this, text, parsed.skipped.isEmpty() ? 4000 : 10000);
}

void GcpPanel::loadScannerMarks()
{
  const GcpScannerFiles files = m_host.cloudPath ? gcpScannerFiles(m_host.cloudPath()) : GcpScannerFiles{};
  QFile marks(files.marks.value_or(QString())), trajectory(files.trajectory.value_or(QString()));
  // The presence tests come first, so a file object built from an empty name is never opened.
  if (!files.marks || !files.trajectory || !marks.open(QIODevice::ReadOnly) ||
      !trajectory.open(QIODevice::ReadOnly)) {
    SnackBar::show(this, l10n::tr("gcp_scanner_none"));
    return;
  }
  const auto points = gcpsFromScannerMarks(parseControlPointTimes(QString::fromUtf8(marks.readAll())),
                                           parseTumTrajectory(QString::fromUtf8(trajectory.readAll())), m_poleHeight);
  // Reached when no mark lies on the trajectory; the existing points are kept.
  if (points.empty()) {
    SnackBar::show(this, l10n::tr("gcp_scanner_none"));
    return;
  }
  m_gcps = points;
  m_fit.reset();
  m_marksFromScanner = true;
  // These points already have cloud positions and lack targets instead, so none is selected for
  // picking.
  m_selected = -1;
  refresh();
  SnackBar::show(this, l10n::trf("gcp_missing_coords", qlonglong(points.size())));
}

// Fits the complete points with the chosen model. With apply false only the figures and residuals
// are updated; with apply true a handle returned by the engine is passed to the host for
// reloading.
void GcpPanel::compute(bool apply)
{
  std::vector<size_t> sent;
  for (size_t i = 0; i < m_gcps.size(); ++i)
    if (m_gcps[i].usableForFit())
      sent.push_back(i);
  const int fitCount = int(sent.size());
  if (fitCount < gcpMinimumFitPoints(m_model))
    return;
  // Check points must follow all control points, since fitCount tells the engine how many leading
  // points take part in the fit. For control, check, control the order sent is 0, 2, 1 with a
  // count of 2.
  for (size_t i = 0; i < m_gcps.size(); ++i)
    if (m_gcps[i].usableAsCheck())
      sent.push_back(i);
  std::vector<double> src, dst;
  for (size_t i : sent) {
    const Gcp& g = m_gcps[i];
    // Source and destination are flat lists of three numbers per point, in the same order, so
    // entry j of one belongs to entry j of the other.
    src.insert(src.end(), g.cloudPoint->begin(), g.cloudPoint->end());
    dst.insert(dst.end(), {g.targetE, g.targetN, g.targetZ});
  }
  if (m_host.setBusy)
    m_host.setBusy(true);
  // Ends the busy state on whichever path leaves this function. release() may be called early and
  // acts once; the destructor then does nothing more.
  struct Idle {
    GcpPanel* panel;
    bool active = true;
    void release()
    {
      if (active && panel->m_host.setBusy)
        panel->m_host.setBusy(false);
      active = false;
    }
    ~Idle() { release(); }
  } idle{this};
  const std::optional<GcpFitResult> r =
      Talvex::instance().gcpAlign(m_host.handle ? m_host.handle() : 0, src, dst, apply, int(m_model), fitCount);
  if (!r) {
    SnackBar::show(this, l10n::tr("gcp_failed"));
    // Released by hand because refresh() reads the busy state, and the buttons would otherwise
    // stay disabled.
    idle.release();
    refresh();
    return;
  }
  // Residuals return in the order sent, so the index list leads back to the points. In the example
  // above, point 1 was sent third and takes values 6 to 8. The bound stops at an incomplete
  // triple.
  for (size_t j = 0; j < sent.size() && 3 * j + 2 < r->residuals.size(); ++j)
    m_gcps[sent[j]].residual = Xyz{r->residuals[3 * j], r->residuals[3 * j + 1], r->residuals[3 * j + 2]};
  m_fit = r;
  const bool reloading = apply && r->handle && m_host.reload;
  if (!reloading)
    idle.release();
  refresh();
  if (reloading) {
    // Copied by value because the callback may run after this function has returned.
    const double rms = r->rms;
    const qlonglong count = qlonglong(sent.size());
    idle.active = false;  // cleared once the reload is done
    // The panel may be destroyed before the reload finishes; the guarded pointer then turns null
    // and the callback leaves.
    QPointer<GcpPanel> self(this);
    m_host.reload(*r->handle, [self, rms, count] {
      if (!self)
        return;
      // The marks are picked again on the moved cloud; their residuals
      // belonged to the old positions.
      for (Gcp& g : self->m_gcps) {
        g.cloudPoint.reset();
        g.residual.reset();
      }
      self->m_selected = -1;
      // The cloud moved away from its file: closing the viewer must ask.
      if (self->m_host.markEdited)
        self->m_host.markEdited();
      // The busy state ends before the refresh, which decides from it whether the buttons are
      // enabled.
      if (self->m_host.setBusy)
        self->m_host.setBusy(false);
      self->refresh();
      SnackBar::show(self, l10n::trf("gcp_applied", decimals(rms, 3), count));
    });
  }
}

// Takes a copy of the current state for the writers. Without a fit, the figures keep the defaults
// of GcpReport, such as a scale of 1.
GcpReport GcpPanel::report() const
{
  GcpReport r;
  const QString path = m_host.cloudPath ? m_host.cloudPath() : QString();
  // Without a slash the search gives -1, so the cut starts at 0 and the whole path is the name.
  r.cloudName = path.mid(path.lastIndexOf('/') + 1);
  r.epsg = m_host.epsg ? m_host.epsg() : std::nullopt;
  r.model = m_model;
  r.gcps = m_gcps;
  if (m_fit) {
    r.checkCount = m_fit->checkCount;
    r.pitchDeg = m_fit->pitchDeg;
    r.rmsFit = m_fit->rms;
    r.rmsCheck = m_fit->checkRms;
    r.rollDeg = m_fit->rollDeg;
    r.scale = m_fit->scale;
    r.yawDeg = m_fit->yawDeg;
  }
  return r;
}

void GcpPanel::exportReport(bool pdf)
{
  if (!m_fit)
    return;
  const QString path = m_host.saveFile(l10n::tr(pdf ? "gcp_report_pdf" : "gcp_report_csv"),
                                       pdf ? QStringLiteral("rapport-calage.pdf") : QStringLiteral("rapport-calage.csv"),
                                       pdf ? QStringLiteral("pdf") : QStringLiteral("csv"));
  if (path.isEmpty())
    return;
  const QDateTime now = m_host.now();
  QByteArray bytes;
  bool built = true;
  try {
    bytes = pdf ? buildGcpReportPdf(report(), now, [](const QString& k) { return l10n::tr(k); })
                : gcpReportCsv(report(), now).toUtf8();
  } catch (const std::exception&) {
    built = false;  // the PDF writer failed; nothing is written
  }
  // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
  // export leaves an earlier report intact. A failed build is tested first and opens nothing.
  QSaveFile out(path);
  if (!built || !out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
    SnackBar::show(this, l10n::tr("export_write_failed"));
    return;
  }
  SnackBar::show(this, l10n::trf("gcp_report_saved", path.mid(path.lastIndexOf('/') + 1)));
}

void GcpPanel::editCoords(int index)
{
  if (index < 0 || index >= int(m_gcps.size()))
    return;
  m_edit = new GcpEditDialog(this, m_gcps[index]);
  QPointer<GcpEditDialog> dialog(m_edit);
  // open() returns at once, so the list can change before the dialog is accepted; the index is
  // therefore checked again here.
  connect(m_edit, &QDialog::accepted, this, [this, index, dialog] {
    if (!dialog || index >= int(m_gcps.size()))
      return;
    Gcp& g = m_gcps[index];
    const QString name = dialog->nameField()->text().trimmed();
    if (!name.isEmpty())
      g.name = name;
    double* values[3] = {&g.targetE, &g.targetN, &g.targetZ};
    // A field that is empty or not a number leaves that coordinate as it was.
    for (int k = 0; k < 3; ++k)
      if (const auto v = typedNumber(dialog->field(k)->text()))
        *values[k] = *v;
    // The edited target no longer matches the last fit, so both this point's residual and the
    // overall figures go.
    g.residual.reset();
    m_fit.reset();
    refresh();
  });
  connect(m_edit, &QObject::destroyed, this, [this] { m_edit = nullptr; });
  m_edit->open();
}

}  // namespace quarlis::app
