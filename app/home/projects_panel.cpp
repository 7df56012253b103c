/*
 * Lists the known projects with a search field, and asks for the names of new ones. The panel
 * reads ProjectStore again at each search edit and each change of the store, filters by text
 * without case or accents, and rebuilds its cards only when a signature of the listed data
 * differs. Opening goes to the callback given at construction; removing only asks the store, and
 * the panel follows its changed signal. The naming dialogs open without blocking and hand their
 * result to a callback when they finish.
 */
#include "app/home/projects_panel.h"

#include "app/core/loc.h"
#include "app/core/ui_common.h"
#include "app/models/app_model.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace quarlis::app {

// Folds case and accents: "Été" becomes "été", then "ete". The two tables are parallel, each
// letter of `from` being replaced by the one at the same index in `to`, so they must keep the same
// length. Lower-casing comes first because the tables hold lower case only. Letters outside them
// stay as they are.
QString normaliseForSearch(const QString& text)
{
  static const QString from = QStringLiteral("àâäáãéèêëíìîïóòôöõúùûüçñ");
  static const QString to = QStringLiteral("aaaaaeeeeiiiiooooouuuucn");
  QString out = text.toLower();
  for (QChar& c : out)
    if (const qsizetype i = from.indexOf(c); i >= 0)
      c = to[i];
  return out;
}

// A blank search matches every project. Otherwise the folded text must occur in the name or in the
// last part of the path, so " eglise " finds "Église nord"; parent folders are not searched.
bool projectMatches(const Project& project, const QString& search)
{
  const QString needle = normaliseForSearch(search.trimmed());
  if (needle.isEmpty())
    return true;
  return normaliseForSearch(project.name).contains(needle) ||
         normaliseForSearch(lastComponent(project.path)).contains(needle);
}

