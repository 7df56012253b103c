#pragma once
// A private temporary folder for the splat dataset run and the motion search.
#include <QString>

namespace quarlis::app {

// Made by mkdtemp (mode 0700, an unguessable name) in the system temporary
// folder under `prefix` and six random characters; removed with its content
// when the object goes.
class TempFolder {
 public:
  explicit TempFolder(const QString& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  bool ok() const { return !m_path.isEmpty(); }
  const QString& path() const { return m_path; }

 private:
  QString m_path;
};

}  // namespace quarlis::app
