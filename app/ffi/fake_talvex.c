/* A stand-in engine for the binding's tests: every C function the binding
 * looks up, each variant built without one of them (OMIT_<name>). Clouds
 * are counters; saved files hold one line; a bag whose path holds "fail"
 * does not extract. fake_set_plan_length sets the length of the plan text. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define API __attribute__((visibility("default")))

static int64_t nextHandle = 1;
static int32_t planLength = 10;
static int32_t planCalls = 0;

static int32_t copyText(const char* text, char* buf, int32_t cap) {
  int32_t n = (int32_t)strlen(text);
  if (cap <= 0) return 0;
  if (n > cap - 1) n = cap - 1;
  memcpy(buf, text, (size_t)n);
  buf[n] = 0;
  return n;
}

/* As the engine writes: beside the target, renamed over it when whole. */
static int64_t writeLine(const char* path, const char* line) {
  char part[4096];
  if (snprintf(part, sizeof part, "%s.part", path) >= (int)sizeof part) return -1;
  FILE* f = fopen(part, "w");
  if (!f) return -1;
  const int wrote = fputs(line, f) >= 0;
  if (fclose(f) != 0 || !wrote || rename(part, path) != 0) {
    remove(part);
    return -1;
  }
  return 10;
}

/* The arguments of the last edit call, for the binding's conversions:
 * n, then the call's own numbers (axis, lo, hi; or nFit, model, apply). */
static double lastArgs[8];
static char lastCall[32];
API const char* fake_last_call(double* out) { memcpy(out, lastArgs, sizeof lastArgs); return lastCall; }
static void record(const char* name, double a, double b, double c, double d) {
  strncpy(lastCall, name, sizeof lastCall - 1);
  lastArgs[0] = a; lastArgs[1] = b; lastArgs[2] = c; lastArgs[3] = d;
}

/* The fixed-station import: stage words and progress as the engine sets
 * them (a pause after each so that a poll sees it), then importResult;
 * a positive result also writes the cloud. */
static char stageText[32] = "slam|fake";
static double progressValue = 0.5;
static int64_t importResult = 7;
static int32_t importPauseMs = 0;
API void fake_set_import(int64_t result, int32_t pauseMs) { importResult = result; importPauseMs = pauseMs; }

/* Clouds opened from a path holding "3M" count 3,000,000 points. */
static int64_t bigHandle = -1;

API void fake_set_plan_length(int32_t n) { planLength = n; }
API int32_t fake_plan_calls(void) { return planCalls; }