ProjectsPanel::ProjectsPanel(std::function<void(const Project&)> open, QWidget* parent)
    : QFrame(parent),
      m_open(std::move(open)),
      m_title(new QLabel(this)),
      m_search(new QLineEdit(this)),
      m_body(new QStackedWidget(this)),
      m_none(new QLabel(this)),
      m_cards(nullptr)
{
  setObjectName(QStringLiteral("projectsPanel"));
  setFixedWidth(240);
  setStyleSheet(QStringLiteral("#projectsPanel { border: none; border-right: 1px solid palette(mid); }"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  auto* head = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(materialIcon(QStringLiteral("folder")).pixmap(20, 20));
  m_title->setProperty("role", "title");
  head->addWidget(icon);
  head->addWidget(m_title, 1);
  column->addLayout(head);
  m_search->setObjectName(QStringLiteral("projectSearch"));
  m_search->setClearButtonEnabled(true);
  m_search->addAction(materialIcon(QStringLiteral("search")), QLineEdit::LeadingPosition);
  column->addWidget(m_search);
  m_none->setObjectName(QStringLiteral("projectsNone"));
  m_none->setWordWrap(true);
  m_none->setProperty("role", "muted");
  m_none->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  // Page 0 of the stack is the message and page 1 the card list; refresh() selects them by these
  // indices, so the order of the two addWidget() calls matters.
  m_body->addWidget(m_none);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget;
  m_cards = new QVBoxLayout(list);
  m_cards->setContentsMargins(0, 0, 0, 0);
  // This stretch stays the last item and keeps the cards at the top. refresh() counts on it: it
  // clears down to one item and inserts the cards before it.
  m_cards->addStretch(1);
  scroll->setWidget(list);
  m_body->addWidget(scroll);
  column->addWidget(m_body, 1);
  connect(m_search, &QLineEdit::textChanged, this, [this] { refresh(); });
  connect(&ProjectStore::instance(), &ProjectStore::changed, this, [this] { refresh(); });
  refresh();
}

void ProjectsPanel::refresh()
{
  m_title->setText(l10n::tr("projects"));
  m_search->setPlaceholderText(l10n::tr("project_search"));
  const auto& all = ProjectStore::instance().projects();
  m_search->setVisible(!all.empty());
  QStringList listed;
  // Starting with a translated label makes the signature differ after a change of language, so the
  // next refresh rebuilds the cards with new texts.
  QString signature = l10n::tr("open_project");
  for (const Project& p : all)
    if (projectMatches(p, m_search->text())) {
      listed << p.path;
      // The date is taken to the millisecond, so reopening a project twice in the same second
      // still changes the signature.
      signature += p.name + '\n' + p.path + '\n' + p.lastOpened.toString(Qt::ISODateWithMs) + '\n';
    }
  m_listed = listed;
  // The old cards and their signature stay on the hidden page. If the search is then cleared and
  // the same projects are listed again, the cards are shown without being rebuilt.
  if (all.empty() || listed.isEmpty()) {
    m_none->setText(all.empty() ? l10n::tr("no_projects") : l10n::tr("project_search_none"));
    m_body->setCurrentIndex(0);
    return;
  }
  m_body->setCurrentIndex(1);
  if (signature == m_signature)
    return;
  m_signature = signature;
  // takeAt() hands the item over without deleting its widget, so both are deleted here.
  while (m_cards->count() > 1) {
    QLayoutItem* item = m_cards->takeAt(0);
    delete item->widget();
    delete item;
  }
  int at = 0;
  for (const Project& p : all) {
    if (!listed.contains(p.path))
      continue;
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("projectCard"));
    card->setFrameShape(QFrame::StyledPanel);
    card->setProperty("path", p.path);
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(10, 8, 6, 8);
    col->setSpacing(2);
    auto* name = new QLabel(card);
    name->setObjectName(QStringLiteral("projectName"));
    name->setText(QFontMetrics(name->font()).elidedText(p.name, Qt::ElideRight, 200));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    // Measured again with the bold font, which is wider than the plain one. The 200 is the panel's
    // 240 less 24 for its own margins and 16 for the card's.
    name->setText(QFontMetrics(bold).elidedText(p.name, Qt::ElideRight, 200));
    col->addWidget(name);
    auto* folder = new QLabel(QFontMetrics(font()).elidedText(lastComponent(p.path), Qt::ElideRight, 200), card);
    folder->setProperty("role", "muted");
    col->addWidget(folder);
    auto* when = new QHBoxLayout;
    auto* clock = new QLabel(card);
    clock->setPixmap(materialIcon(QStringLiteral("schedule")).pixmap(14, 14));
    auto* date = new QLabel(l10n::tr("opened_on") + ' ' + localizedDateTime(p.lastOpened), card);
    date->setObjectName(QStringLiteral("projectDate"));
    date->setProperty("role", "muted");
    when->addWidget(clock);
    when->addWidget(date, 1);
    col->addLayout(when);
    auto* actions = new QHBoxLayout;
    auto* open = new QPushButton(l10n::tr("open_project"), card);
    open->setObjectName(QStringLiteral("openProject"));
    auto* remove = new QToolButton(card);
    remove->setObjectName(QStringLiteral("removeProject"));
    remove->setIcon(materialIcon(QStringLiteral("delete_outline")));
    remove->setToolTip(l10n::tr("remove"));
    actions->addWidget(open);
    actions->addStretch(1);
    actions->addWidget(remove);
    col->addLayout(actions);
    // The handlers keep a copy of the project, as the reference into the store's list may not
    // outlive this loop.
    connect(open, &QPushButton::clicked, this, [this, p] {
      if (m_open)
        m_open(p);
    });
    connect(remove, &QToolButton::clicked, this, [this, p] { askRemove(p); });
    m_cards->insertWidget(at++, card);
  }
  // Climbs from the card list through the viewport to the scroll area and posts it a layout
  // request, so that it fits its content to the new cards once control is back in the event loop.
  // The event queue owns the posted event.
  for (QWidget* w = m_cards->parentWidget(); w; w = w->parentWidget())
    if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
      QCoreApplication::postEvent(scroll, new QEvent(QEvent::LayoutRequest));
      break;
    }
}

