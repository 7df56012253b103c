// Stand-in: the menu's "ortho" entry does nothing until the ortho image with its world file replaces this file.
#include "app/screens/plan_exports.h"

namespace quarlis::app {

void exportOrtho(PlanExports&) {}

}  // namespace quarlis::app
