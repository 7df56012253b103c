/*
 * Hosts a splat file in an embedded browser fed by a local server, and turns Qt key events into
 * DOM events for the page. The constructor builds the frame and queues start(), which settles the
 * file to serve, perhaps after a background job, and ends in started(), where the server begins to
 * listen and the browser is created. Until then m_web is null, and code that talks to the page
 * checks it first. Keys reach the page as single events through forwardKey() and as a list of held
 * codes from a timer. Leaving runs through requestClose() and leave(), guarded by cropDirty and
 * m_leaving.
 */
#include "app/splats/splat3d_screen.h"

#include "app/core/loc.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"
#include "app/widgets/screen.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace quarlis::app {

namespace {

// X keysyms of the right-hand modifiers.
constexpr quint32 kShiftR = 0xffe2, kControlR = 0xffe4, kMetaR = 0xffe8, kAltR = 0xffea, kSuperR = 0xffec;

}  // namespace

// An empty result makes forwardKey() decline the event, which then goes to the browser as usual.
// The range checks after the switch rely on Qt giving letters and digits their ASCII codes.
std::optional<DomKey> domKey(int qtKey, quint32 nativeKey)
{
  const auto same = [](const char* code) { return DomKey{QString::fromLatin1(code), QString::fromLatin1(code)}; };
  // Both sides share the key text and differ in the code: Key_Shift with keysym 0xffe2 gives
  // ShiftRight, with any other keysym, 0 included, ShiftLeft.
  const auto sided = [&](const char* left, const char* right, const char* key, bool isRight) {
    return DomKey{QString::fromLatin1(isRight ? right : left), QString::fromLatin1(key)};
  };
  switch (qtKey) {
    case Qt::Key_Up: return same("ArrowUp");
    case Qt::Key_Down: return same("ArrowDown");
    case Qt::Key_Left: return same("ArrowLeft");
    case Qt::Key_Right: return same("ArrowRight");
    case Qt::Key_Shift: return sided("ShiftLeft", "ShiftRight", "Shift", nativeKey == kShiftR);
    case Qt::Key_Control: return sided("ControlLeft", "ControlRight", "Control", nativeKey == kControlR);
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
      return sided("MetaLeft", "MetaRight", "Meta", qtKey == Qt::Key_Super_R || nativeKey == kMetaR || nativeKey == kSuperR);
    case Qt::Key_Alt:
    case Qt::Key_AltGr: return sided("AltLeft", "AltRight", "Alt", qtKey == Qt::Key_AltGr || nativeKey == kAltR);
    case Qt::Key_Escape: return same("Escape");
    case Qt::Key_Delete: return same("Delete");
    case Qt::Key_Backspace: return same("Backspace");
    case Qt::Key_Return:
    case Qt::Key_Enter: return same("Enter");
    case Qt::Key_Space: return DomKey{QStringLiteral("Space"), QStringLiteral(" ")};
    case Qt::Key_Tab: return same("Tab");
    case Qt::Key_BracketLeft: return DomKey{QStringLiteral("BracketLeft"), QStringLiteral("[")};
    case Qt::Key_BracketRight: return DomKey{QStringLiteral("BracketRight"), QStringLiteral("]")};
    default: break;
  }
  // Key_Q gives code KeyQ and key text q. The text stays lower case under Shift; only the shiftKey
  // flag reports that.
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) {
    const QChar letter = QChar(char16_t(qtKey));
    return DomKey{QStringLiteral("Key") + letter, QString(letter.toLower())};
  }
  if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) {
    const QString digit = QString(QChar(char16_t(qtKey)));
    return DomKey{QStringLiteral("Digit") + digit, digit};
  }
  return std::nullopt;
}

QString keyEventScript(bool down, const DomKey& key, Qt::KeyboardModifiers m)
{
  const auto flag = [&](Qt::KeyboardModifier f) { return (m & f) ? QStringLiteral("true") : QStringLiteral("false"); };
  // The codes and key texts come from the fixed table above: none holds a quote.
  return QStringLiteral("document.dispatchEvent(new KeyboardEvent('%1',{code:'%2',key:'%3',ctrlKey:%4,metaKey:%5,"
                        "shiftKey:%6,altKey:%7,bubbles:true}));")
      .arg(down ? QStringLiteral("keydown") : QStringLiteral("keyup"), key.code, key.key, flag(Qt::ControlModifier),
           flag(Qt::MetaModifier), flag(Qt::ShiftModifier), flag(Qt::AltModifier));
}