void ProjectsPanel::askRemove(const Project& project)
{
  // The path is copied because the answer comes after this function has returned, when `project`
  // may be gone. The handler does not use the panel.
  const QString path = project.path;
  ConfirmDialog::ask(this,
                     {l10n::tr("remove"), l10n::trf("remove_project_confirm", project.name), l10n::tr("cancel"),
                      l10n::tr("remove"), true},
                     [path](bool yes) {
                       if (yes)
                         ProjectStore::instance().remove(path);  // the files stay on disk
                     });
}

ProjectNameDialog::ProjectNameDialog(QWidget* parent, const QString& folder)
    : QDialog(parent ? parent->window() : nullptr),
      m_field(new QLineEdit(lastComponent(folder), this)),
      m_cancel(new QPushButton(l10n::tr("cancel"), this)),
      m_create(new QPushButton(l10n::tr("create"), this))
{
  setObjectName(QStringLiteral("projectNameDialog"));
  setWindowTitle(l10n::tr("new_project"));
  setModal(true);
  setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  auto* title = new QLabel(l10n::tr("new_project"), this);
  title->setProperty("role", "title");
  column->addWidget(title);
  auto* hint = new QLabel(l10n::tr("project_name_hint"), this);
  hint->setProperty("role", "muted");
  column->addWidget(hint);
  column->addWidget(new QLabel(l10n::tr("project_name"), this));
  m_field->setObjectName(QStringLiteral("projectNameField"));
  column->addWidget(m_field);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  m_cancel->setProperty("role", "text");
  m_cancel->setAutoDefault(false);
  m_create->setProperty("role", "filled");
  // With no auto-default button, Enter in the field clicks nothing and reaches only the
  // returnPressed handler below, which refuses a blank name.
  m_create->setAutoDefault(false);
  buttons->addWidget(m_cancel);
  buttons->addWidget(m_create);
  column->addLayout(buttons);
  auto enable = [this] { m_create->setEnabled(!m_field->text().trimmed().isEmpty()); };
  // Run once by hand, as the text given at construction sends no textChanged to this handler.
  enable();
  connect(m_field, &QLineEdit::textChanged, this, enable);
  connect(m_field, &QLineEdit::returnPressed, this, [this] {
    if (!m_field->text().trimmed().isEmpty())
      accept();
  });
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_create, &QPushButton::clicked, this, &QDialog::accept);
  setMinimumWidth(380);
  m_field->setFocus();
  m_field->selectAll();
}

// `done` gets the trimmed name, or nullopt on cancel or a blank name.
ProjectNameDialog* ProjectNameDialog::ask(QWidget* parent, const QString& folder,
                                          std::function<void(std::optional<QString>)> done)
{
  auto* dialog = new ProjectNameDialog(parent, folder);
  // The field can still be read here: delete-on-close defers the deletion until the event loop
  // runs again.
  connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    const QString name = dialog->m_field->text().trimmed();
    if (done)
      done(result == QDialog::Accepted && !name.isEmpty() ? std::optional<QString>(name) : std::nullopt);
  });
  dialog->open();
  dialog->m_field->setFocus();
  return dialog;
}

