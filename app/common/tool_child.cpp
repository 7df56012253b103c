/*
 * Runs a command line tool without blocking and turns its output into lines, with helpers for
 * reading those lines and copying files. Output signals feed one line reader per stream, and each
 * line is recorded in a shared list before it goes to the caller's callback. The end of the
 * process, or its failure to start, flushes both readers and reports once. All of this needs a
 * running event loop.
 */
#include "app/common/tool_child.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>

#include <memory>

namespace quarlis::app {
namespace {

// Lines are cut from the bytes, so that a character split between two reads
// is decoded whole.
struct LineReader {
  QByteArray pending;
  void feed(const QByteArray& bytes, bool atEnd, const std::function<void(const QString&)>& deliver)
  {
    // Fed "ab\ncd", it delivers "ab" and keeps "cd"; a following "e\n" then delivers "cde".
    pending += bytes;
    qsizetype from = 0;
    for (qsizetype nl = pending.indexOf('\n'); nl >= 0; nl = pending.indexOf('\n', from)) {
      line(pending.mid(from, nl - from), deliver);
      from = nl + 1;
    }
    pending.remove(0, from);
    // A last line without a newline would otherwise be lost.
    if (atEnd && !pending.isEmpty()) {
      line(pending, deliver);
      pending.clear();
    }
  }
  static void line(QByteArray bytes, const std::function<void(const QString&)>& deliver)
  {
    if (bytes.endsWith('\r'))
      bytes.chop(1);
    QStringDecoder decoder(QStringDecoder::Utf8);
    deliver(decoder.decode(bytes));
  }
};

struct Child {
  LineReader out, err;
  QStringList lines;
  bool reported = false;
};

}  // namespace

QProcess* runToolStreams(const QString& exe, const QStringList& args, const QString& workingDir,
                         const QProcessEnvironment& env, ToolStreams streams, std::function<void(const ToolEnd&)> done)
{
  auto* p = new QProcess;
  // Held by the lambdas connected to the process, so it lives as long as they do.
  auto state = std::make_shared<Child>();
  p->setProgram(exe);
  p->setArguments(args);
  p->setWorkingDirectory(workingDir);
  p->setProcessEnvironment(env);
  p->setStandardInputFile(QProcess::nullDevice());
  // Both streams append to the same list, which gives the arrival order. A stream whose callback
  // is empty is still recorded.
  auto deliverTo = [state](std::function<void(const QString&)> to) {
    return [state, to = std::move(to)](const QString& line) {
      state->lines << line;
      if (to)
        to(line);
    };
  };
  auto out = deliverTo(std::move(streams.out)), err = deliverTo(std::move(streams.err));
  QObject::connect(p, &QProcess::readyReadStandardOutput, p,
                   [p, state, out] { state->out.feed(p->readAllStandardOutput(), false, out); });
  QObject::connect(p, &QProcess::readyReadStandardError, p,
                   [p, state, err] { state->err.feed(p->readAllStandardError(), false, err); });
  auto finish = [p, state, out, err, done](int status, bool started) {
    // Guards `done` against a second call, whichever signal comes first.
    if (std::exchange(state->reported, true))
      return;
    // Takes what is still unread before `done` sees the lines. The process is deleted later, not
    // here, because this runs inside one of its own signals.
    state->out.feed(p->readAllStandardOutput(), true, out);
    state->err.feed(p->readAllStandardError(), true, err);
    p->deleteLater();
    done(ToolEnd{status, started, started ? QString() : p->errorString(), state->lines});
  };
  QObject::connect(p, &QProcess::finished, p, [finish](int code, QProcess::ExitStatus status) {
    finish(status == QProcess::NormalExit ? code : -1, true);
  });
  QObject::connect(p, &QProcess::errorOccurred, p, [p, state, finish](QProcess::ProcessError e) {
    // Other errors, a crash for instance, are left to the finished signal, which gives them status
    // -1 with `started` true.
    if (e != QProcess::FailedToStart)
      return;
    // runToolLines passes on no error text, so its callers find the reason among the lines.
    state->lines << p->errorString();
    finish(-1, false);
  });
  p->start();
  return p;
}

QProcess* runToolLines(const QString& exe, const QStringList& args, const QString& workingDir,
                       const QProcessEnvironment& env, std::function<void(const QString&)> onLine,
                       std::function<void(int status, const QStringList& lines)> done)
{
  return runToolStreams(exe, args, workingDir, env, {onLine, onLine},
                        [done = std::move(done)](const ToolEnd& end) { done(end.status, end.lines); });
}

std::optional<double> progressFraction(const QString& pattern, const QString& line)
{
  const auto m = QRegularExpression(pattern).match(line);
  if (!m.hasMatch())
    return std::nullopt;
  const double n = m.captured(2).toDouble();
  // "Processed file [3/12]" gives 3 / 12 = 0.25. A total of zero gives 0.0 instead of a division
  // by zero.
  return n > 0 ? m.captured(1).toDouble() / n : 0.0;
}

void copyFolderFiles(const QString& from, const QString& to)
{
  QDir().mkpath(to);
  for (const QFileInfo& f : QDir(from).entryInfoList(QDir::Files)) {
    const QString target = to + QLatin1Char('/') + f.fileName();
    // QFile::copy refuses to overwrite, so the old file has to go first.
    QFile::remove(target);
    QFile::copy(f.filePath(), target);
  }
}

bool isCrashNoise(const QString& line)
{
  // Anchored at the line's start after optional spaces: "  @ 0x7f" matches, while "Solver Aborted"
  // does not. Static, so the pattern is built once.
  static const QRegularExpression noise(
      QStringLiteral(R"(^\s*(@\s+0x|\*\*\*|Aborted|Stack trace|PC:|SIGABRT|terminate called))"));
  return noise.match(line).hasMatch();
}

}  // namespace quarlis::app
