#pragma once
// The list of a project's clouds or documents on the home screen: the 40
// newest, one dense row each with its type, size, date and actions. Rows are
// built again only when what they show changed, so that a refresh during a
// run costs little.
#include <QStackedWidget>
#include <QString>

#include <functional>
#include <vector>

class QFrame;
class QLabel;
class QVBoxLayout;

namespace quarlis::app {

class AppModel;
struct CloudFile;

inline constexpr int fileListRows = 40;

// The type word of a file name: the text after its last ".", upper case,
// or "?" without one.
QString extensionWord(const QString& name);
// The icon of a document by its type word.
QString documentIconName(const QString& word);

struct FileListActions {
  std::function<void(const QString& path)> map, open, reveal, remove;
  std::function<bool(const QString& path)> isSplat;  // cached splat check
  std::function<QString(const QString& path)> duration;
};

class FileList : public QStackedWidget {
  Q_OBJECT
 public:
  FileList(bool isClouds, FileListActions actions, QWidget* parent = nullptr);
  void setFiles(const std::vector<CloudFile>& files, const AppModel& model);
  int rowCount() const;

 private:
  QFrame* fileRow(const CloudFile& f, const AppModel& model);

  bool m_isClouds;
  FileListActions m_actions;
  QLabel* m_empty;
  QVBoxLayout* m_rows;
  QString m_signature;
};

}  // namespace quarlis::app
