/*
 * Runs the offer as a chain of callbacks: a local stitch pass comes first, then the photos still
 * pending lead to a remembered choice or a dialog, and a scan with none pending may lead to a
 * re-stitch question. The paths end by finishing one shared promise, whose future the caller
 * holds. The two dialogs take their stored callback out before calling it, so closing and then
 * destroying one gives a single answer. The screen is held by a QPointer, as it can go away while
 * a dialog or an upload is open.
 */
#include "app/home/photos360_offer.h"

#include "app/cloud/cloud_jobs.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/ffi/talvex.h"
#include "app/tours/photos360.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/messages.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>
#include <utility>

namespace quarlis::app {

namespace {

const QString kModeKey = QStringLiteral("p360_mode");
const QString kServer = QStringLiteral("server");
const QString kStudio = QStringLiteral("studio");
const QString kLater = QStringLiteral("later");

QPushButton* dialogButton(QDialog* d, const QString& text, const char* role)
{
  auto* b = new QPushButton(text, d);
  if (role)  // none: the default outlined button
    b->setProperty("role", role);
  return b;
}

// Sends the scan's photos to the service with its messages over `screen`,
// then runs `then`, whether the screen still lives or not.
void sendToServer(const QPointer<QWidget>& screen, const QString& scanFolder, bool all, std::function<void()> then)
{
  // Without a screen nothing is submitted, but `then` still runs, as the offer's future may depend
  // on it.
  if (!screen) {
    then();
    return;
  }
  SnackBar::show(screen, l10n::tr(QStringLiteral("p360_sending")), 60000);
  QFuture<CloudResult> sent;
  try {
    sent = Photos360Offer::submit(scanFolder, all);
  } catch (const std::exception& e) {
    // A throw while submitting becomes a finished future with a failed result, so the continuation
    // below reports both kinds of failure.
    sent = QtFuture::makeReadyFuture(CloudResult(false, QString::fromUtf8(e.what())));
  }
  // The application is the context, not the screen: a continuation tied to a destroyed object
  // would not run, and `then` would be lost. Taking the future rather than its value lets the
  // continuation run after an exception too, which result() throws again inside the try.
  sent.then(QCoreApplication::instance(), [screen, then](QFuture<CloudResult> done) {
    CloudResult answer(false, QString());
    try {
      answer = done.result();
    } catch (const std::exception& e) {
      answer.second = QString::fromUtf8(e.what());
    } catch (...) {
    }
    if (screen) {
      // Replaces the sending message.
      SnackBar::show(screen, answer.second, answer.first ? 6000 : 10000);
      // Only an accepted submission refreshes the job list, and the hook may be empty.
      if (answer.first && Photos360Offer::refreshJobs)
        Photos360Offer::refreshJobs();
    }
    then();
  });
}

}  // namespace

std::function<QFuture<CloudResult>(const QString&, bool)> Photos360Offer::submit = [](const QString& folder,
                                                                                     bool all) {
  return DidazEvidi::submitStitch360(folder, all);
};
// The jobs singleton is reached when the hook is called, not while statics are being initialised.
std::function<QFuture<void>()> Photos360Offer::refreshJobs = [] { return CloudJobs::instance().refresh(); };
std::function<void(const QString&)> Photos360Offer::openFolder = [](const QString& folder) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
};

