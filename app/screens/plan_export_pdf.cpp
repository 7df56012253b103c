// Stand-in: the menu's "pdf" entry does nothing until the PDF export replaces this file.
#include "app/screens/plan_exports.h"

namespace quarlis::app {

void exportPdf(PlanExports&) {}

}  // namespace quarlis::app
