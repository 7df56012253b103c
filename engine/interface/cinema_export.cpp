// The cinematic orbit render of a stored cloud, for the viewer's video tool.
#include <string>

#include "engine/colour/cinema_render.h"
#include "engine/core/common/cstring.h"
#include "engine/core/common/progress.h"
#include "engine/core/geometry/cloud_store.h"
#include "talvex.h"

using namespace talvex;

extern "C" {

int64_t doduz_cinema_render(int64_t h, const char* outPath, int32_t style, int32_t frames, int32_t width,
                            int32_t height) {
    try {
        // A copy of the moment: later edits of the handle do not reach the render.
        const CloudRef cloud = CloudStore::get(h);
        if (!cloud || cloud->isEmpty()) return -1;
        if (!outPath || width < 1 || height < 1) return -2;
        Progress::set(0);
        return cinemaRender(*cloud, outPath, style, frames, width, height, [](double v) { Progress::set(v); });
    } catch (...) {
        return -2;  // out of memory for the frame buffers
    }
}

}  // extern "C"