API int32_t doduz_version(char* buf, int32_t cap) {
  return copyText("Talvex fake 0123456789012345678901234567890123456789012345678901234567890123456789", buf, cap);
}
API double doduz_progress(void) { return progressValue; }
API int32_t doduz_stage(char* buf, int32_t cap) { return copyText(stageText, buf, cap); }
static void setStage(const char* word, double progress) {
  strncpy(stageText, word, sizeof stageText - 1);
  progressValue = progress;
  struct timespec t = {importPauseMs / 1000, (long)(importPauseMs % 1000) * 1000000L};
  nanosleep(&t, NULL);
}
static char noticeText[512] = "";
API void fake_set_notice(const char* text) { strncpy(noticeText, text, sizeof noticeText - 1); }
API int32_t doduz_notice(char* buf, int32_t cap) { return copyText(noticeText, buf, cap); }
#ifndef CINEMA_RC
#define CINEMA_RC 255
#endif
API int64_t doduz_cinema_render(int64_t h, const char* p, int32_t a, int32_t b, int32_t c, int32_t d) { return CINEMA_RC; }
API int64_t doduz_open_cloud_file(const char* path) {
  if (strstr(path, "3M")) bigHandle = nextHandle;
  return nextHandle++;
}
API int64_t doduz_extract_bag(const char* bag, int32_t color) { return strstr(bag, "fail") ? -1 : nextHandle++; }
API int64_t doduz_extract_bag_geo(const char* bag, int32_t color, int32_t geo) { return doduz_extract_bag(bag, color); }
#ifndef OMIT_doduz_fixed_stations_detect
API int32_t doduz_fixed_stations_detect(const char* folder) { return 1; }
#endif
API int64_t doduz_fixed_stations_import(const char* f, const char* o, int32_t c) {
  char before[32];
  memcpy(before, stageText, sizeof before);
  double progressBefore = progressValue;
  /* FAKE_TALVEX_IMPORT_PAUSE_MS slows a program that cannot call fake_set_import. */
  const char* pause = getenv("FAKE_TALVEX_IMPORT_PAUSE_MS");
  if (pause && *pause) importPauseMs = atoi(pause);
  /* Four stations read and coloured one after the other, then the rest. */
  setStage("read", 0.0);
  for (int k = 0; k < 4; ++k) setStage("color", (k + 0.5) / 4);
  setStage("register", 0.97);
  setStage("panos", 0.98);
  setStage("write", 0.99);
  /* A path that cannot be written fails like a full disk. */
  int64_t result = importResult > 0 && writeLine(o, "fake stations\n") < 0 ? -4 : importResult;
  memcpy(stageText, before, sizeof before);
  progressValue = progressBefore;
  return result;
}
API int64_t doduz_build_maquette(const char* a, const char* b) { return 0; }
API int64_t doduz_build_maillage(const char* a, const char* b) { return 0; }
API int64_t doduz_cloud_count(int64_t h) { return h > 0 && h < nextHandle ? (h == bigHandle ? 3000000 : 10) : -1; }
API void doduz_cloud_bounds(int64_t h, float* out) {
  if (h > 0 && h < nextHandle) for (int i = 0; i < 6; ++i) out[i] = (float)i;
}
API int64_t doduz_cloud_fill(int64_t h, int64_t maxPoints, float* xyz, uint8_t* rgb) {
  if (doduz_cloud_count(h) < 0) return -1;
  int64_t count = doduz_cloud_count(h);
  int64_t m = maxPoints < count ? maxPoints : count;
  /* Taken evenly: copy i is point i * count / m. */
  for (int64_t i = 0; i < m; ++i) {
    xyz[3 * i] = xyz[3 * i + 1] = xyz[3 * i + 2] = (float)(i * count / m);
    rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = 200;
  }
  return m;
}
API int64_t doduz_cloud_intensity(int64_t h, int64_t maxPoints, uint8_t* out) {
  if (doduz_cloud_count(h) < 0) return -1;
  int64_t count = doduz_cloud_count(h);
  int64_t m = maxPoints < count ? maxPoints : count;
  memset(out, 200, (size_t)m);
  return m;
}
API int64_t doduz_save_cloud(int64_t h, const char* path, int32_t format, int32_t xyz) {
  return doduz_cloud_count(h) < 0 ? -1 : writeLine(path, "fake cloud\n");
}
API int64_t doduz_save_splat_light(int64_t h, const char* p, int32_t m, double a, double b, double c, double d) { return -1; }
API int32_t doduz_geo_offset(int64_t h, double* out) { return -1; }
API int64_t doduz_save_las(int64_t h, const char* path, int32_t epsg) { return doduz_save_cloud(h, path, 4, 0); }
/* A fit that moves nothing: the residuals are dst - src; out[9] counts
 * the pairs beyond nFit. */
