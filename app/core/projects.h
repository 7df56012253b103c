#pragma once
// The projects the user has opened and named, most recently opened first,
// kept in the preference `projects` (one JSON text per project).
#include <QDateTime>
#include <QObject>
#include <QString>

#include <optional>
#include <vector>

namespace quarlis::app {

struct Project {
  QString name;
  QString path;  // the key: no two projects share a path
  QDateTime lastOpened;
};

class ProjectStore : public QObject {
  Q_OBJECT
 public:
  static ProjectStore& instance();

  const std::vector<Project>& projects() const { return m_projects; }
  // Reads the preference; unreadable entries are dropped.
  void load();
  std::optional<Project> byPath(const QString& path) const;
  // A known path only moves to its new date (its name stays).
  void upsert(const QString& name, const QString& path, const QDateTime& when);
  void touch(const QString& path, const QDateTime& when);
  void remove(const QString& path);

 signals:
  void changed();

 private:
  ProjectStore() = default;
  void sortAndSave();
  std::vector<Project> m_projects;
};

}  // namespace quarlis::app