// Created on first use and never deleted, so one filter serves all views. QApplication must exist
// by then, since the constructor uses qApp.
HeldKeys& HeldKeys::instance()
{
  static HeldKeys* keys = new HeldKeys;
  return *keys;
}

HeldKeys::HeldKeys() { qApp->installEventFilter(this); }

// Only observes: returning false lets the event go on. One press may pass here several times on
// its way through window and widgets, which the set absorbs.
bool HeldKeys::eventFilter(QObject*, QEvent* event)
{
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Auto-repeat can arrive as release and press pairs; counting them would briefly drop a key
    // that is still down.
    if (!key->isAutoRepeat()) {
      // The keysym is part of the identity, so that left and right Shift, one Qt key, are tracked
      // apart.
      const QPair<int, quint32> id(key->key(), key->nativeVirtualKey());
      if (event->type() == QEvent::KeyPress)
        m_held.insert(id);
      else
        m_held.remove(id);
    }
  } else if (event->type() == QEvent::ApplicationDeactivate) {
    m_held.clear();  // releases outside the program are never seen
  }
  return false;
}

Splat3dView::Splat3dView(QString path, Options options, QWidget* parent) : QWidget(parent), m_options(std::move(options))
{
  HeldKeys::instance();
  setObjectName(QStringLiteral("splat3dView"));
  m_state.path = QFileInfo(path).absoluteFilePath();
  m_state.askScale = [this](double d, std::function<void(std::optional<QString>)> answer) {
    askRealLength(d, std::move(answer));
  };
  m_server = new SplatServer(m_state, m_options.assets, this);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout;
  auto* back = new QToolButton(this);
  back->setObjectName(QStringLiteral("back"));
  back->setIcon(materialIcon(QStringLiteral("arrow_back")));
  connect(back, &QToolButton::clicked, this, [this] { requestClose(); });
  auto* title = new QLabel(l10n::tr(QStringLiteral("splat3d_title")), this);
  title->setProperty("role", "title");
  m_walkButton = new QToolButton(this);
  m_walkButton->setObjectName(QStringLiteral("modeWalk"));
  m_walkButton->setText(l10n::tr(QStringLiteral("splat3d_walk")));
  m_walkButton->setIcon(materialIcon(QStringLiteral("directions_walk")));
  m_editButton = new QToolButton(this);
  m_editButton->setObjectName(QStringLiteral("modeSs"));
  m_editButton->setText(l10n::tr(QStringLiteral("splat3d_edit_ss")));
  m_editButton->setIcon(materialIcon(QStringLiteral("view_in_ar")));
  // Hidden until started() succeeds, so a failed start offers no mode to switch to.
  for (QToolButton* b : {m_walkButton, m_editButton}) {
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->hide();
  }
  connect(m_walkButton, &QToolButton::clicked, this, [this] { go(QStringLiteral("walk")); });
  connect(m_editButton, &QToolButton::clicked, this, [this] { go(QStringLiteral("ss")); });
  bar->addWidget(back);
  bar->addWidget(title, 1);
  bar->addWidget(m_walkButton);
  bar->addWidget(m_editButton);
  column->addLayout(bar);

  m_body = new QStackedWidget(this);
  auto* progress = new QProgressBar(m_body);
  progress->setObjectName(QStringLiteral("progress"));
  progress->setRange(0, 0);
  m_errorLabel = new QLabel(m_body);
  m_errorLabel->setObjectName(QStringLiteral("error"));
  m_errorLabel->setAlignment(Qt::AlignCenter);
  m_errorLabel->setWordWrap(true);
  m_body->addWidget(progress);
  m_body->addWidget(m_errorLabel);
  column->addWidget(m_body, 1);

  m_keepalive = new QTimer(this);
  m_keepalive->setInterval(500);
  connect(m_keepalive, &QTimer::timeout, this, [this] { keepAlive(); });
  m_keepalive->start();
  // Queued, so that no file or server work runs inside the constructor and the caller can place
  // the widget first.
  QTimer::singleShot(0, this, [this] { start(); });
}

