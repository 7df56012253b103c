/*
 * Shows a project's clouds or documents as a stack of two pages: a centred message for an empty
 * list and a scrolling column of rows. The constructor builds both pages once; setFiles then picks
 * the page and rebuilds the rows only when a text signature of the shown files differs from the
 * stored one. fileRow turns one file into a widget whose buttons pass its path to the owner's
 * callbacks, so the list itself opens or deletes nothing. One flag, set at construction, decides
 * between cloud and document icons, buttons and wording.
 */
#include "app/home/file_list.h"

#include "app/core/loc.h"
#include "app/models/app_model.h"
#include "app/viewer/map_viewer.h"
#include "app/widgets/icons.h"
#include "app/widgets/theme.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace quarlis::app {

// Only the last dot counts: "scan.tar.gz" gives "GZ" and ".pdf" gives "PDF". A name ending in a
// dot gives an empty word, not "?".
QString extensionWord(const QString& name)
{
  const qsizetype dot = name.lastIndexOf('.');
  return dot < 0 ? QStringLiteral("?") : name.mid(dot + 1).toUpper();
}

// The comparison is case sensitive, so the word must already be upper case, as extensionWord
// returns it; "pdf" would get the generic icon.
QString documentIconName(const QString& word)
{
  if (word == QLatin1String("PDF"))
    return QStringLiteral("picture_as_pdf");
  if (word == QLatin1String("DXF"))
    return QStringLiteral("architecture");
  if (word == QLatin1String("DAE"))
    return QStringLiteral("view_in_ar");
  if (word == QLatin1String("SVG"))
    return QStringLiteral("image");
  return QStringLiteral("description");
}

FileList::FileList(bool isClouds, FileListActions actions, QWidget* parent)
    : QStackedWidget(parent), m_isClouds(isClouds), m_actions(std::move(actions)), m_empty(new QLabel(this))
{
  m_empty->setAlignment(Qt::AlignCenter);
  m_empty->setProperty("role", "muted");
  m_empty->setObjectName(QStringLiteral("emptyList"));
  // The order of the two addWidget calls matters: setFiles selects the message as page 0 and the
  // rows as page 1.
  addWidget(m_empty);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget;
  m_rows = new QVBoxLayout(inner);
  m_rows->setContentsMargins(0, 0, 0, 0);
  m_rows->setSpacing(0);
  // The stretch stays the last item of the layout and takes the spare height, which keeps a short
  // list at the top.
  m_rows->addStretch(1);
  scroll->setWidget(inner);
  addWidget(scroll);
}

// The trailing stretch is a layout item too, so it is subtracted.
int FileList::rowCount() const { return m_rows->count() - 1; }

