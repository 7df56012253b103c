/*
 * Lets the user pick a coordinate system from a catalogue in a modal dialog and hands the choice
 * back through a future. The catalogue loads asynchronously, and m_loaded keeps the view on the
 * loading text until it is ready. After that, the default codes or a search fill m_results, and
 * refresh() rebuilds the list from it, so a visible list row and an m_results index mean the same
 * entry. A choice is stored in m_result before accept(), because showCrsPicker() reads it when the
 * dialog finishes.
 */
#include "app/home/crs_picker.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <memory>

#include "app/core/loc.h"
#include "app/home/crs_catalog.h"
#include "app/widgets/icons.h"
#include "app/widgets/theme.h"

namespace quarlis::app {

namespace {

QWidget* resultRow(const CrsEntry& e, QWidget* parent)
{
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(12, 6, 12, 6);
  line->setSpacing(14);
  auto* code = new QLabel(QStringLiteral("EPSG\n%1").arg(e.code), row);
  code->setAlignment(Qt::AlignCenter);
  code->setStyleSheet(QStringLiteral("font-size: 11px; font-weight: bold; color: %1;").arg(theme().primary.name()));
  code->setFixedWidth(52);
  line->addWidget(code);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title = new QLabel(row);
  // At most two lines, cut with an ellipsis.
  const QFontMetrics fm(title->font());
  QString name = e.name;
  // The limit is two lines of 360 px, so 720 px in all: a name 900 px wide is cut to 720 px and
  // then wrapped, while one of 700 px stays whole.
  if (fm.horizontalAdvance(name) > 2 * 360)
    name = fm.elidedText(name, Qt::ElideRight, 2 * 360);
  title->setText(name);
  title->setWordWrap(true);
  title->setMaximumHeight(2 * fm.lineSpacing() + 2);
  auto* subtitle = new QLabel(e.unitLabel() + QStringLiteral(" · ") + crsMethodLabel(e.method), row);
  subtitle->setProperty("role", "muted");
  texts->addWidget(title);
  texts->addWidget(subtitle);
  line->addLayout(texts, 1);
  return row;
}

}  // namespace

// The dialog attaches to the parent's whole window rather than to the widget passed in; a null
// parent gives a dialog without an owner.
CrsPickerDialog::CrsPickerDialog(QWidget* parent, CrsCatalog& catalog)
    : QDialog(parent ? parent->window() : nullptr),
      m_catalog(catalog),
      m_search(new QLineEdit(this)),
      m_none(new QPushButton(materialIcon(QStringLiteral("public_off")), l10n::tr("crs_none_option"), this)),
      m_area(new QStackedWidget(this)),
      m_loading(new QLabel(l10n::tr("crs_loading"), this)),
      m_empty(new QLabel(l10n::tr("crs_no_result"), this)),
      m_list(new QListWidget(this)),
      m_cancel(new QPushButton(l10n::tr("cancel"), this))
{
  setWindowTitle(l10n::tr("crs_picker_title"));
  setModal(true);
  // The dialog frees itself once closed, which is why showCrsPicker() has no delete.
  setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(12);
  auto* title = new QLabel(l10n::tr("crs_picker_title"), this);
  title->setProperty("role", "title");
  column->addWidget(title);

  auto* content = new QWidget(this);
  content->setFixedSize(520, 460);
  auto* inner = new QVBoxLayout(content);
  inner->setContentsMargins(0, 0, 0, 0);
  m_search->setPlaceholderText(l10n::tr("crs_search"));
  m_search->addAction(materialIcon(QStringLiteral("search")), QLineEdit::LeadingPosition);
  m_search->setClearButtonEnabled(true);
  inner->addWidget(m_search);
  m_none->setFlat(true);
  m_none->setStyleSheet(QStringLiteral("text-align: left; padding: 8px;"));
  inner->addWidget(m_none);
  auto* divider = new QFrame(content);
  divider->setFrameShape(QFrame::HLine);
  inner->addWidget(divider);
  m_loading->setAlignment(Qt::AlignCenter);
  m_empty->setAlignment(Qt::AlignCenter);
  m_empty->setWordWrap(true);
  m_empty->setProperty("role", "muted");
  m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  m_area->addWidget(m_loading);
  m_area->addWidget(m_empty);
  m_area->addWidget(m_list);
  inner->addWidget(m_area, 1);
  column->addWidget(content);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  m_cancel->setProperty("role", "text");
  buttons->addWidget(m_cancel);
  column->addLayout(buttons);

  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_none, &QPushButton::clicked, this, [this] {
    // An engaged result with an empty entry means the user chose no projected system, whereas an
    // unset m_result means that nothing was chosen.
    m_result = CrsPickResult{};
    accept();
  });
  connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    const int row = m_list->row(item);
    if (row < 0 || size_t(row) >= m_results.size())
      return;
    m_result = CrsPickResult{m_results[size_t(row)]};
    accept();
  });
  connect(m_search, &QLineEdit::textEdited, this, &CrsPickerDialog::onEdited);
  m_search->setFocus();
  refresh();

  QPointer<CrsPickerDialog> self(this);
  m_catalog.load().then(this, [self] {
    if (!self)
      return;
    // Set before showDefaultList(), whose refresh() would otherwise go back to the loading page.
    self->m_loaded = true;
    self->showDefaultList();
  }).onFailed(this, [] {
    // Keeps showing "Loading…": the next picker tries the load again.
  });
}

