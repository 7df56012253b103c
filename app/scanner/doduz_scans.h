#pragma once
// The scans on the scanner as the scans screen sees them, and the pieces of
// their download that stand alone: names checked before they reach a path
// or the scanner's shell, and the progress reading.
#include <QString>
#include <QVariantMap>

#include <utility>

namespace quarlis::app {

// One scan folder under /home/sdcard/data; 0 for a size or time unknown.
struct ScanEntry {
  QString name;
  qint64 bytes = 0;
  qint64 mtime = 0;
  QVariantMap toMap() const;
};

// A download's end. `attached` false: the scanner was never reached and
// nothing was made locally (toMap() then holds `ok` alone).
struct ScanDownload {
  bool attached = false;
  bool ok = false;
  qint64 seconds = 0;
  QString dest;
  QVariantMap toMap() const;
};

// Whether a name read from the scanner can stand as one folder or file
// name here: not empty, not "." or "..", no "/" and no control character.
bool isPlainSegment(const QString& name);

// `text` as one word of a POSIX shell line, whatever it holds.
QString shellWord(const QString& text);

// The listing probe's output: "name|bytes|mtime" lines, newest first.
QList<ScanEntry> parseScanListing(const QString& out);

// The download's progress: percent of the expected total and a rate in
// MiB/s, the first reading with data taken as it is, later ones averaged
// half and half with the rate so far.
class ScanProgress {
 public:
  explicit ScanProgress(qint64 totalBytes) : m_total(totalBytes) {}
  // The local folder holds `size` bytes `ms` milliseconds after the start.
  std::pair<int, double> step(qint64 size, qint64 ms);
  double rate() const { return m_rate < 0 ? 0 : m_rate; }

 private:
  qint64 m_total;
  qint64 m_lastBytes = 0, m_lastMs = 0;
  double m_rate = 0;
};

}  // namespace quarlis::app