// One file's row: its icon, name, details and buttons.
QFrame* FileList::fileRow(const CloudFile& f, const AppModel& model)
{
  const ColourScheme& s = theme();
  const QString path = f.path;
  const QString name = f.name();
  const QString word = extensionWord(name);
  const bool cloudResult = m_isClouds && path.contains(QLatin1String("/cloud_splat"));
  // isSplat may be left unset, and it is asked only for paths that passed the cloud result test.
  const bool splat = cloudResult && m_actions.isSplat && m_actions.isSplat(path);
  auto* row = new QFrame;
  row->setObjectName(QStringLiteral("fileRow"));
  row->setProperty("path", path);
  row->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(8, 4, 4, 4);
  auto* icon = new QLabel(row);
  icon->setObjectName(QStringLiteral("fileIcon"));
  QString iconName;
  QColor colour;
  if (cloudResult) {
    iconName = QStringLiteral("cloud_done");
    colour = s.primary;
    icon->setToolTip(l10n::tr("cloud_done_badge"));
  } else if (m_isClouds) {
    iconName = QStringLiteral("grain");
  } else {
    iconName = documentIconName(word);
    colour = s.primary;
  }
  icon->setProperty("iconName", iconName);
  icon->setPixmap(materialIcon(iconName, colour).pixmap(22, 22));
  line->addWidget(icon);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  auto* titleLine = new QHBoxLayout;
  auto* title = new QLabel(row);
  title->setObjectName(QStringLiteral("fileTitle"));
  title->setText(name);
  title->setMinimumWidth(40);
  // Ignoring the width hint lets a long name be cut off instead of widening the row; the stretch
  // factor below gives the title the space that is left.
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  titleLine->addWidget(title, 1);
  if (m_isClouds && model.isNewFile(path)) {
    auto* badge = new QLabel(l10n::tr("badge_new"), row);
    badge->setObjectName(QStringLiteral("badgeNew"));
    badge->setStyleSheet(QStringLiteral("background:%1;color:%2;border-radius:6px;padding:0 5px;font-size:10px;")
                             .arg(s.primary.name(), s.onPrimary.name()));
    titleLine->addWidget(badge);
  }
  texts->addLayout(titleLine);
  QStringList parts{word, f.sizeText()};
  if (const QString d = f.dateText(); !d.isEmpty())
    parts << d;
  if (m_isClouds && m_actions.duration)
    if (const QString d = m_actions.duration(path); !d.isEmpty())
      parts << d;
  auto* subtitle = new QLabel(parts.join(QStringLiteral(" · ")), row);
  subtitle->setObjectName(QStringLiteral("fileSubtitle"));
  subtitle->setProperty("role", "muted");
  texts->addWidget(subtitle);
  line->addLayout(texts, 1);
  // Appends to the row at once, so the order of the calls below is the order of the buttons on
  // screen. It captures locals by reference and must not outlive this method.
  auto button = [&](const char* object, const QString& glyph, const QString& tip, QColor c = {}) {
    auto* b = new QToolButton(row);
    b->setObjectName(QLatin1String(object));
    b->setIcon(materialIcon(glyph, c));
    b->setToolTip(tip);
    b->setAutoRaise(true);
    line->addWidget(b);
    return b;
  };
  // The map button exists only if the sidecar file is on disk when the row is built.
  if (m_isClouds && QFileInfo::exists(mapSidecarFor(path)))
    connect(button("mapButton", QStringLiteral("map"), l10n::tr("view_on_map")), &QToolButton::clicked, this,
            [this, path] { m_actions.map(path); });
  QToolButton* open = m_isClouds ? (splat ? button("openButton", QStringLiteral("view_in_ar"), l10n::tr("splat_view"))
                                          : button("openButton", QStringLiteral("visibility"), l10n::tr("visualize")))
                                 : button("openButton", QStringLiteral("open_in_new"), l10n::tr("open_file"));
  // The path is captured by value because the click comes long after this method has returned. The
  // callback is called without a check, so the owner must set it.
  connect(open, &QToolButton::clicked, this, [this, path] { m_actions.open(path); });
  connect(button("revealButton", QStringLiteral("folder_open"), l10n::tr("reveal")), &QToolButton::clicked, this,
          [this, path] { m_actions.reveal(path); });
  connect(button("deleteButton", QStringLiteral("delete_outline"), l10n::tr("delete"), s.error),
          &QToolButton::clicked, this, [this, path] { m_actions.remove(path); });
  row->setFixedHeight(std::max(row->sizeHint().height(), 36));
  return row;
}

void FileList::setFiles(const std::vector<CloudFile>& files, const AppModel& model)
{
  const QString lang = Loc::instance().lang();
  if (files.empty()) {
    m_empty->setText(l10n::tr(m_isClouds ? "no_cloud_yet" : "no_doc_yet"));
    setCurrentIndex(0);
    // Forgetting the signature makes the next list with files build its rows again, even if it
    // equals the one shown before.
    m_signature.clear();
    return;
  }
  setCurrentIndex(1);
  const size_t shown = std::min<size_t>(files.size(), fileListRows);
  // The signature starts with the language, since the rows hold translated texts, and adds the
  // path, new mark, size and date of each shown file. Anything else that should trigger a rebuild
  // has to be added here.
  QString signature = lang;
  for (size_t i = 0; i < shown; ++i) {
    const CloudFile& f = files[i];
    signature += f.path;
    signature += QChar(model.isNewFile(f.path) ? '+' : '-');
    signature += QString::number(f.size);
    signature += QString::number(f.date.toMSecsSinceEpoch());
    signature += '\n';
  }
  if (signature == m_signature)
    return;
  m_signature = signature;
  // Stops at one item to spare the stretch. takeAt hands the item to the caller and a layout item
  // does not own its widget, so both are deleted.
  while (m_rows->count() > 1) {
    QLayoutItem* item = m_rows->takeAt(0);
    delete item->widget();
    delete item;
  }
  for (size_t i = 0; i < shown; ++i)
    m_rows->insertWidget(int(i), fileRow(files[i], model));
  // The scroll area resizes its content only on its own layout request.
  for (QWidget* w = m_rows->parentWidget(); w; w = w->parentWidget())
    if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
      // Posted, not sent, so it is handled once control is back in the event loop; Qt then owns
      // and deletes the event.
      QCoreApplication::postEvent(scroll, new QEvent(QEvent::LayoutRequest));
      break;
    }
}

}  // namespace quarlis::app
