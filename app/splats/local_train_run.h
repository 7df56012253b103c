#pragma once
// One local training: the tools, the photo poses refined by COLMAP from the
// dataset's SLAM poses, then Brush with retries, reported as four stages.
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QProcess;

namespace quarlis::app {

struct LocalTrainStage {
  QString label;
  double progress = 0;  // < 0 busy, 0 not started, else the done fraction
  bool done = false;
};

// The run's waits, driven by the tests.
struct TrainClock {
  virtual ~TrainClock() = default;
  virtual void after(int ms, std::function<void()> fn);
  // Calls `fn` every `ms` until the returned stop is called.
  virtual std::function<void()> every(int ms, std::function<void()> fn);
  virtual qint64 elapsedMs(qint64 startMs) const;
  virtual qint64 nowMs() const;
};

class LocalTrainRun : public std::enable_shared_from_this<LocalTrainRun> {
 public:
  static std::shared_ptr<LocalTrainRun> create(const QString& datasetDir, std::function<void()> onChange,
                                               std::shared_ptr<TrainClock> clock = {});

  // Never fails: ends with outputPly, with error, or with neither (cancelled).
  void run();
  void cancel();
  bool finished() const { return m_finished; }

  // Runs one tool to its end; `next` gets none on success or when cancelled,
  // else the failure text. Failures append a block to the log.
  void runTool(const QString& exe, const QStringList& args, std::function<void(const QString&)> onLine,
               const QString& workingDir, std::function<void(std::optional<QString> failure)> next);

  const QString datasetDir;
  std::vector<LocalTrainStage> stages;
  bool cancelled = false;
  std::optional<QString> outputPly;
  std::optional<QString> error;
  QString logPath;

  // "<parent>/<name without _colmap>_local_splat.ply".
  static QString resultPath(const QString& datasetDir);
  // "fx,fy,cx,cy" of a first PINHOLE camera line, none otherwise.
  static std::optional<QString> cameraHint(const QString& camerasFile);

 private:
  LocalTrainRun(QString dir, std::function<void()> onChange, std::shared_ptr<TrainClock> clock);
  enum Stage { tools, sfm, align, train };
  void changed();
  void fail(const QString& message);
  void toolsReady(const QString& colmap, const QString& brush);
  void refine(const QString& colmap, const QString& brush);
  void colmapStep(size_t index);
  void copyForTraining();
  void alignedForTraining(bool fitted);
  void startTraining(const QString& input);
  void attempt(int number);
  void trained();

  std::function<void()> m_onChange;
  std::shared_ptr<TrainClock> m_clock;
  QPointer<QProcess> m_process;
  QString m_colmap, m_brush, m_input;
  std::optional<QString> m_hint;
  struct Command {
    QString name;
    QStringList args;
  };
  std::vector<Command> m_commands;
  std::function<void()> m_stopTicks;
  qint64 m_trainStart = 0;
  bool m_finished = false;
};

}  // namespace quarlis::app
