// Stand-in: the menu's "3d" entry does nothing until the OBJ and COLLADA export of the plan model replaces this file.
#include "app/screens/plan_exports.h"

namespace quarlis::app {

void export3d(PlanExports&) {}

}  // namespace quarlis::app
