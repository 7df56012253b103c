#pragma once
// How long each extraction took, per cloud file: recorded in the hidden
// file .durees_extraction.json of the cloud's folder, read back through a
// cache keyed by that file's modification time, formatted for display.
// Main event loop only.
#include <QJsonObject>
#include <QString>

#include <chrono>

namespace quarlis::app {

class DureesExtraction {
 public:
  // Records the run's duration (whole seconds) for the cloud file `path`.
  // A write failure is ignored.
  static void enregistrer(const QString& path, std::chrono::milliseconds duration, bool coloured);
  // "⏱ 2 min 05 s" (and " with color"), or empty when nothing is recorded.
  static QString texte(const QString& path);
  // 45 s, 2 min 05 s, 1 h 02 min.
  static QString formater(std::chrono::milliseconds duration);
  // The folder's parsed durations file; empty when absent or unreadable.
  static QJsonObject index(const QString& folder);
  static QString dossier(const QString& path);

  static constexpr const char* fileName = ".durees_extraction.json";
};

}  // namespace quarlis::app
