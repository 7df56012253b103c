#pragma once
// Between the poller's server-side jobs and the local projects: the list of
// the account's server projects, the choice of where one finished result
// goes and what of it to fetch, the creation of a project folder for it, and
// one new project per result for several waiting results. They download
// nothing: the destinations go to CloudJobs::assign and assignMany. Dialogs
// open without a nested event loop; each routine completes through its
// future and stops quietly once its context widget is gone.
#include "app/cloud/cloud_jobs.h"

#include <QFuture>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace quarlis::app {

class AppModel;

// The application state of the window holding `context` (its child), or null.
AppModel* appModelOf(QWidget* context);

// A folder name made of `name`: trimmed, every run of \ / : * ? " < > |
// as one "_", and a name of dots only ("." or "..") with its dots as "_".
QString clean(const QString& name);
// `name` without a trailing "(Doduz)" and the blanks around it.
QString withoutDoduzSuffix(const QString& name);
// The name of a result as shown: its name, else "#<id>".
QString cloudDisplayName(const CloudExtraction& job);
// What to fetch from the two boxes: "all", "clouds" or "scan".
QString cloudFetchFilter(bool clouds, bool scan);
// Newest first; jobs without a creation date as of 1 January 2000.
std::vector<CloudExtraction> sortedByCreation(std::vector<CloudExtraction> jobs);
// The preference `cloud_download_root` when it names an existing folder.
std::optional<QString> cloudDownloadRoot();

// Qt's folder dialog over `context` titled `title`; `done` gets the folder,
// or an empty text when the dialog was cancelled (not at all when `context`
// went first).
void pickCloudFolder(QWidget* context, const QString& title, std::function<void(const QString&)> done);

QFuture<void> showCloudProjectsDialog(QWidget* context);
QFuture<void> chooseProjectForCloudResult(QWidget* context, const CloudExtraction& job, bool force = false);
// The new project's folder, or none when nothing was created.
QFuture<std::optional<QString>> createProjectFor(QWidget* context, const QString& name);
QFuture<void> choosePendingCloudResults(QWidget* context, const std::vector<CloudExtraction>& jobs);

}  // namespace quarlis::app
