// What the application reads back about georeferencing: a cloud's geographic
// offset, the last extraction's georeference and the last projection, each
// answered from the engine's stores as they stand (the projection itself is
// in engine/georef).
#include <cmath>

#include "engine/interface/stores.h"
#include "talvex.h"

using namespace talvex;

extern "C" {

int32_t doduz_geo_offset(int64_t h, double* out3) {
    try {
        CloudRef c = CloudStore::get(h);
        if (!c || !out3) return -1;
        out3[0] = c->geoOffsetX;
        out3[1] = c->geoOffsetY;
        out3[2] = c->geoOffsetZ;
        return (c->geoOffsetX != 0 || c->geoOffsetY != 0 || c->geoOffsetZ != 0) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

int32_t doduz_geo_info(double* out6) {
    if (!out6) return 0;
    try {
        auto g = GeoStore::get();
        if (!g) {
            out6[0] = 0;
            return 0;
        }
        out6[0] = 1.0;
        out6[1] = g->lat0;
        out6[2] = g->lon0;
        out6[3] = g->alt0;
        out6[4] = g->residual;
        out6[5] = double(g->nFixes);
        return 1;
    } catch (...) {
        out6[0] = 0;
        return 0;
    }
}

int32_t doduz_crs_info(double* out4) {
    if (!out4) return 0;
    try {
        auto o = CRSStore::get();
        if (!o) {
            out4[0] = 0;
            return 0;
        }
        out4[0] = 1.0;
        out4[1] = o->e0;
        out4[2] = o->n0;
        out4[3] = o->unit;
        return 1;
    } catch (...) {
        out4[0] = 0;
        return 0;
    }
}

}  // extern "C"
