#pragma once
// Handing the shown cloud, with its edits, to CloudCompare: a PLY written in
// a folder private to this user and opened in a new instance of the program.
#include <QString>

#include <functional>
#include <optional>

namespace quarlis::app {

class ViewerScreen;

class CloudCompare {
 public:
  // Whether the program is on PATH; looked up once per process.
  static bool available();
  static std::optional<QString> program();
  // Starts a new detached `CloudCompare <path>`; none on success, else why.
  static std::optional<QString> openFile(const QString& path);
  // "Scan 2024 é.ply" -> "Scan_2024__.ply"; "nuage" when nothing is left.
  static QString safeName(const QString& displayName);
  // This process's private folder for the hand-off files (mode 0700), made
  // at first use and removed when the program ends; empty when it cannot be made.
  static QString privateFolder();
  // Tests look the program up again (PATH changed).
  static void forgetDetection();
  // Starts the detached program; tests replace it.
  static std::function<bool(const QString& program, const QStringList& args, QString* error)> start;
};

// The viewer's CloudCompare button.
void openInCloudCompare(ViewerScreen* screen);

}  // namespace quarlis::app