API int64_t doduz_gcp_align(int64_t h, const double* s, const double* d, int32_t n, int32_t f, int32_t m, int32_t a, double* o) {
  record("gcp_align", n, f, m, a);
  if (n <= 0 || m > 2 || doduz_cloud_count(h) < 0) return -1;
  int32_t fit = f <= 0 || f > n ? n : f;
  o[0] = 0.25; o[1] = 1.0; o[2] = 90.0; o[3] = 1.5; o[4] = -2.5; o[5] = o[6] = o[7] = 7.0; o[8] = 0.5;
  o[9] = n - fit;
  for (int32_t i = 0; i < 3 * n; ++i) o[10 + i] = d[i] - s[i];
  return a ? nextHandle++ : 0;
}
API void doduz_set_color_source(int32_t s) {}
API int32_t doduz_save_trajectory(const char* path) {
  return (int32_t)(writeLine(path, "# frame\n# method\n# t x y z qx qy qz qw\n0 0 0 0 0 0 0 1\n1 1 0 0 0 0 0 1\n") < 0 ? -1 : 2);
}
API int32_t doduz_save_stations(const char* path) { return 0; }
API int32_t doduz_build_tour(const char* a, const char* b, const char* c) { return 0; }
API int32_t doduz_stitch_360(const char* a, const char* b, int32_t w, const char* s) { return -1; }
API int64_t doduz_decode_amap(const char* path) { return nextHandle++; }
API int64_t doduz_crop_polygon(int64_t h, const float* v, const float* p, int32_t n, float w, float hh, int32_t k) {
  record("crop_polygon", n, w, hh, k);
  return -1;
}
API int64_t doduz_count_polygon(int64_t h, const float* v, const float* p, int32_t n, float w, float hh) {
  record("count_polygon", n, w, hh, 0);
  return -1;
}
API int64_t doduz_transform_polygon(int64_t h, const float* v, const float* p, int32_t n, float w, float hh, const float* m) { return -1; }
API int64_t doduz_transform_range(int64_t h, double a, double b, const float* m) { return -1; }
API int64_t doduz_slice(int64_t h, int32_t a, float c, float t) { return -1; }
#ifndef OMIT_doduz_slice_dir
API int64_t doduz_slice_dir(int64_t h, float a, float b, float c, float d) { return -1; }
#endif
API int64_t doduz_slice_plane(int64_t h, float a, float b, float c, float d, float t) { return -1; }
API int64_t doduz_relevel(int64_t h, float a, float b, float c) { return -1; }
API int64_t doduz_relevel_from_bag(int64_t h, const char* b) { return -1; }
API int32_t doduz_plan2d_ref(int64_t h, int64_t ref, char* buf, int32_t cap) {
  ++planCalls;
  if (cap > 0 && planLength >= 0) {
    int32_t n = planLength < cap - 1 ? planLength : cap - 1;
    memset(buf, 'p', (size_t)n);
    buf[n] = 0;
  }
  return planLength;
}
API int32_t doduz_plan2d(int64_t h, char* buf, int32_t cap) { return doduz_plan2d_ref(h, 0, buf, cap); }
API int32_t doduz_plan2d_level(int64_t h, const char* r, char* buf, int32_t cap) { return -2; }
API int64_t doduz_proj_create(const float* xyz, const uint8_t* rgb, int64_t n) { return n > 0 ? 1 : 0; }
API void doduz_proj_free(int64_t p) {}
API void doduz_proj_set_intensity(int64_t p, const uint8_t* i) {}
API void doduz_proj_set_alive(int64_t p, const uint8_t* m) {}
#ifndef OMIT_doduz_proj_set_opacity
API void doduz_proj_set_opacity(int64_t p, const float* o) {}
#endif
API int64_t doduz_proj_frame(int64_t p, const double* vp, float w, float h, int32_t s, int32_t m, int32_t c, float q1,
                             float q2, float q3, float z0, float zs, float sc, float* xy, int32_t* counts,
                             double* sums, int32_t nb) { return 0; }
/* FAKE_TALVEX_PANELS holds the surface-panels text; none without it. */
API int32_t doduz_surface_panels(int64_t h, int64_t r, char* buf, int32_t cap) {
  const char* text = getenv("FAKE_TALVEX_PANELS");
  if (!text || doduz_cloud_count(h) < 0) return -1;
  if ((int32_t)strlen(text) >= cap) return (int32_t)strlen(text);
  return copyText(text, buf, cap);
}
API void doduz_set_loop_closure(int32_t on) {}
API void doduz_set_lio(int32_t on) {}
API void doduz_set_min_range(double m) {}
API void doduz_set_voxel_size(double m) {}
API void doduz_set_color_cameras(const char* n) {}
API void doduz_set_color_step(double s) {}
API void doduz_set_auto_level(int32_t on) {}
API void doduz_set_fill_ground(int32_t on) {}
API void doduz_set_use_varu(int32_t on) {}
API void doduz_set_restitch(int32_t on) {}
API int64_t doduz_erase_disks(int64_t h, const float* v, const float* d, int32_t n, float w, float hh) {
  record("erase_disks", n, 0, 0, 0);
  return -1;
}
API int64_t doduz_erase_disks_band(int64_t h, const float* v, const float* d, int32_t n, float w, float hh, int32_t a,
                                   float lo, float hi) {
  record("erase_disks_band", n, a, lo, hi);
  return -1;
}
API void doduz_close_cloud(int64_t h) {}
API int64_t doduz_export_photos(const char* a, const char* b) { return -1; }
API int64_t doduz_export_e57(const char* a, int64_t h, const char* b, double e) { return -1; }
API int64_t doduz_export_brush(const char* a, const char* b) { return -1; }
/* Georeference of the next extractions: 0 none, 1 georeferenced, 2 also
 * projected with projUnit metres per unit. */
