#pragma once
// GNSS post-processing of a scan's raw receiver log against a reference base
// with RTKLIB's command-line tools, into EXPORT_quarlis/ppk_fixes.csv which
// the engine's georeferencing prefers to the real-time fixes.
#include <QString>
#include <QStringList>

#include <optional>

namespace quarlis::app {

struct PpkResult {
  bool ok = false;
  QString message;   // "<fixed> fixed cm, <float> float"
  QString errorKey;  // ppk_no_tools, ppk_rover_failed:<exit code>, ...
};

struct PosStats {
  int epochs = 0, fixed = 0, floating = 0, dgps = 0, single = 0;
  bool operator==(const PosStats&) const = default;
};

// Runs on the extraction worker's thread; never throws. The tools folder is
// looked up with ppkToolsDir().
PpkResult runPpk(const QString& bagPath, const std::optional<QString>& baseFile,
                 const std::optional<QString>& baseLlh);
// The same with a given tools folder (none: no tools).
PpkResult runPpkWith(const std::optional<QString>& toolsDir, const QString& bagPath,
                     const std::optional<QString>& baseFile, const std::optional<QString>& baseLlh);

// The first folder holding both convbin and rnx2rtkp: beside the program
// (ppk/bin, tools/ppk/bin, ../Resources/ppk/bin), then, in development
// builds only, tools/ppk/bin in the current folder and up to three parents.
std::optional<QString> ppkToolsDir();
// ppk.conf in the tools folder's parent, else in the tools folder.
std::optional<QString> ppkConfFile(const QString& toolsDir);

// Turns rnx2rtkp's solution into the fixes file; returns its counters.
PosStats posToFixes(const QString& posPath, const QString& csvPath);
// Three numbers separated by commas, semicolons or blanks, as typed; else none.
std::optional<QStringList> parseLlh(const std::optional<QString>& text);

// The key of the text shown for a failure: ppk_rover_failed:3 -> ppk_err_rover_failed.
QString ppkErrorTextKey(const QString& errorKey);

}  // namespace quarlis::app