// The suggested name comes from the number of folders, so three folders give "Projet 3 scans", in
// whatever language the rest is shown.
MultiProjectDialog::MultiProjectDialog(QWidget* parent, const QStringList& folders, const QString& location)
    : QDialog(parent ? parent->window() : nullptr),
      m_location(location),
      m_title(new QLabel(this)),
      m_path(new QLabel(this)),
      m_field(new QLineEdit(QStringLiteral("Projet %1 scans").arg(folders.size()), this)),
      m_change(new QPushButton(materialIcon(QStringLiteral("folder_open")), l10n::tr("change"), this)),
      m_cancel(new QPushButton(l10n::tr("cancel"), this)),
      m_create(new QPushButton(l10n::tr("create"), this))
{
  setObjectName(QStringLiteral("multiProjectDialog"));
  setModal(true);
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedWidth(460);
  const QString title = fillNamed(l10n::tr("multi_title"), u"{n}", QString::number(folders.size()));
  setWindowTitle(title);
  m_title->setText(title);
  m_title->setProperty("role", "title");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->addWidget(m_title);
  auto* hint = new QLabel(l10n::tr("multi_hint"), this);
  hint->setWordWrap(true);
  hint->setProperty("role", "muted");
  column->addWidget(hint);
  column->addWidget(new QLabel(l10n::tr("multi_name"), this));
  m_field->setObjectName(QStringLiteral("multiNameField"));
  column->addWidget(m_field);
  column->addWidget(new QLabel(l10n::tr("multi_location"), this));
  auto* where = new QHBoxLayout;
  m_path->setObjectName(QStringLiteral("multiPath"));
  // Lets the label be narrower than its text, which would otherwise set its minimum width.
  m_path->setMinimumWidth(10);
  where->addWidget(m_path, 1);
  where->addWidget(m_change);
  column->addLayout(where);
  auto* box = new QFrame(this);
  box->setFrameShape(QFrame::StyledPanel);
  auto* boxColumn = new QVBoxLayout(box);
  for (const QString& f : folders)
    boxColumn->addWidget(new QLabel(QStringLiteral("· ") + lastComponent(f), box));
  column->addWidget(box);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  m_cancel->setProperty("role", "text");
  m_create->setProperty("role", "filled");
  m_cancel->setAutoDefault(false);
  // No button is left as the default, and the field has no returnPressed handler here, so Enter
  // does not close this dialog.
  m_create->setAutoDefault(false);
  m_change->setAutoDefault(false);
  buttons->addWidget(m_cancel);
  buttons->addWidget(m_create);
  column->addLayout(buttons);
  connect(m_field, &QLineEdit::textChanged, this, [this] { update(); });
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_create, &QPushButton::clicked, this, &QDialog::accept);
  update();
  m_field->setFocus();
}

QString MultiProjectDialog::titleText() const { return m_title->text(); }

// Hides QWidget::update(): inside this class and its handlers the name means this refresh of the
// path and the button, not a repaint. The path is cut on the left, so the name being typed stays
// visible, and the tooltip holds it whole. "/data" with the name "Site" shows "/data/Site".
void MultiProjectDialog::update()
{
  const QString full = m_location + '/' + m_field->text().trimmed();
  m_path->setText(QFontMetrics(m_path->font()).elidedText(full, Qt::ElideLeft, 300));
  m_path->setToolTip(full);
  m_create->setEnabled(!m_field->text().trimmed().isEmpty());
}

MultiProjectDialog* MultiProjectDialog::ask(QWidget* parent, const QStringList& folders, const QString& location,
                                            std::function<QString(QWidget*)> pickFolder, Done done)
{
  auto* dialog = new MultiProjectDialog(parent, folders, location);
  connect(dialog->m_change, &QPushButton::clicked, dialog, [dialog, pickFolder] {
    // The picker gets the dialog as its parent. An empty result, or no picker at all, keeps the
    // location as it was.
    const QString chosen = pickFolder ? pickFolder(dialog) : QString();
    if (!chosen.isEmpty()) {
      dialog->m_location = chosen;
      dialog->update();
    }
  });
  // `done` runs on cancel too, with false first; the name and the location are still passed, so
  // the flag must be tested before they are used.
  connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    const QString name = dialog->m_field->text().trimmed();
    if (done)
      done(result == QDialog::Accepted && !name.isEmpty(), name, dialog->m_location);
  });
  dialog->open();
  dialog->m_field->setFocus();
  return dialog;
}

QString multiProjectPath(const QString& location, const QString& name)
{
  // A run of characters that Windows refuses in file names becomes one underscore: "A/:B" gives
  // "A_B". Only the name is changed; the location keeps its separators.
  static const QRegularExpression unsafe(QStringLiteral(R"([\\/:*?"<>|]+)"));
  return location + '/' + QString(name).replace(unsafe, QStringLiteral("_"));
}

}  // namespace quarlis::app