QString CrsPickerDialog::placeholderText() const
{
  if (m_area->currentWidget() == m_loading)
    return m_loading->text();
  if (m_area->currentWidget() == m_empty)
    return m_empty->text();
  return QString();
}

void CrsPickerDialog::showDefaultList()
{
  m_results.clear();
  // Codes the catalogue lacks are skipped, so the list can be shorter than kCrsDefaultCodes; if
  // none is found, refresh() shows the empty text.
  for (int code : kCrsDefaultCodes)
    if (auto e = m_catalog.byCode(code))
      m_results.push_back(*e);
  refresh();
}

void CrsPickerDialog::onEdited(const QString& text)
{
  if (!m_loaded)
    return;
  // Blank input, spaces included, counts as no search and brings the defaults back.
  if (text.trimmed().isEmpty()) {
    showDefaultList();
    return;
  }
  m_results = m_catalog.search(text);
  refresh();
}

void CrsPickerDialog::refresh()
{
  if (!m_loaded) {
    m_area->setCurrentWidget(m_loading);
    return;
  }
  if (m_results.empty()) {
    m_area->setCurrentWidget(m_empty);
    return;
  }
  m_list->clear();
  for (const CrsEntry& e : m_results) {
    auto* item = new QListWidgetItem(m_list);
    QWidget* row = resultRow(e, m_list);
    // The item has no text of its own, so without this hint its height would not follow the
    // two-line widget laid over it.
    item->setSizeHint(row->sizeHint());
    m_list->setItemWidget(item, row);
  }
  m_list->scrollToTop();
  m_area->setCurrentWidget(m_list);
}

QFuture<std::optional<CrsPickResult>> showCrsPicker(QWidget* context, CrsCatalog& catalog)
{
  auto promise = std::make_shared<QPromise<std::optional<CrsPickResult>>>();
  promise->start();
  auto* dialog = new CrsPickerDialog(context, catalog);
  // Cancel and Escape also end in this signal, with a code other than Accepted, and give nullopt.
  // The promise is shared because the handler runs after this function has returned.
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, promise](int code) {
    // result() is the picker's own method, which hides QDialog::result() and its integer code.
    promise->addResult(code == QDialog::Accepted ? dialog->result() : std::nullopt);
    promise->finish();
  });
  dialog->open();
  return promise->future();
}

QFuture<std::optional<CrsPickResult>> showCrsPicker(QWidget* context)
{
  return showCrsPicker(context, CrsCatalog::instance());
}

}  // namespace quarlis::app
