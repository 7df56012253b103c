#pragma once
// A private work folder in the system's temporary folder: made by mkdtemp
// (mode 0700, a name nobody can guess or take first) and removed with what
// it holds when the object goes; errors while removing are ignored. Like
// the engine's work folders it carries its owner's mark (a lock file held for
// its life), and making one removes the folders of the same prefix that a
// program that died left behind.
#include <QString>

namespace quarlis::app {

// Makes such a folder and leaves it to the caller, who removes it (a folder
// that outlives the function making it). Empty when it could not be made.
QString makeTempFolder(const QString& prefix);

class TempFolder {
 public:
  // `prefix` starts the folder's name; six random characters follow. In
  // `root` (the system's temporary folder by default).
  explicit TempFolder(const QString& prefix);
  TempFolder(const QString& prefix, const QString& root);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // False when the folder could not be made; path() is then empty.
  bool ok() const { return !m_path.isEmpty(); }
  const QString& path() const { return m_path; }
  // Removes it now rather than when the object goes.
  void remove();
  // Leaves it on disk for the caller to remove, without the mark (no sweep
  // takes it); gives its path.
  QString release();

 private:
  QString m_path;
  int m_lock = -1;
};

}  // namespace quarlis::app
