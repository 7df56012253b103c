/*
 * Runs the home screen's start-up work. The constructor hooks into the cloud jobs and fills a list
 * of actions, and an event filter on the screen runs that list once, in order, after the first
 * frame: waiting cloud result, automation switches, then the consent, update and notice chain, and
 * last the link prompt. The chain passes from step to step through callbacks and ends with
 * sequenceDone(). Messages from any of these steps go through one queue, which shows the next only
 * when the widget before it has been destroyed.
 */
#include "app/home/home_startup.h"

#include "app/cloud/cloud_account_dialogs.h"
#include "app/cloud/cloud_jobs.h"
#include "app/cloud/cloud_project_dialogs.h"
#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "app/core/consent_manager.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"
#include "app/core/prefs.h"
#include "app/core/projects.h"
#include "app/core/update_checker.h"
#include "app/models/app_model.h"
#include "app/plan/maquette.h"
#include "app/scanner/doduz_link_prompt.h"
#include "app/splats/splat3d_screen.h"
#include "app/tours/raccords.h"
#include "app/tours/visite360.h"
#include "app/widgets/about_dialog.h"
#include "app/widgets/messages.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QUrlQuery>
#include <QWidget>

#include <cstdio>

namespace quarlis::app {
namespace {

using l10n::tr;
using l10n::trf;

// An unset variable and an empty one both give an empty string, so callers can test isEmpty()
// alone.
QString env(const char* name) { return qEnvironmentVariable(name); }

// Flushes after each line so that a script following stderr sees the step at once, even if the
// program stops right after.
void trace(const QString& line)
{
  std::fprintf(stderr, "%s\n", line.toUtf8().constData());
  std::fflush(stderr);
}

void revealFolder(const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

// A finished extraction with a scan, for the destination demonstrations.
CloudExtraction demoExtraction()
{
  CloudExtraction job;
  job.hasScan = true;
  job.scanMb = 812;
  job.id = 1234;
  job.name = QStringLiteral("Maison (Doduz)");
  job.status = QStringLiteral("done");
  job.progress = 1;
  job.hasResult = true;
  job.resultMb = 245;
  job.createdAt = QDateTime::currentDateTimeUtc();
  return job;
}

}  // namespace

HomeStartup* HomeStartup::attach(QWidget* screen, AppModel* model) { return new HomeStartup(screen, model); }

// The screen is the QObject parent and deletes this object, so a plain pointer to it is enough.
// The model has its own lifetime and may be null, hence the QPointer and the tests before each
// use.
HomeStartup::HomeStartup(QWidget* screen, AppModel* model) : QObject(screen), m_screen(screen), m_model(model)
{
  DidazEvidi::refreshUnlocked();  // not awaited: the session shows when the store answers
  CloudJobs& jobs = CloudJobs::instance();
  connect(&jobs, &CloudJobs::eventChanged, this, &HomeStartup::onCloudExtraction);
  // The two handlers below are static members of CloudJobs and can outlive this screen. The
  // guarded pointer turns them into no-ops once the screen is gone, and a hidden screen opens no
  // dialog either.
  QPointer<HomeStartup> self(this);
  CloudJobs::onPickDestination = [self](const CloudExtraction& extraction) {
    if (self && self->m_screen->isVisible())
      chooseProjectForCloudResult(self->m_screen, extraction);
  };
  CloudJobs::onPickDestinations = [self](const std::vector<CloudExtraction>& list) {
    if (self && self->m_screen->isVisible())
      choosePendingCloudResults(self->m_screen, list);
  };
  // An event may already be waiting, or may arrive before the first frame, when
  // onCloudExtraction() ignores it. This call picks it up once the frame has been shown.
  m_afterFrame.push_back([this] { onCloudExtraction(); });

  // Bound preferences are required in both cases: the environment switch replaces the stored flag,
  // not this condition.
  if (ConsentManager::preferencesBound() &&
      (Prefs::value(QStringLiteral("splatUnlocked"), false).toBool() || env("QUARLIS_SPLAT") == QLatin1String("1"))) {
    m_splat = true;
    emit splatChanged(true);
  }
  // Called before the next two pushes so that the automation actions run ahead of the consent
  // question and the link prompt.
  queueAutomation();
  m_afterFrame.push_back([this] { runStartupSequence(); });
  m_afterFrame.push_back([this] { DoduzLinkPrompt::start(m_screen); });
  screen->installEventFilter(this);
  // A screen that is already visible may get no further Show event, so the first-frame work is
  // posted here as well.
  if (screen->isVisible())
    QTimer::singleShot(0, this, &HomeStartup::afterFirstFrame);
}

// The filter sees the event before the screen handles it, so the work is posted to run after the
// event is done. Show and Paint may each post a call; m_framed lets only the first take effect.
// Returning false lets the screen still receive its events.
bool HomeStartup::eventFilter(QObject* watched, QEvent* event)
{
  if (watched == m_screen && !m_framed && (event->type() == QEvent::Paint || event->type() == QEvent::Show))
    QTimer::singleShot(0, this, &HomeStartup::afterFirstFrame);
  return false;
}

void HomeStartup::afterFirstFrame()
{
  if (m_framed)
    return;
  m_framed = true;
  // The list is moved out first, so an action that touches m_afterFrame cannot upset the loop.
  // Whatever is pushed from here on would not run, since m_framed is already set.
  for (auto& action : std::exchange(m_afterFrame, {}))
    action();
}

// With nothing on screen, `show` runs before this returns; otherwise it runs much later. It must
// therefore capture its data by value.
void HomeStartup::queueMessage(std::function<QWidget*()> show)
{
  m_messages.push_back(std::move(show));
  if (!m_shown)
    showNextMessage();
}

// A `show` that returns null counts as done, and the loop goes on to the next message. Each
// message leaves the queue before it is called, so a nested call cannot show it twice.
void HomeStartup::showNextMessage()
{
  while (!m_shown && !m_messages.empty()) {
    auto show = std::move(m_messages.front());
    m_messages.pop_front();
    m_shown = show();
    // The next message waits for destruction, not for hiding: a widget that is closed but kept
    // alive would hold up the queue. The zero timer lets the destructor finish before another
    // widget is built.
    if (m_shown)
      connect(m_shown, &QObject::destroyed, this, [this] { QTimer::singleShot(0, this, &HomeStartup::showNextMessage); });
  }
}

void HomeStartup::onCloudExtraction()
{
  CloudJobs& jobs = CloudJobs::instance();
  if (!m_framed || !jobs.event())
    return;
  const CloudExtractionEvent event = *jobs.event();
  // The event is copied above, then consumed on the next turn of the event loop, outside the
  // signal that led here. The timer belongs to the jobs object, so the event is consumed even if
  // this screen goes first.
  QTimer::singleShot(0, &jobs, [&jobs] { jobs.consumeEvent(); });
  // An unnamed job is called by its number: id 1234 gives "#1234".
  const QString name = event.job.name.isEmpty() ? '#' + QString::number(event.job.id) : event.job.name;
  QPointer<AppModel> model = m_model;
  // The order of the tests matters: failure comes first, then a missing destination, then a
  // project to open, then a plain result folder. A job with both a project and a result path
  // therefore offers the project.
  queueMessage([this, event, name, model]() -> QWidget* {
    if (event.failed)
      return SnackBar::show(m_screen, l10n::trf(QStringLiteral("cloudjob_failed"), name, event.job.errorMsg.value_or(QString())), 10000);
    if (event.needsFolder) {
      SnackBar* bar = SnackBar::show(m_screen, l10n::trf(QStringLiteral("cloudjob_needs_folder"), name), 20000);
      const CloudExtraction job = event.job;
      bar->addAction(l10n::tr(QStringLiteral("cloudjob_choose")), [this, job] { chooseProjectForCloudResult(m_screen, job); });
      return bar;
    }
    const QString text = l10n::trf(QStringLiteral("cloudjob_ready"), name);
    if (event.projectRoot) {
      SnackBar* bar = SnackBar::show(m_screen, text, 12000);
      // The click may come long after the message was built, so the folder is copied and the model
      // is tested again at that moment.
      bar->addAction(l10n::tr(QStringLiteral("cloudjob_open_project")), [model, folder = *event.projectRoot] {
        if (model)
          model->accept(folder);
      });
      return bar;
    }
    if (event.resultPath) {
      SnackBar* bar = SnackBar::show(m_screen, text, 12000);
      bar->addAction(l10n::tr(QStringLiteral("cloudjob_open")), [folder = *event.resultPath] { revealFolder(folder); });
      return bar;
    }
    return SnackBar::show(m_screen, text, 12000);
  });
}

void HomeStartup::runStartupSequence()
{
  auto afterConsent = [this] {
    checkUpdate([this] {
      noticeStations();
      emit sequenceDone();
    });
  };
  if (ConsentManager::instance().asked()) {
    InstallTracker::pingIfNeeded(afterConsent);
    return;
  }
  // The dialog's answer pings by itself; the check waits for the answer only.
  showConsentDialog(m_screen);
  // checkUpdate() reads granted() straight away, so the answer must be recorded by the time the
  // dialog call returns. A refusal skips the update check but still leads to the stations notice
  // and sequenceDone().
  afterConsent();
}

// Calls `next` at once without consent, otherwise after the first state change that is no longer
// "checking", whether or not an update was found.
void HomeStartup::checkUpdate(std::function<void()> next)
{
  if (!ConsentManager::instance().granted()) {
    next();
    return;
  }
  UpdateChecker& checker = UpdateChecker::instance();
  // The slot has to disconnect itself, but its handle exists only after connect() returns. The
  // shared holder is captured empty and filled by the assignment.
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = connect(&checker, &UpdateChecker::changed, this, [this, connection, next, &checker] {
    if (checker.state() == UpdateState::checking)
      return;
    // Without this, a later check would run `next` again and queue a second banner.
    disconnect(*connection);
    if (checker.state() == UpdateState::available) {
      // The banner text is HTML, so the version and the notes are escaped: a "<" in them shows as
      // a character instead of starting a tag.
      QString text = QStringLiteral("<b>%1 — %2</b>")
                         .arg(l10n::tr(QStringLiteral("update_available")).toHtmlEscaped(), checker.latest().toHtmlEscaped());
      const QString notes = checker.notes().value_or(QString());
      if (!notes.isEmpty())
        text += QStringLiteral("<br><small>%1</small>").arg(notes.toHtmlEscaped());
      queueMessage([this, text, &checker]() -> QWidget* {
        return Banner::show(m_screen, text,
                            {{l10n::tr(QStringLiteral("download_update")),
                              [&checker] {
                                if (acceptableServiceUrl(checker.urlMacos11()))
                                  QDesktopServices::openUrl(checker.urlMacos11());
                              }},
                             {l10n::tr(QStringLiteral("changelog")), [] { openChangelogPage(); }, true},
                             {l10n::tr(QStringLiteral("later")), {}}});
      });
    }
    // Does not wait for the banner to be closed. A stations notice raised by `next` simply queues
    // behind it.
    next();
  });
  // Comes after connect() so that a state change raised during the call is not missed.
  checker.check();
}

void HomeStartup::noticeStations()
{
  if (!ConsentManager::preferencesBound())
    return;
  // Without a device address the notice is skipped but not marked as seen, so it can still appear
  // at a later start once an address is stored.
  if (Prefs::value(QStringLiteral("notice_stations_0921"), false).toBool() ||
      Prefs::value(QStringLiteral("doduz_ip")).toString().trimmed().isEmpty())
    return;
  // Saved before the banner is queued: the notice is raised at most once, even if the program ends
  // before its turn comes.
  Prefs::setValue(QStringLiteral("notice_stations_0921"), true);
  Prefs::sync();
  QString body = l10n::tr(QStringLiteral("st_notice_body")).toHtmlEscaped();
  // Must follow the escaping, which would otherwise turn the inserted tags into visible text.
  body.replace('\n', QStringLiteral("<br>"));
  const QString text = QStringLiteral("<b>%1</b><br>%2").arg(l10n::tr(QStringLiteral("st_notice_title")).toHtmlEscaped(), body);
  queueMessage([this, text]() -> QWidget* {
    return Banner::show(m_screen, text,
                        {{l10n::tr(QStringLiteral("st_notice_tuto")),
                          [] { openServicePage(QStringLiteral("/tutoriel-stations.php"), langQuery()); }},
                         {l10n::tr(QStringLiteral("st_notice_ok")), {}}});
  });
}

// Adds demo entries only to an empty store, so existing projects are left alone and a second run
// adds nothing. The folders are created on disk too, under the user's data location.
void HomeStartup::seedProjects()
{
  ProjectStore& store = ProjectStore::instance();
  if (!store.projects().empty())
    return;
  const QString root = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Quarlis/demo");
  const QDateTime now = QDateTime::currentDateTime();
  const struct {
    const char* name;
    QDateTime when;
  } demos[] = {{"Demo house", now.addSecs(-5 * 3600)}, {"Demo warehouse", now.addDays(-2)}};
  for (const auto& demo : demos) {
    const QString path = root + '/' + QString::fromLatin1(demo.name);
    QDir().mkpath(path);
    store.upsert(QString::fromLatin1(demo.name), path, demo.when);
  }
}

// Seeding happens at once, before the first frame; the other switches only add actions for after
// it. They are independent, so several can be set for one run.
void HomeStartup::queueAutomation()
{
  if (env("QUARLIS_SEEDPROJECT") == QLatin1String("1"))
    seedProjects();
  if (const QString path = env("QUARLIS_AUTOVIEW"); !path.isEmpty())
    m_afterFrame.push_back([this, path] {
      // Accepts both kinds of slash: "C:\tours\hall" and "/tours/hall" both give "hall". A
      // trailing slash gives an empty name.
      const QString name = path.split(QRegularExpression(QStringLiteral("[/\\\\]"))).last();
      trace(QStringLiteral("[auto] view ") + name);
      emit viewRequested(path, name);
    });
  if (env("QUARLIS_AUTOCORVIDA") == QLatin1String("1"))
    m_afterFrame.push_back([this] {
      trace(QStringLiteral("[auto] corvida"));
      // The timer is dropped if this object goes, but the model can vanish on its own during the
      // wait, so it is tested when the timer fires.
      QTimer::singleShot(3000, this, [this] {
        if (!m_model)
          return;
        m_model->setExportKind(ExportKind::gsplat);
        m_model->gsplatSource = QStringLiteral("insta360");
        m_model->gsplatSourcePicked = true;
        m_model->gsplatEngine = QStringLiteral("corvida");
        m_model->applyGsplat();
        m_model->notify();
      });
    });
  if (env("QUARLIS_AUTORACCORDS") == QLatin1String("1"))
    m_afterFrame.push_back([this] {
      trace(QStringLiteral("[auto] raccords"));
      QTimer::singleShot(3000, this, [this] {
        if (m_model && m_screen->isVisible())
          ameliorerRaccords(m_screen, *m_model, true);
      });
    });
  if (const QString path = env("QUARLIS_AUTOSPLAT"); !path.isEmpty())
    m_afterFrame.push_back([this, path] {
      trace(QStringLiteral("[auto] splat ") + path);
      if (!Splat3dView::isSplatPly(path))
        queueMessage([this] { return SnackBar::show(m_screen, l10n::tr(QStringLiteral("splat3d_not_a_splat"))); });
      else
        Splat3dView::open(m_screen, path);
    });
  const QString tool = env("QUARLIS_AUTOTOOL");
  if (tool == QLatin1String("maquette")) {
    m_afterFrame.push_back([this] {
      trace(QStringLiteral("[auto] maquette"));
      autoMaquette(0);
    });
  } else if (tool == QLatin1String("cloudchoosedemo") || tool == QLatin1String("cloudnewprojectdemo") ||
             tool == QLatin1String("accountdemo") || tool == QLatin1String("cloudprojectsdemo")) {
    m_afterFrame.push_back([this, tool] {
      trace(QStringLiteral("[auto] ") + tool);
      // Only the four names tested above get here, so the final else stands for
      // "cloudprojectsdemo".
      QTimer::singleShot(2000, this, [this, tool] {
        if (tool == QLatin1String("cloudchoosedemo"))
          chooseProjectForCloudResult(m_screen, demoExtraction());
        else if (tool == QLatin1String("accountdemo"))
          showCloudAccountDialog(m_screen);
        else if (tool == QLatin1String("cloudnewprojectdemo"))
          createProjectFor(m_screen, demoExtraction().name);
        else
          showCloudProjectsDialog(m_screen);
      });
    });
  }
  // Splits at the first bar: "house|/tmp/out" looks for "house" and downloads to "/tmp/out". Later
  // bars stay in the folder, and a value without a bar starts nothing.
  if (const QString test = env("QUARLIS_CLOUD_DL_TEST"); test.contains('|')) {
    const qsizetype bar = test.indexOf('|');
    m_afterFrame.push_back([this, name = test.left(bar), folder = test.mid(bar + 1)] { downloadTest(name, folder); });
  }
}

void HomeStartup::autoMaquette(int checks)
{
  if (!m_screen->isVisible())
    return;
  const std::optional<QString> folder = m_model ? m_model->folder : std::nullopt;
  // At least ten one-second waits pass before the model can count as ready, even if it is idle
  // from the start.
  const bool ready = checks >= 10 && m_model && !m_model->busy() && folder && Visite360::dossier(*folder);
  // `checks` starts at 0, so the last wait leads to check 1799, about 30 minutes in. That check
  // goes on whatever the state, with an empty project path if there is no folder. Hiding the
  // screen ends the wait earlier.
  if (!ready && checks + 1 < kAutoMaquetteChecks) {
    QTimer::singleShot(1000, this, [this, checks] { autoMaquette(checks + 1); });
    return;
  }
  const QString project = folder.value_or(QString());
  const QString name = m_model && m_model->inputName ? *m_model->inputName : QStringLiteral("visite");
  QPointer<HomeStartup> self(this);
  // onFailed() turns a failure into a normal result, so the last step, the web export, is reached
  // whether or not the opening succeeded.
  Maquette::ouvrir(project)
      .then(this, [] { trace(QStringLiteral("[banc] maquette ouverte")); })
      .onFailed(this, [](const std::exception& e) { trace(QStringLiteral("[banc] maquette : ") + QString::fromUtf8(e.what())); })
      .then(this, [self, project, name] {
        const QString target = env("QUARLIS_AUTOWEBEXPORT");
        if (!self || target.isEmpty())
          return;
        Maquette::exporterWeb(project, target, name.isEmpty() ? QStringLiteral("visite") : name)
            .then(self, [](const QString& archive) { trace(QStringLiteral("[banc] export web : ") + archive); })
            .onFailed(self, [](const std::exception& e) {
              trace(QStringLiteral("[banc] export web : ") + QString::fromUtf8(e.what()));
            });
      });
}

// Reports on stdout, apart from the traces on stderr, and ends the program with a code: 0 when the
// folder holds files, 1 when it holds none, 2 when no job matches.
void HomeStartup::downloadTest(const QString& name, const QString& folder)
{
  trace(QStringLiteral("[auto] cloud download test"));
  CloudJobs& jobs = CloudJobs::instance();
  QPointer<HomeStartup> self(this);
  cloud::after(jobs.refresh(), [self, &jobs, name, folder] {
    if (!self)
      return;
    auto out = [](const QString& line) {
      std::fprintf(stdout, "%s\n", line.toUtf8().constData());
      std::fflush(stdout);
    };
    std::optional<CloudExtraction> found;
    QStringList all;
    for (const CloudExtraction& e : jobs.jobs()) {
      // Lists each job for the not-found message, for example "Maison[done,résultat]".
      all << e.name + '[' + e.status + (e.hasResult ? QStringLiteral(",résultat") : QString()) + ']';
      // The first job with a result wins. The match is a case-sensitive part of the name, so an
      // empty name takes the first job that has a result.
      if (!found && e.hasResult && e.name.contains(name))
        found = e;
    }
    if (!found) {
      out(QStringLiteral("DLTEST: projet cloud introuvable « ") + name + QStringLiteral(" » parmi : ") +
          all.join(QStringLiteral(" ; ")));
      QCoreApplication::exit(2);
      return;
    }
    out(QStringLiteral("DLTEST: assign #") + QString::number(found->id) + QStringLiteral(" → ") + folder);
    // Connected before assign() so that early progress is printed too. Progress is a fraction:
    // 0.42 prints as 42 %.
    connect(&jobs, &CloudJobs::downloadingChanged, self, [out, &jobs] {
      if (jobs.downloading())
        out(QStringLiteral("DLTEST: progression ") + QString::number(qRound(jobs.downloading()->progress * 100)) +
            QStringLiteral(" %"));
    });
    cloud::after(jobs.assign(*found, folder, true), [out, folder] {
      int count = 0;
      // Looks into subfolders and includes hidden files, so the count covers whatever the folder
      // holds when the assignment ends.
      QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
      while (it.hasNext()) {
        const QString path = it.next();
        out(QStringLiteral("DLTEST: ") + path + QStringLiteral(" (") + QString::number(QFileInfo(path).size()) +
            QStringLiteral(" o)"));
        ++count;
      }
      out(QStringLiteral("DLTEST: ") + QString::number(count) + QStringLiteral(" fichier(s)"));
      QCoreApplication::exit(count > 0 ? 0 : 1);
    });
  });
}

}  // namespace quarlis::app