// Child objects such as the server are deleted by the base class, after m_state is gone. Closing
// the server here ends its work while the state and the temporary directory still exist.
Splat3dView::~Splat3dView()
{
  m_keepalive->stop();
  m_server->close();
  // An empty path would make QDir mean the current directory, and removeRecursively() would delete
  // that.
  if (!m_state.tempDir.isEmpty())
    QDir(m_state.tempDir).removeRecursively();
}

// Searches raw bytes without parsing the header, so a name counts wherever it stands in them, even
// in a comment line.
bool Splat3dView::isSplatPly(const QString& path)
{
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    return true;
  const QByteArray head = f.read(4096);
  return head.contains("f_dc_0") || (head.contains("scale_0") && head.contains("rot_0")) || head.contains("opacity");
}

Splat3dView* Splat3dView::open(QWidget* context, const QString& path, Options options)
{
  if (!isSplatPly(path)) {
    if (context)
      SnackBar::show(context, l10n::tr(QStringLiteral("splat3d_not_a_splat")));
    return nullptr;
  }
  auto* view = new Splat3dView(path, std::move(options));
  pushFullPage(context, view);
  return view;
}

// Three ways lead to started(): an unreadable file fails, an empty light path or a fresh light
// copy goes on at once, and otherwise a copy is built in the background first.
void Splat3dView::start()
{
  const QString light = splatLightPathFor(m_state.path);
  if (!QFileInfo(m_state.path).isFile() || !QFileInfo(m_state.path).isReadable())
    return started(QStringLiteral("fichier illisible : ") + m_state.path);
  // Equal times count as fresh. A copy 5 seconds newer than the file is reused, one 5 seconds
  // older is rebuilt.
  if (light.isEmpty() ||
      (QFileInfo(light).exists() && QFileInfo(light).lastModified() >= QFileInfo(m_state.path).lastModified())) {
    m_state.lightPath = light;
    return started({});
  }
  auto* watcher = new QFutureWatcher<int64_t>(this);
  connect(watcher, &QFutureWatcher<int64_t>::finished, this, [this, watcher, light] {
    watcher->deleteLater();
    // The number is not used: result() is called because it rethrows a failure of the job.
    // lightPath is set only after that, so it stays empty when the build fails.
    try {
      watcher->result();
      m_state.lightPath = light;
      started({});
    } catch (const std::exception& e) {
      started(QString::fromUtf8(e.what()));
    }
  });
  watcher->setFuture(lightenInIsolate(m_state.path, light, kSplatLightBudget));
}

// An empty text means success so far. After an earlier failure listen() is not tried, so the port
// stays 0; the fallback text covers a listen() that fails without a message.
void Splat3dView::started(const QString& failure)
{
  QString error = failure;
  if (error.isEmpty() && !m_server->listen(&error) && error.isEmpty())
    error = QStringLiteral("écoute impossible");
  if (!error.isEmpty()) {
    m_error = error;
    m_errorLabel->setText(l10n::tr(QStringLiteral("splat3d_error")) + QStringLiteral(" : ") + error);
    m_body->setCurrentWidget(m_errorLabel);
    return;
  }
  // Only the button for leaving the current mode shows. Any mode other than walk, home included,
  // offers the walk button.
  m_walkButton->setVisible(m_mode != QLatin1String("walk"));
  m_editButton->setVisible(m_mode == QLatin1String("walk"));
  if (!m_options.webView)
    return;
  m_web = new QWebEngineView(m_body);
  m_web->setObjectName(QStringLiteral("web"));
  m_web->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
  m_web->page()->setBackgroundColor(Qt::transparent);
  m_body->addWidget(m_web);
  m_body->setCurrentWidget(m_web);
  // The view's focus proxy (the page's render widget) appears once loading starts.
  connect(m_web, &QWebEngineView::loadStarted, this, [this] {
    QWidget* proxy = m_web->focusProxy();
    // loadStarted comes with each load, so the filter follows the proxy if the browser replaces
    // it. The connection is made before load() so that the first signal is not missed.
    if (proxy && proxy != m_keyTarget) {
      proxy->installEventFilter(this);
      m_keyTarget = proxy;
    }
  });
  m_web->load(urlFor(m_mode));
  m_web->setFocus();
}

