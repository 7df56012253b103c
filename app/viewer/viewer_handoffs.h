#pragma once
// The viewer's hand-offs to the outside world (share link, showcase video,
// CloudCompare) wired into the hooks of a viewer about to be made.
#include <functional>

namespace quarlis::app {

struct ViewerHooks;
class ViewerScreen;

// Sets the hooks; the returned function must be given the screen once made.
std::function<void(ViewerScreen*)> installViewerHandoffs(ViewerHooks& hooks);

}  // namespace quarlis::app
