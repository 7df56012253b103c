/*
 * Keeps the project list in memory in step with the preference `projects`. Start-up calls load to
 * fill the list; after that upsert, touch and remove edit it and hand over to sortAndSave, which
 * restores the order, writes the whole list back and emits changed. Since a save replaces the
 * stored list, an edit before load would drop the projects not yet read.
 */
#include "app/core/projects.h"

#include "app/core/prefs.h"
#include "app/core/startup_steps.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace quarlis::app {

ProjectStore& ProjectStore::instance()
{
  static ProjectStore* store = new ProjectStore;
  return *store;
}

void ProjectStore::load()
{
  m_projects.clear();
  for (const QString& text : Prefs::value(QStringLiteral("projects")).toStringList()) {
    // Each entry is parsed on its own, so a damaged one is skipped and the rest still load.
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject())
      continue;
    const QJsonObject o = doc.object();
    if (!o.value("name").isString() || !o.value("path").isString() || !o.value("lastOpened").isString())
      continue;
    const QDateTime when = QDateTime::fromString(o.value("lastOpened").toString(), Qt::ISODateWithMs);
    if (!when.isValid())
      continue;
    m_projects.push_back({o.value("name").toString(), o.value("path").toString(), when});
  }
  std::stable_sort(m_projects.begin(), m_projects.end(),
                   [](const Project& a, const Project& b) { return a.lastOpened > b.lastOpened; });
  emit changed();
}

std::optional<Project> ProjectStore::byPath(const QString& path) const
{
  for (const Project& p : m_projects)
    if (p.path == path)
      return p;
  return std::nullopt;
}

void ProjectStore::upsert(const QString& name, const QString& path, const QDateTime& when)
{
  auto it = std::find_if(m_projects.begin(), m_projects.end(), [&](const Project& p) { return p.path == path; });
  if (it != m_projects.end())
    it->lastOpened = when;
  else
    m_projects.push_back({name, path, when});
  sortAndSave();
}

void ProjectStore::touch(const QString& path, const QDateTime& when)
{
  auto it = std::find_if(m_projects.begin(), m_projects.end(), [&](const Project& p) { return p.path == path; });
  // An unknown path is left alone: nothing is saved and changed is not emitted.
  if (it == m_projects.end())
    return;
  it->lastOpened = when;
  sortAndSave();
}

void ProjectStore::remove(const QString& path)
{
  // Saves and emits changed even when no project had this path.
  std::erase_if(m_projects, [&](const Project& p) { return p.path == path; });
  sortAndSave();
}

void ProjectStore::sortAndSave()
{
  std::stable_sort(m_projects.begin(), m_projects.end(),
                   [](const Project& a, const Project& b) { return a.lastOpened > b.lastOpened; });
  QStringList list;
  for (const Project& p : m_projects) {
    // Must stay the format that load parses; the milliseconds keep the order of projects opened
    // within the same second.
    QJsonObject o{{"name", p.name}, {"path", p.path}, {"lastOpened", p.lastOpened.toString(Qt::ISODateWithMs)}};
    list << QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
  }
  Prefs::setValue(QStringLiteral("projects"), list);
  emit changed();
}

namespace {
// The project list is read before the first screen.
const bool projectListRegistered = [] {
  // Runs during static initialisation, so it registers the load and does not read the preferences
  // yet.
  addStartupStep(StartupStep::awaited, [] { ProjectStore::instance().load(); });
  return true;
}();
}  // namespace

}  // namespace quarlis::app