QFuture<void> Photos360Offer::proposer(QWidget* screenWidget, const QString& scanFolder, bool avantExtraction)
{
  // QPromise can only be moved, while std::function needs captures that can be copied, hence the
  // shared pointer. It also keeps the promise alive until the last callback holding it is gone.
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  QFuture<void> result = promise->future();
  auto finish = [promise] { promise->finish(); };
  const QPointer<QWidget> screen(screenWidget);

  Photos360::LocalPass pass;
  try {
    pass = Photos360::stitchLocalReport(scanFolder, Talvex::instance());
  } catch (const std::exception&) {
    // No engine: the photos stay pending and the offer goes on.
  }
  const int copied = pass.written;
  if (screen && !avantExtraction) {
    // What failed is said with its cause, beside what was copied.
    if (!pass.failed.isEmpty())
      SnackBar::show(screen, l10n::trf(QStringLiteral("p360_failed"), copied, int(pass.failed.size()), pass.failed.front()),
                     10000);
    else if (copied > 0)
      SnackBar::show(screen, fillNamed(l10n::tr(QStringLiteral("p360_updated")), u"{n}", QString::number(copied)));
  }

  // Read after the local pass, so that what the pass has just written can count.
  const QStringList pending = Photos360::pending(scanFolder);
  if (!pending.isEmpty()) {
    // Shared by the remembered mode and the dialog's answer. Anything that is neither "later" nor
    // "studio" goes to the service; a screen that has gone ends the offer whatever the answer.
    auto act = [screen, scanFolder, avantExtraction, finish](const QString& answer) {
      if (!screen || answer == kLater) {
        finish();
      } else if (answer == kStudio) {
        Photos360StudioDialog::show(screen, scanFolder, finish);
      } else if (avantExtraction) {
        // The extraction starts at once; the messages come when the service answers.
        sendToServer(screen, scanFolder, false, [] {});
        finish();
      } else {
        sendToServer(screen, scanFolder, false, finish);
      }
    };
    // Only the two stitching answers skip the question. An unset preference, or any other stored
    // text, asks again.
    const QString mode = Prefs::value(kModeKey).toString();
    if (mode == kServer || mode == kStudio) {
      act(mode);
    } else if (!screen) {
      finish();
    } else {
      Photos360ChoiceDialog::ask(screen, int(pending.size()), [act](const QString& answer, bool always) {
        // Dismissing the dialog with the box ticked stores nothing, so the next offer asks again.
        if (always && (answer == kServer || answer == kStudio))
          Prefs::setValue(kModeKey, answer);
        act(answer);
      });
    }
    return result;
  }

  // With nothing pending, the re-stitch question is left out before an extraction and when the
  // local pass copied or failed something. Past this point the screen exists and the pass had
  // nothing to report.
  if (avantExtraction || copied > 0 || !pass.failed.isEmpty() || !screen) {
    finish();
    return result;
  }
  // "Update 360 photos" with nothing left to do.
  const int photos = Photos360::photoCount(scanFolder);
  if (photos == 0) {
    // Photos that came stitched (a tripod station's) need nothing: said so,
    // rather than that the scan has none.
    const int ready = Photos360::readyPhotoCount(scanFolder);
    SnackBar::show(screen, ready > 0 ? fillNamed(l10n::tr(QStringLiteral("p360_up_to_date")), u"{n}", QString::number(ready))
                                     : l10n::tr(QStringLiteral("p360_none")));
    finish();
    return result;
  }
  // Shared by the two handlers below: the answer sets it and the destruction reads it, so an
  // answered dialog does not finish the offer a second time, perhaps while the upload is still
  // running.
  auto answered = std::make_shared<bool>(false);
  const ConfirmTexts texts{l10n::tr(QStringLiteral("p360_title")),
                           fillNamed(l10n::tr(QStringLiteral("p360_redo")), u"{n}", QString::number(photos)),
                           l10n::tr(QStringLiteral("p360_later")), l10n::tr(QStringLiteral("p360_server"))};
  ConfirmDialog* redo = ConfirmDialog::ask(screen, texts, [screen, scanFolder, finish, answered](bool yes) {
    *answered = true;
    // `true` sends all the photos again; the calls for pending photos pass false.
    if (yes && screen)
      sendToServer(screen, scanFolder, true, finish);
    else
      finish();
  });
  // Its window gone, the dialog dies unanswered: the offer ends there.
  QObject::connect(redo, &QObject::destroyed, [finish, answered] {
    if (!*answered)
      finish();
  });
  return result;
}