// A mode that is neither ss nor home gets the walk page. The file name is percent-encoded because
// a name like a&b.ply would otherwise end the query value at the ampersand.
QUrl Splat3dView::urlFor(const QString& mode) const
{
  if (mode == QLatin1String("ss")) {
    const QString name = m_state.path.section(QLatin1Char('/'), -1);
    return m_server->url(QStringLiteral("/ss/?load=%2Fsplat.ply&filename=") +
                         QString::fromUtf8(QUrl::toPercentEncoding(name)));
  }
  if (mode == QLatin1String("home"))
    return m_server->url(QStringLiteral("/"));
  return m_server->url(QStringLiteral("/marche"));
}

// Without a browser or a listening server the mode and the buttons stay as they were; otherwise
// they change at once, before the page has loaded.
void Splat3dView::go(const QString& mode)
{
  if (!m_web || !m_server->port())
    return;
  m_mode = mode;
  m_walkButton->setVisible(m_mode != QLatin1String("walk"));
  m_editButton->setVisible(m_mode == QLatin1String("walk"));
  m_web->load(urlFor(mode));
}

void Splat3dView::runScript(const QString& script)
{
  scriptsRun << script;
  if (m_web)
    m_web->page()->runJavaScript(script);
}

// True makes eventFilter() swallow the original event, so the page sees only the scripted one.
// Auto-repeats are swallowed without a script: a long hold gives one keydown, and keepAlive()
// reports the rest.
bool Splat3dView::forwardKey(QKeyEvent* event)
{
  const auto key = domKey(event->key(), event->nativeVirtualKey());
  if (!key || !m_web)
    return false;
  if (event->isAutoRepeat())
    return true;
  const bool down = event->type() == QEvent::KeyPress;
  // A fresh press shows that the earlier hold is over, even if release and press both fell between
  // two ticks.
  if (down && m_staleKeys)
    m_staleKeys->remove({event->key(), event->nativeVirtualKey()});
  // Asks the window system for the modifiers at this moment instead of using the set stored in the
  // event.
  runScript(keyEventScript(down, *key, QGuiApplication::queryKeyboardModifiers()));
  return true;
}

// The first look marks all held keys as stale. With K down then and J pressed later, only KeyJ is
// returned; K counts again once a call has seen it released, or forwardKey() has seen it pressed
// anew.
QStringList Splat3dView::keepAliveCodes()
{
  const auto held = HeldKeys::instance().held();
  if (!m_staleKeys)
    m_staleKeys = held;
  for (auto it = m_staleKeys->begin(); it != m_staleKeys->end();)
    it = held.contains(*it) ? std::next(it) : m_staleKeys->erase(it);
  QStringList codes;
  for (const auto& k : held)
    if (!m_staleKeys->contains(k))
      if (const auto dom = domKey(k.first, k.second))
        codes << dom->code;
  // The order of a QSet is not defined; sorting makes the result repeatable.
  codes.sort();
  return codes;
}

// The compact JSON array doubles as a script literal, as in __keepKeys(["KeyJ"]). The test in
// front of the call makes it do nothing on a page without that function.
void Splat3dView::keepAlive()
{
  if (!m_web)
    return;
  const QStringList codes = keepAliveCodes();
  if (!codes.isEmpty())
    runScript(QStringLiteral("window.__keepKeys && __keepKeys(") +
              QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(codes)).toJson(QJsonDocument::Compact)) +
              QStringLiteral(");"));
}

bool Splat3dView::eventFilter(QObject* watched, QEvent* event)
{
  if (watched == m_keyTarget) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
      // The application filter runs before this one, so a first press of Q is already in held()
      // and lands in the stale set; forwardKey() takes it out again right after.
      if (!m_staleKeys)
        m_staleKeys = HeldKeys::instance().held();
      return forwardKey(static_cast<QKeyEvent*>(event));
    }
    // Once focus is gone, key releases go to other widgets and the page would not hear of them.
    if (event->type() == QEvent::FocusOut && m_web)
      runScript(QStringLiteral("window.__clearKeys && __clearKeys();"));
  }
  return QWidget::eventFilter(watched, event);
}

