// plan_export: one plan export offscreen, from the command line.
//   plan_export --plan FILE --kind svg|dxf|pdf|dwg|ortho|3d --out DIR [--cloud FILE]
//               [--cloud-name NAME] [--level N] [--imperial] [--lang CODE] [--dialog] [--timeout SECONDS]
//               [--paper A4|A3|Letter|Tabloid] [--no-fills] [--background]
//   plan_export --plan FILE --kind section --section X1,Y1,X2,Y2 [--thickness TEXT] [--this-level] ...
// (a section along the line between two plan points, as the section tool cuts it).
// Prints the path of every file an export notice named; the snack bars and
// dialogs go to standard error. Exit status 0 when a file was exported and
// no export was left running, 1 otherwise, 2 for a wrong command line.
#include "testing/plan_export_driver.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  using quarlis::testing::PlanExportRequest;
  PlanExportRequest request;
  const QStringList a = QCoreApplication::arguments();
  const auto usage = [] {
    std::fputs("usage: plan_export --plan FILE --kind svg|dxf|pdf|dwg|ortho|3d|section --out DIR [--cloud FILE] "
               "[--cloud-name NAME] [--level N] [--imperial] [--lang CODE] [--dialog] [--timeout SECONDS] "
               "[--paper A4|A3|Letter|Tabloid] [--no-fills] [--background] "
               "[--section X1,Y1,X2,Y2] [--thickness TEXT] [--this-level]\n",
               stderr);
    return 2;
  };
  for (int i = 1; i < a.size(); ++i) {
    const QString& k = a[i];
    const bool hasValue = i + 1 < a.size();
    bool ok = true;
    if (k == "--imperial")
      request.imperial = true;
    else if (k == "--dialog")
      request.destination = PlanExportRequest::Destination::dialog;
    else if (k == "--no-fills")
      request.fills = false;
    else if (k == "--background")
      request.background = true;
    else if (k == "--this-level")
      request.sectionAllLevels = false;
    else if (!hasValue)
      return usage();
    else if (k == "--plan")
      request.planPath = a[++i];
    else if (k == "--kind")
      request.kind = a[++i];
    else if (k == "--out")
      request.outDir = a[++i];
    else if (k == "--cloud")
      request.cloudPath = a[++i];
    else if (k == "--cloud-name")
      request.cloudName = a[++i];
    else if (k == "--paper")
      request.paper = a[++i];
    else if (k == "--lang")
      request.lang = a[++i];
    else if (k == "--level")
      request.level = a[++i].toInt(&ok);
    else if (k == "--thickness")
      request.sectionThickness = a[++i];
    else if (k == "--section") {
      const QStringList v = a[++i].split(QLatin1Char(','));
      double c[4] = {0, 0, 0, 0};
      ok = v.size() == 4;
      for (int j = 0; ok && j < 4; ++j) c[j] = v[j].toDouble(&ok);
      request.sectionFrom = QPointF(c[0], c[1]);
      request.sectionTo = QPointF(c[2], c[3]);
    } else if (k == "--timeout")
      request.timeoutMs = int(a[++i].toDouble(&ok) * 1000);
    else
      return usage();
    if (!ok)
      return usage();
  }
  if (request.planPath.isEmpty() || request.kind.isEmpty() || request.outDir.isEmpty())
    return usage();

  const auto outcome = quarlis::testing::runPlanExport(request);
  if (!outcome.error.isEmpty()) {
    std::fprintf(stderr, "plan_export: %s\n", qPrintable(outcome.error));
    return 1;
  }
  for (const auto& d : outcome.seams->dialogs)
    std::fprintf(stderr, "dialog: %s %s (%s)\n", qPrintable(d.title), qPrintable(d.suggested), qPrintable(d.ext));
  for (const auto& s : outcome.seams->snacks)
    std::fprintf(stderr, "snack: %s\n", qPrintable(s.text));
  for (const QString& f : outcome.files())
    std::printf("%s\n", qPrintable(f));
  if (!outcome.finished)
    std::fputs("plan_export: the export was still running at the time-out\n", stderr);
  return outcome.finished && !outcome.files().isEmpty() ? 0 : 1;
}
