/*
 * Connects the viewer's actions to share, video and CloudCompare code before the screen exists;
 * the hooks read one shared pointer, which the returned function fills.
 */
#include "app/viewer/viewer_handoffs.h"

#include "app/viewer/cinema_video.h"
#include "app/viewer/cloudcompare.h"
#include "app/viewer/share_dialogs.h"
#include "app/viewer/viewer_screen.h"

#include <QPointer>

#include <memory>

namespace quarlis::app {

std::function<void(ViewerScreen*)> installViewerHandoffs(ViewerHooks& hooks)
{
  // Shared because the closures outlive this call; the QPointer turns null when the screen is
  // deleted.
  auto screen = std::make_shared<QPointer<ViewerScreen>>();
  hooks.share = [screen] { shareCloud(*screen); };
  hooks.makeVideo = [screen](int style) { makeCinemaVideo(*screen, style); };
  hooks.externalProgramFound = [] { return CloudCompare::available(); };
  hooks.openExternal = [screen] { openInCloudCompare(*screen); };
  return [screen](ViewerScreen* made) { *screen = made; };
}

}  // namespace quarlis::app