// Returns at once; the answer comes when the dialog finishes. The text is passed on as typed,
// without parsing, and closing the dialog in any way but OK gives nothing.
void Splat3dView::askRealLength(double distance, std::function<void(std::optional<QString>)> answer)
{
  auto* dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("scaleDialog"));
  dialog->setWindowTitle(l10n::tr(QStringLiteral("splat3d_scale_title")));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(new QLabel(
      l10n::trf(QStringLiteral("splat3d_scale_body"), QString::number(distance, 'f', 3)), dialog));
  auto* row = new QHBoxLayout;
  auto* field = new QLineEdit(dialog);
  field->setObjectName(QStringLiteral("length"));
  field->setPlaceholderText(QStringLiteral("1.00"));
  field->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  row->addWidget(field, 1);
  row->addWidget(new QLabel(QStringLiteral("m"), dialog));
  column->addLayout(row);
  auto* buttons = new QDialogButtonBox(dialog);
  buttons->addButton(l10n::tr(QStringLiteral("cancel")), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("cancel"));
  buttons->addButton(l10n::tr(QStringLiteral("ok")), QDialogButtonBox::AcceptRole)->setObjectName(QStringLiteral("ok"));
  column->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  // Emptied after the call, so the answer is given at most once and whatever it captured is let
  // go.
  auto shared = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(answer));
  connect(dialog, &QDialog::finished, this, [dialog, field, shared](int result) {
    if (*shared)
      (*shared)(result == QDialog::Accepted ? std::optional<QString>(field->text()) : std::nullopt);
    *shared = nullptr;
    Q_UNUSED(dialog);
  });
  dialog->open();
  field->setFocus();
}

// Failures end in the snack bar and are not passed on, so requestClose() reads cropDirty
// afterwards to learn how the export went.
void Splat3dView::exportCleaned()
{
  if (m_state.cleanedPath.isEmpty())
    return;
  try {
    const QString target = exportCleanedCopy(m_state);
    SnackBar::show(this, l10n::trf(QStringLiteral("splat3d_saved_as"), QFileInfo(target).fileName()));
  } catch (const std::exception& e) {
    SnackBar::show(this, QString::fromUtf8(e.what()));
  }
}

// With a dirty crop this only opens the question and returns; the button handler does the leaving.
void Splat3dView::requestClose()
{
  if (!m_state.cropDirty)
    return leave();
  auto* box = new QMessageBox(this);
  box->setObjectName(QStringLiteral("unsavedCrop"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(l10n::tr(QStringLiteral("splat3d_unsaved_title")));
  box->setText(l10n::tr(QStringLiteral("splat3d_unsaved_body")));
  QPushButton* stay = box->addButton(l10n::tr(QStringLiteral("splat3d_stay")), QMessageBox::RejectRole);
  stay->setObjectName(QStringLiteral("stay"));
  QPushButton* save = box->addButton(l10n::tr(QStringLiteral("v3d_export")), QMessageBox::AcceptRole);
  save->setObjectName(QStringLiteral("export"));
  QPushButton* discard = box->addButton(l10n::tr(QStringLiteral("splat3d_discard")), QMessageBox::DestructiveRole);
  discard->setObjectName(QStringLiteral("discard"));
  QPointer<Splat3dView> self(this);
  connect(box, &QMessageBox::buttonClicked, this, [self, save, discard](QAbstractButton* b) {
    if (!self || (b != save && b != discard))
      return;
    if (b == save) {
      self->exportCleaned();
      if (self->m_state.cropDirty)  // the export failed: leaving would lose the crop
        return;
    }
    // Cleared before leaving, so that closeEvent() has nothing left to ask about.
    self->m_state.cropDirty = false;
    self->leave();
  });
  box->open();
}

// Runs once. Inside a stack the view takes itself out and is deleted later, because the call can
// come from a signal of one of its own child widgets.
void Splat3dView::leave()
{
  if (m_leaving)
    return;
  m_leaving = true;
  if (auto* stack = qobject_cast<QStackedWidget*>(parentWidget())) {
    stack->removeWidget(this);
    deleteLater();
  } else {
    close();
  }
}

// A direct close of the window is refused and turned into the question; the close() made by
// leave() passes because m_leaving is set.
void Splat3dView::closeEvent(QCloseEvent* event)
{
  if (m_state.cropDirty && !m_leaving) {
    event->ignore();
    requestClose();
    return;
  }
  QWidget::closeEvent(event);
}

}  // namespace quarlis::app