static int32_t geoMode = 0;
static double projUnit = 1;
static int32_t projected = 0;
API void fake_set_geo(int32_t mode, double unit) { geoMode = mode; projUnit = unit; projected = 0; }
API int32_t doduz_geo_info(double* out) {
  if (geoMode == 0) { out[0] = 0; return 0; }
  out[0] = 1; out[1] = 48.8566; out[2] = 2.3522; out[3] = 35.5; out[4] = 0.0125; out[5] = 42;
  return 1;
}
API int32_t doduz_color_info(double* out) { return 0; }
API int32_t doduz_slam_info(double* out) { out[0] = 1; out[1] = 0; out[2] = 1; return 1; }
API double doduz_clock_offset_days(void) { return 0; }
API int32_t doduz_project_crs(int64_t h, int32_t m, double a, double b, double c, double d, double e, double f,
                              double g, double hh, double i) {
  projected = geoMode == 2;
  return projected ? 1 : 0;
}
API int32_t doduz_crs_info(double* out) {
  if (!projected) { out[0] = 0; return 0; }
  out[0] = 1; out[1] = 652000.25; out[2] = 6862000.5; out[3] = projUnit;
  return 1;
}
/* The COLMAP export's answer: a count of posed images, or -2 (no
 * calibration), -3 (no image bag). */
static int32_t colmapAnswer = -3;
API void fake_set_colmap(int32_t answer) { colmapAnswer = answer; }
API int32_t doduz_export_colmap(const char* a, const char* b, int32_t m, int32_t p, double f, int32_t s) {
  return colmapAnswer;
}

#ifdef WITH_DUMP_FRAMES
#include <sys/stat.h>
/* Three "frames" of the image bag: the bag's own bytes (a test writes a
 * JPEG there), as frame_<camera>_<i>.jpg, written in reverse order so that
 * the reader's sorting shows. */
API int32_t doduz_dump_image_frames(const char* bag, const char* outDir, int32_t n) {
  char path[4096];
  static char bytes[1 << 20];
  FILE* in = fopen(bag, "rb");
  if (!in) return 0;
  size_t size = fread(bytes, 1, sizeof bytes, in);
  fclose(in);
  snprintf(path, sizeof path, "%s", outDir);
  for (char* p = path + 1; *p; ++p)
    if (*p == '/') { *p = 0; mkdir(path, 0755); *p = '/'; }
  mkdir(path, 0755);
  int32_t written = 0;
  for (int32_t i = n - 1; i >= 0; --i) {
    snprintf(path, sizeof path, "%s/frame_front_%02d.jpg", outDir, i);
    FILE* out = fopen(path, "wb");
    if (!out) continue;
    written += fwrite(bytes, 1, size, out) == size;
    fclose(out);
  }
  return written;
}
#endif
#ifndef OMIT_doduz_varu_available
API int32_t doduz_varu_available(void) { return 0; }
#endif
API int32_t doduz_slam_choice(void) { return 3; }

#ifdef WITH_IMAGE_BAG
/* The walk replay's image-bag reader: writes the engine's six numbers, in
 * its own order, as the "JPEG". */
API int32_t doduz_image_bag_index(const char* bag, const char* index) { return strstr(bag, "fail") ? -1 : 12; }
API int32_t doduz_image_bag_read(const char* bag, int64_t chunkStart, int64_t chunkLength, int32_t compressed,
                                 int64_t chunkSize, int64_t innerOffset, int64_t length, char* out) {
  return (int32_t)sprintf(out, "%lld %lld %d %lld %lld %lld", (long long)chunkStart, (long long)chunkLength,
                          compressed, (long long)chunkSize, (long long)innerOffset, (long long)length);
}
#endif
