#pragma once
// The body of one extraction, run in a background worker with its own
// engine binding: engine options, the extraction, the chosen cloud formats
// and each output's side files, then the run's statistics as messages.
#include <QString>
#include <QVariantMap>

#include <optional>
#include <vector>

namespace quarlis::app {

struct Extracted {
  int64_t points = 0;             // posed images for a COLMAP dataset
  std::optional<QString> error;   // a text, or "i18n:" and a key
  std::optional<QString> geo;     // georeferencing summary or dataset summary
  std::optional<std::vector<double>> mapSample;  // latitude, longitude, height triples
  std::optional<QString> info;    // colour, clock and trajectory lines
  std::optional<QString> tourFolder;
};

Extracted isoExtract(const QVariantMap& options);

// The error of a failed bag extraction: the reason the engine's notices give
// ("bag_no_sweep", "bag_unreadable"), else the plain SLAM failure; "i18n:"
// and a key.
QString slamFailure(const QString& notice);

// Real numbers as the notes write them: the shortest exact decimal form, an
// integral value keeping ".0", not-a-number as "NaN"; never the locale's.
QString shortestReal(double v);

// The unit label of projected offsets: "US ft" for the US survey foot only.
QString unitLabel(double metresPerUnit);

}  // namespace quarlis::app
