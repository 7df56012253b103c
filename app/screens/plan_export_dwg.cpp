// Stand-in: the menu's "dwg" entry does nothing until the DWG export through the converter tool replaces this file.
#include "app/screens/plan_exports.h"

namespace quarlis::app {

void exportDwg(PlanExports&) {}

}  // namespace quarlis::app
