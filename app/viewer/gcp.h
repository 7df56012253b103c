#pragma once
// Ground control points without widgets: the records, the surveyed point
// file, the scanner's own marks and the trajectory they are looked up on,
// and the fit reports (CSV here, PDF in gcp_pdf).
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace quarlis::app {

enum class GcpRole { fit, check };
// Index order is the engine's model number.
enum class GcpModel { yaw = 0, rigid = 1, similarity = 2 };

using Xyz = std::array<double, 3>;

struct Gcp {
  QString name;
  GcpRole role = GcpRole::fit;
  double targetE = 0, targetN = 0, targetZ = 0;  // all 0: not entered yet
  std::optional<Xyz> cloudPoint;
  std::optional<Xyz> residual;  // dE, dN, dZ of the last fit

  bool hasTarget() const { return targetE != 0 || targetN != 0 || targetZ != 0; }
  bool usableForFit() const { return cloudPoint && hasTarget() && role == GcpRole::fit; }
  bool usableAsCheck() const { return cloudPoint && hasTarget() && role == GcpRole::check; }
};

struct GcpParse {
  std::vector<Gcp> points;
  QStringList skipped;  // trimmed texts of the unreadable lines
};

struct TumPose {
  double t = 0, x = 0, y = 0, z = 0;
};

// "name, E, N, Z" or "E, N, Z" per line; the separator (";", ",", tab, "|"
// or white space) and a decimal comma are found from the text.
GcpParse parseGcpFile(const QString& text);
// The positive times of controlpoint.txt, in order.
std::vector<double> parseControlPointTimes(const QString& text);
// t, x, y, z of a TUM trajectory text, sorted by time.
std::vector<TumPose> parseTumTrajectory(const QString& text);
// The position at `time`, linear between poses; the end poses up to 0.5 s
// beyond the trajectory, nothing further out.
std::optional<Xyz> trajectoryPositionAt(const std::vector<TumPose>& poses, double time);
// One point "CP<i>" per mark on the trajectory, on the ground the pole's
// height below the scanner, with no target yet.
std::vector<Gcp> gcpsFromScannerMarks(const std::vector<double>& times, const std::vector<TumPose>& poses,
                                      double poleHeight);

// The scanner's marks file (controlpoint.txt in the cloud's folder or up to
// three folders above) and the trajectory beside the cloud.
struct GcpScannerFiles {
  std::optional<QString> marks, trajectory;
};
GcpScannerFiles gcpScannerFiles(const QString& cloudPath);
// Marks usable from those files; 0 when either is missing or unreadable.
int gcpScannerMarks(const QString& cloudPath);

int gcpMinimumFitPoints(GcpModel model);
QString gcpModelName(GcpModel model);  // yaw, rigid, similarity

// What both reports show of a fit.
struct GcpReport {
  int checkCount = 0;
  QString cloudName;
  std::optional<int> epsg;
  GcpModel model = GcpModel::yaw;
  std::vector<Gcp> gcps;
  double pitchDeg = 0, rmsFit = 0, rmsCheck = 0, rollDeg = 0, scale = 1, yawDeg = 0;
};

// The semicolon-separated report; `now` is the local time written.
QString gcpReportCsv(const GcpReport& report, const QDateTime& now);
// The one-page A4 report; `text` gives the interface text of a key.
QByteArray buildGcpReportPdf(const GcpReport& report, const QDateTime& now,
                             const std::function<QString(const QString&)>& text);
// A text as the standard PDF fonts can show it (Latin-1, dashes and quotes
// made plain, "?" for the rest).
QString gcpPdfSafe(const QString& text);

}  // namespace quarlis::app