Photos360ChoiceDialog::Photos360ChoiceDialog(QWidget* parent, int pending)
    : QDialog(parent ? parent->window() : nullptr),
      m_body(fillNamed(l10n::tr(QStringLiteral("p360_body")), u"{n}", QString::number(pending)))
{
  setObjectName(QStringLiteral("photos360Choice"));
  QVBoxLayout* column = dialogFrame(this, l10n::tr(QStringLiteral("p360_title")), m_body);
  setMinimumWidth(420);
  setMaximumWidth(640);
  m_always = new QCheckBox(l10n::tr(QStringLiteral("p360_always")), this);
  m_always->setObjectName(QStringLiteral("p360Always"));
  column->addWidget(m_always);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  m_later = dialogButton(this, l10n::tr(QStringLiteral("p360_later")), "text");
  m_studio = dialogButton(this, l10n::tr(QStringLiteral("p360_studio")), nullptr);
  m_server = dialogButton(this, l10n::tr(QStringLiteral("p360_server")), "filled");
  m_server->setDefault(true);
  for (QPushButton* b : {m_later, m_studio, m_server})
    buttons->addWidget(b);
  column->addLayout(buttons);
  // Makes one handler per button. The answer must be stored before accept(), which emits
  // finished(), whose handler reads m_answer. Closing by another way leaves the initial "later".
  const auto answer = [this](const QString& a) {
    return [this, a] {
      m_answer = a;
      accept();
    };
  };
  connect(m_later, &QPushButton::clicked, this, answer(kLater));
  connect(m_studio, &QPushButton::clicked, this, answer(kStudio));
  connect(m_server, &QPushButton::clicked, this, answer(kServer));
}

// Returns at once with the dialog open; `done` comes later, from finished() or from the
// destructor.
Photos360ChoiceDialog* Photos360ChoiceDialog::ask(QWidget* parent, int pending,
                                                  std::function<void(const QString&, bool)> done)
{
  auto* dialog = new Photos360ChoiceDialog(parent, pending);
  dialog->m_done = std::move(done);
  connect(dialog, &QDialog::finished, dialog,
          [dialog](int) { dialog->answer(dialog->m_answer, dialog->m_always->isChecked()); });
  dialog->open();
  return dialog;
}

// After a normal close the callback is already spent and this does nothing. A dialog destroyed
// while open reports "later", unticked, so whoever waits is released.
Photos360ChoiceDialog::~Photos360ChoiceDialog() { answer(kLater, false); }

void Photos360ChoiceDialog::answer(const QString& answer, bool always)
{
  // The member is emptied before the call, so a second call, even one made from inside the
  // callback, finds nothing to run.
  if (auto done = std::exchange(m_done, nullptr))
    done(answer, always);
}

// Any text other than "server" or "studio" gives the "later" button.
QPushButton* Photos360ChoiceDialog::button(const QString& answer) const
{
  return answer == kServer ? m_server : answer == kStudio ? m_studio : m_later;
}

Photos360StudioDialog::Photos360StudioDialog(QWidget* parent, const QString& scanFolder)
    : QDialog(parent ? parent->window() : nullptr)
{
  setObjectName(QStringLiteral("photos360Studio"));
  QVBoxLayout* column =
      dialogFrame(this, l10n::tr(QStringLiteral("p360_studio")), l10n::tr(QStringLiteral("p360_studio_howto")));
  setMinimumWidth(420);
  setMaximumWidth(640);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  m_reveal = dialogButton(this, l10n::tr(QStringLiteral("reveal")), "text");
  m_ok = dialogButton(this, QStringLiteral("OK"), "filled");
  m_ok->setDefault(true);
  buttons->addWidget(m_reveal);
  buttons->addWidget(m_ok);
  column->addLayout(buttons);
  // The folder is worked out when the dialog is built and kept in the handler.
  connect(m_reveal, &QPushButton::clicked, this, [folder = Photos360::inDir(scanFolder)] {
    if (Photos360Offer::openFolder)
      Photos360Offer::openFolder(folder);
  });
  connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
}

Photos360StudioDialog* Photos360StudioDialog::show(QWidget* parent, const QString& scanFolder,
                                                   std::function<void()> closed)
{
  auto* dialog = new Photos360StudioDialog(parent, scanFolder);
  dialog->m_closed = std::move(closed);
  connect(dialog, &QDialog::finished, dialog, [dialog](int) { dialog->notifyClosed(); });
  dialog->open();
  return dialog;
}

// Covers a dialog destroyed without finished(); after a normal close the callback is already
// empty.
Photos360StudioDialog::~Photos360StudioDialog() { notifyClosed(); }

void Photos360StudioDialog::notifyClosed()
{
  if (auto closed = std::exchange(m_closed, nullptr))
    closed();
}

}  // namespace quarlis::app
