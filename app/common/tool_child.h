#pragma once
// A downloaded tool run as a child process whose standard output and error
// arrive as lines on the event loop, for local training and its poses.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QProcess;

namespace quarlis::app {

// Starts `exe` with `args` in `workingDir`. Each line of either stream goes
// to `onLine` as it comes; `done` gets the exit status (-1 when the child
// did not start or was killed) and every line, in arrival order. The
// returned process deletes itself after `done`.
QProcess* runToolLines(const QString& exe, const QStringList& args, const QString& workingDir,
                       const QProcessEnvironment& env, std::function<void(const QString&)> onLine,
                       std::function<void(int status, const QStringList& lines)> done);

// The same with each stream's lines apart; `done` also says whether the
// child started at all, and why not.
struct ToolStreams {
  std::function<void(const QString&)> out, err;
};
struct ToolEnd {
  int status = -1;
  bool started = false;
  QString error;      // why it did not start
  QStringList lines;  // both streams, in arrival order
};
QProcess* runToolStreams(const QString& exe, const QStringList& args, const QString& workingDir,
                         const QProcessEnvironment& env, ToolStreams streams, std::function<void(const ToolEnd&)> done);

// COLMAP's progress lines of feature extraction and matching.
inline constexpr char kProcessedFileLine[] = R"(Processed file \[(\d+)/(\d+)\])";
inline constexpr char kMatchingImageLine[] = R"(Matching image \[(\d+)/(\d+)\])";

// i / n of a progress line that `pattern` (two captures, i and n) finds.
std::optional<double> progressFraction(const QString& pattern, const QString& line);

// Copies the files of `from` (not its folders) into `to`, created when
// missing, over files of the same names.
void copyFolderFiles(const QString& from, const QString& to);

// Lines that a crash adds to a tool's output (stack frames, abort notices).
bool isCrashNoise(const QString& line);

}  // namespace quarlis::app
