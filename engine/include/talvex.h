/* libTalvex: the processing engine's C interface.
 *
 * Every function runs synchronously on the caller's thread and never lets an
 * error escape: failures become the sentinel result each function states
 * (a handle of -1, a count of -1 or 0, nothing written). Text crosses as
 * NUL-terminated UTF-8; short texts come back through (buf, cap) with at most
 * cap - 1 bytes and a NUL. Cloud handles are issued from 1 and never reused;
 * the caller frees each with doduz_close_cloud. */
#ifndef TALVEX_H
#define TALVEX_H

#include <stdint.h>

#if defined(TALVEX_BUILD)
#define TALVEX_API __attribute__((visibility("default")))
#else
#define TALVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Interface and stores ---------------------------------------------- */
TALVEX_API int32_t doduz_version(char* buf, int32_t cap);
TALVEX_API double doduz_progress(void);
TALVEX_API int32_t doduz_stage(char* buf, int32_t cap);
/* Every stage the running job has set so far, in order and joined by ';'
 * (once it has ended, the last job's): a poller sees each stage, however
 * short, even one that began and ended between two polls. */
TALVEX_API int32_t doduz_stages(char* buf, int32_t cap);
TALVEX_API int32_t doduz_notice(char* buf, int32_t cap);

/* ---- Options ------------------------------------------------------------ */
TALVEX_API void doduz_set_loop_closure(int32_t on);
TALVEX_API void doduz_set_lio(int32_t on);
TALVEX_API void doduz_set_min_range(double metres);
TALVEX_API void doduz_set_voxel_size(double metres);
TALVEX_API void doduz_set_color_source(int32_t source);
TALVEX_API void doduz_set_auto_level(int32_t on);
TALVEX_API void doduz_set_fill_ground(int32_t on);
TALVEX_API void doduz_set_use_varu(int32_t on);
TALVEX_API void doduz_set_slam_mode(int32_t mode);
TALVEX_API void doduz_set_color_cameras(const char* names);
TALVEX_API void doduz_set_color_step(double seconds);
TALVEX_API void doduz_set_restitch(int32_t on);
TALVEX_API void doduz_set_export_360(int32_t on);
TALVEX_API void doduz_set_mirror_filter(int32_t mode);
TALVEX_API int32_t doduz_varu_available(void);

/* ---- Cloud handles ------------------------------------------------------ */
TALVEX_API int64_t doduz_cloud_count(int64_t h);
TALVEX_API void doduz_cloud_bounds(int64_t h, float* out);
TALVEX_API int64_t doduz_cloud_fill(int64_t h, int64_t maxPoints, float* xyz, uint8_t* rgb);
TALVEX_API int64_t doduz_cloud_intensity(int64_t h, int64_t maxPoints, uint8_t* out);
TALVEX_API void doduz_close_cloud(int64_t h);

/* ---- Software projector ------------------------------------------------- */
TALVEX_API int64_t doduz_proj_create(const float* xyz, const uint8_t* rgb, int64_t n);
TALVEX_API void doduz_proj_free(int64_t p);
TALVEX_API void doduz_proj_set_intensity(int64_t p, const uint8_t* intensity);
TALVEX_API void doduz_proj_set_alive(int64_t p, const uint8_t* mask);
TALVEX_API void doduz_proj_set_opacity(int64_t p, const float* opacity);
TALVEX_API int64_t doduz_proj_frame(int64_t p, const double* vp, float w, float h, int32_t stride,
                                    int32_t mode, int32_t classes, float q1, float q2, float q3,
                                    float zmin, float zspan, float splatCull, float* outXY,
                                    int32_t* outCounts, double* outSums, int32_t nb);

/* ---- Screen-space edits ------------------------------------------------- */
TALVEX_API int64_t doduz_crop_polygon(int64_t h, const float* vp, const float* poly, int32_t n,
                                      float W, float H, int32_t keepInside);
TALVEX_API int64_t doduz_count_polygon(int64_t h, const float* vp, const float* poly, int32_t n,
                                       float W, float H);
TALVEX_API int64_t doduz_transform_polygon(int64_t h, const float* vp, const float* poly,
                                           int32_t n, float W, float H, const float* matrix);
TALVEX_API int64_t doduz_erase_disks(int64_t h, const float* vp, const float* disks, int32_t n,
                                     float W, float H);
TALVEX_API int64_t doduz_erase_disks_band(int64_t h, const float* vp, const float* disks,
                                          int32_t n, float W, float H, int32_t axis, float lo,
                                          float hi);

/* ---- JPEG --------------------------------------------------------------- */
TALVEX_API int32_t cjpeg_decode(const uint8_t* data, int32_t len, int32_t* w, int32_t* h,
                                uint8_t** out);
TALVEX_API void cjpeg_free(uint8_t* rgb);
TALVEX_API int32_t cjpeg_encode(const char* path, int32_t w, int32_t h, const uint8_t* rgb,
                                int32_t quality);

/* ---- Cloud files -------------------------------------------------------- */
TALVEX_API int64_t doduz_save_splat_light(int64_t h, const char* path, int32_t maxPoints,
                                          double voxel, double sizeFactor, double flatten,
                                          double opacity);
TALVEX_API int64_t doduz_save_las(int64_t handle, const char* path, int32_t epsg);
TALVEX_API int64_t doduz_decode_amap(const char* path);
TALVEX_API int64_t doduz_open_cloud_file(const char* path);
TALVEX_API int64_t doduz_save_cloud(int64_t h, const char* path, int32_t format, int32_t xyzMode);

/* ---- Geometric edits ---------------------------------------------------- */
TALVEX_API int64_t doduz_transform_range(int64_t handle, double first, double end,
                                         const float* matrix16);
TALVEX_API int64_t doduz_slice(int64_t handle, int32_t axis, float centre, float halfThickness);
TALVEX_API int64_t doduz_slice_plane(int64_t handle, float a, float b, float c, float d,
                                     float halfThickness);
TALVEX_API int64_t doduz_slice_dir(int64_t handle, float dx, float dy, float offset,
                                   float halfThickness);
TALVEX_API int64_t doduz_relevel(int64_t handle, float upX, float upY, float upZ);
TALVEX_API int64_t doduz_relevel_from_bag(int64_t handle, const char* bagPath);
/* The same for a cloud in its trajectory's world frame: the gravity measured
   in the IMU's frame is turned by the trajectory's orientation at its time
   (a TUM file, "t x y z qx qy qz qw"). */
TALVEX_API int64_t doduz_relevel_from_bag_trajectory(int64_t handle, const char* bagPath,
                                                     const char* trajectoryPath);
TALVEX_API int64_t doduz_imu_dump(const char* bagPath, const char* csvPath);

/* ---- Filters ------------------------------------------------------------ */
TALVEX_API int64_t doduz_clean_cloud(int64_t h, double voxel, int32_t minPoints);
TALVEX_API int64_t doduz_filter_cloud(int64_t h, double radius, double sigma, double strength,
                                      const char* plyPath);

/* ---- Run statistics ----------------------------------------------------- */
TALVEX_API int32_t doduz_odo_info(double* out);
TALVEX_API int32_t doduz_slam_info(double* out);
TALVEX_API int32_t doduz_loop_info(double* out);
TALVEX_API int32_t doduz_color_info(double* out);
TALVEX_API int32_t doduz_slam_choice(void);
TALVEX_API double doduz_clock_offset_days(void);

/* ---- Odometry tuning and self-tests ----------------------------------- */
/* Replays a keyframe dump (written where DODUZ_DUMP_KF points) through loop
 * closure with the settings of the loop-closure switches (DODUZ_LOOP_*,
 * DODUZ_KF_VOXEL, DODUZ_ODOM_W, DODUZ_PG_ITERS) and writes the trajectory as TUM
 * text: the verified loop count, or -1 when the dump cannot be read or the
 * output cannot be written. */
TALVEX_API int32_t doduz_pg_tune(const char* keyframeDump, const char* out);
/* Self-tests on synthetic data. The pose-graph test writes out[0] and out[1]
 * (mean position error before and after optimisation) and returns 1; the
 * others print French lines on standard output and return 1 when they pass
 * (the ICP test always returns 1). */
TALVEX_API int32_t doduz_pg_selftest(double* out);
TALVEX_API int32_t doduz_icp_selftest(void);
TALVEX_API int32_t doduz_lio_selftest(void);
TALVEX_API int32_t doduz_lio_lidar_selftest(void);
/* Developer probes of a scan's bags, a French report on standard output;
 * nothing else changes. t0 and t1 are seconds after the first LiDAR message.
 * vo: 1 when the front camera's window suits visual odometry ("GO"), 0 when
 * not or without a picture in the window, -1 without image bag, calibration
 * or readable LiDAR bag. tilt: the start tilt in whole degrees, -1 when the
 * bag is unreadable or holds too little IMU. imu: 1 when IMU dead reckoning
 * carries 10 m horizontally, 0 otherwise, -1 when the bag is unreadable or
 * the window holds too few samples. */
TALVEX_API int32_t doduz_vo_probe(const char* lidarBagPath, double t0, double t1);
TALVEX_API int32_t doduz_tilt_probe(const char* bagPath);
TALVEX_API int32_t doduz_imu_probe(const char* bagPath, double t0, double t1);

/* ---- Extraction --------------------------------------------------------- */
/* A scan's LiDAR bag to a registered cloud: the handle of the new cloud, or
 * -1 when the bag cannot be read or holds no sweep. Options are read from the
 * setters above; poll doduz_progress and doduz_stage from another thread
 * ("read", "slam", then "" at 1.0) and read doduz_notice afterwards. color
 * non-zero: colour from the scanner cameras; geo non-zero: georeference. */
TALVEX_API int64_t doduz_extract_bag(const char* path, int32_t color);
TALVEX_API int64_t doduz_extract_bag_geo(const char* path, int32_t color, int32_t geo);
/* Recolours the cloud under handle in place from the camera pictures of the
 * scan folder holding path (the LiDAR bag given to the extraction), along
 * the trajectory this process's extraction of that folder computed: handle
 * (also, with nothing done, when the station path already coloured it), -1
 * no such cloud, -2 no trajectory of that scan folder, -3 no calibration or
 * image bag. Statistics afterwards through doduz_color_info. */
TALVEX_API int64_t doduz_recolor_world(const char* path, int64_t handle);
/* The last extraction's trajectory as TUM text (frame and method comment
 * lines first), in the frame of the exported cloud: the number of poses, or
 * -1 when the file cannot be written. */
TALVEX_API int32_t doduz_save_trajectory(const char* path);
/* The last extraction's tripod stations: the number of lines written; 0 when
 * there is none, in which case no file is written and an older one at path is
 * removed; -1 when the file cannot be written. */
TALVEX_API int32_t doduz_save_stations(const char* path);
/* Writes a synthetic trajectory georeferenced and projected like a cloud,
 * reads it back and compares it with the projected cloud; prints one French
 * line on standard error and returns 1 when they agree within 1 mm. Replaces
 * the trajectory, georeference and projection stores. */
TALVEX_API int32_t doduz_traj_frame_selftest(void);
/* Runs the stair re-stitching on a synthetic walk (a climb between two stops,
 * two degenerate windows, no IMU): 1 when it returns as many poses as it was
 * given, 0 otherwise. */
TALVEX_API int32_t doduz_stair_selftest(void);

/* ---- Georeferencing ------------------------------------------------------ */
/* A cloud's geographic offset x, y, z: 1 when any is not 0, 0 when all are,
 * -1 (out3 untouched) for an unknown handle. */
TALVEX_API int32_t doduz_geo_offset(int64_t h, double* out3);
/* The last extraction's georeference: 1.0, origin latitude and longitude
 * (degrees), height (m), fit residual, number of fixes; returns 1, or 0 with
 * only out6[0] = 0 written when it was not georeferenced. */
TALVEX_API int32_t doduz_geo_info(double* out6);
/* The last projection: 1.0, easting and northing of the projected origin,
 * metres per unit; returns 1, or 0 with only out4[0] = 0 when none. */
TALVEX_API int32_t doduz_crs_info(double* out4);
/* Projects the last extraction's georeferenced cloud in place into a CRS:
 * method 0 transverse Mercator (p1 central meridian, p2 latitude of origin,
 * p3 scale factor), 1 Lambert with two parallels (p1, p2 latitude of false
 * origin, p3 and p4 the parallels), 2 Lambert with one (p1, p2, p3 scale
 * factor), 3 Krovak (S-JTSK), 4 modified Krovak (S-JTSK/05), 5 Greek grid (as
 * 0); a semi-major axis, invf inverse flattening, false origin in units of
 * `unit` metres. Points are stored relative to the first point's whole
 * kilometres (doduz_crs_info), heights plus the origin height, all in units.
 * Returns 1 done, 0 no georeference (checked first), -1 unknown handle,
 * method outside 0 to 5, unit not a positive number, or a cloud already
 * projected. */
TALVEX_API int32_t doduz_project_crs(int64_t h, int32_t method, double a, double invf, double p1,
                                     double p2, double p3, double p4, double falseE,
                                     double falseN, double unit);
/* Ground-control fit of n picked points src onto surveyed dst (x, y, z
 * triples, metres); the first nFit fit (all when nFit <= 0 or > n), the rest
 * are checked. model 0 rotation about the vertical, 1 rigid, 2 rigid with
 * scale. out (10 + 3n doubles): rms, scale, yaw, roll, pitch (degrees), the
 * applied origin easting and northing, 0, check RMS, check count, then every
 * point's residual (target minus transformed source). Returns -1 on failure
 * (out untouched when the fit failed), 0 fitted, or with apply the handle of
 * a new cloud, transformed and stored relative to the origin. */
TALVEX_API int64_t doduz_gcp_align(int64_t h, const double* src, const double* dst, int32_t n,
                                   int32_t nFit, int32_t model, int32_t apply, double* out);
/* Checks the ground-control fit on synthetic points: 1 pass, 0 fail; out (6
 * doubles): exact-fit residual, perturbed rms, yaw, scale, applied-cloud
 * error, check-point rms. Leaves the projection origin as it found it. */
TALVEX_API int32_t doduz_gcp_selftest(double* out);

/* ---- Tripod scans (device JMK8) ------------------------------------------ */
/* 1 when the folder holds a JMK8 calibration/calib.json and a station<N>
 * folder with a bag, else 0. */
TALVEX_API int32_t doduz_fixed_stations_detect(const char* folder);
/* Imports the stations into one binary PLY (colour when colorize is non-zero,
 * with a panorama, depth file and nodes.json per station in the folder's
 * "Visite virtuelle" unless DODUZ_FIXED_PANOS is "0"; intensity otherwise).
 * Progress and stage (read, color, register, panos, write) as it goes.
 * Returns the points written, or -2 no calibration, -3 no readable station,
 * -4 the cloud could not be written. */
TALVEX_API int64_t doduz_fixed_stations_import(const char* folder, const char* outPly, int32_t colorize);

/* ---- Plans (full-length texts: a result >= cap asks for result + 1) ------ */
/* The plans' results: -1 h names no cloud, -2 no plan (or a text past
 * INT32_MAX bytes), -3 a level request that is not a JSON object with numeric
 * "floor" and "ceil" ("top" and "erase" optional). The buffer is written only
 * on success; an unknown refHandle is no reference. */
TALVEX_API int32_t doduz_plan2d(int64_t h, char* buf, int32_t cap);
TALVEX_API int32_t doduz_plan2d_ref(int64_t h, int64_t refHandle, char* buf, int32_t cap);
TALVEX_API int32_t doduz_plan2d_level(int64_t h, const char* requestJson, char* buf, int32_t cap);
TALVEX_API int32_t doduz_surface_panels(int64_t h, int64_t refHandle, char* buf, int32_t cap);
/* Plans a synthetic 5 x 4 m room with 0.3 m walls and a door and writes six
 * figures to out (6 doubles): walls, walls 0.22 to 0.38 m thick, rooms, the
 * first room's area (m2), the longest wall's thickness, door gaps plus
 * openings. 1 when the plan looks right, 0 otherwise (out untouched when no
 * plan was built). */
TALVEX_API int32_t doduz_plan2d_selftest(double* out);

/* ---- Building model of a tour ------------------------------------------- */
/* Writes the web building model of the tour folder tourDir (stations from its
 * nodes.json) into tourDir/maquette from the cloud file: positions.bin (x, y,
 * z little-endian floats a point, relative to "offset"), couleurs.bin (r, g,
 * b bytes a point) and, last, meta.json (storeys, roof, stations, planar
 * share). The number of points written, 0 on failure (a line on standard
 * error says why). */
TALVEX_API int64_t doduz_build_maquette(const char* cloudPath, const char* tourDir);
/* The building model's surface mesh, tourDir/maquette/maillage.glb, made by
 * PoissonRecon and SurfaceTrimmer (found in DODUZ_POISSON_DIR, else in the
 * folder "poisson" beside the running program) from the model's points with
 * normals turned towards the stations: the triangle count, 0 when nothing
 * was written, -2 without the programs, -3 when meta.json proposes no mesh.
 * DODUZ_MAILLAGE_PROFONDEUR sets PoissonRecon's depth (default 10). */
TALVEX_API int64_t doduz_build_maillage(const char* cloudPath, const char* tourDir);

/* ---- Exchange exports, datasets, rendering ------------------------------- */
/* The orbit video of a cloud as raw RGB frames (at least 24): 0, -1 for an
 * unknown or empty cloud, -2 when the file cannot be written whole.
 * doduz_export_e57 writes the cloud with the scan folder's posed 360
 * panoramas and camera photos (the last extraction's trajectory): the number
 * of images, -1 for an unknown handle or a file that cannot be written; the
 * fourth argument is not used. doduz_export_colmap reads the LiDAR bag
 * again, computes its trajectory and writes the scanner cameras' COLMAP model
 * (and the pinhole splat files) into outDir with _export_log.txt: the number
 * of images, -1 (bag unreadable), -2 (no calibration), -3 (no image bag), -4
 * (a dataset file not written).
 * doduz_export_brush reads the LiDAR bag again, computes its trajectory with
 * the built-in odometry's defaults and writes a fisheye splat-training
 * dataset (images/ with the frames' JPEG bytes unchanged, transforms.json,
 * points3d.ply) into outDir: the number of images, -1 (bag unreadable, no
 * frame, a file not written), -2 (no image bag or no calibration beside the
 * bag). doduz_export_photos copies every frame of an image bag to outDir as
 * 0001.jpg, 0002.jpg, ...: the number of files, -1 on any failure. Both set
 * the progress to 1 on return. */
TALVEX_API int64_t doduz_cinema_render(int64_t h, const char* outPath, int32_t style, int32_t frames,
                                       int32_t width, int32_t height);
TALVEX_API int64_t doduz_export_e57(const char* scanFolder, int64_t h, const char* outPath,
                                    double everySeconds);
TALVEX_API int32_t doduz_export_colmap(const char* lidarBag, const char* outDir, int32_t maxImages,
                                       int32_t maxPoints, double pinholeFov, int32_t pinholeSize);
TALVEX_API int64_t doduz_export_brush(const char* lidarBag, const char* outDir);
TALVEX_API int64_t doduz_export_photos(const char* imageBag, const char* outDir);
/* The station tour of the last extraction: the scan folder's station photos
 * (photos360/index.csv) placed on the cloud (a .ply file, or a folder whose
 * first .ply is taken) with depth maps and a minimap, in outDir's "Visite
 * virtuelle" (other files there are kept). The number of panoramas, 0 on any
 * failure. DODUZ_VISITE_CIEL=1 aligns each panorama's sky line to the cloud. */
TALVEX_API int32_t doduz_build_tour(const char* cloudPathOrFolder, const char* scanDir, const char* outDir);
/* Stitches a dual-fisheye 360 photo into a width x width/2 equirectangular
 * panorama at outPath: with the maker's stitcher when mediaSdk names an
 * executable (empty: none), else with ffmpeg after balancing the lenses.
 * 0 when the panorama was written, -1 when the stitcher did not serve and
 * ffmpeg is missing, -2 when ffmpeg failed. */
TALVEX_API int32_t doduz_stitch_360(const char* photo, const char* outPath, int32_t width, const char* mediaSdk);
/* Writes the replay folder of an extracted scan (its newest extraction in
 * "Point clouds") into outDir: carte_xyz.bin, carte_t.bin, carte_rgb.bin for a
 * coloured cloud, trajectoire.txt, and with the scan's 360 video apercu.h264,
 * then rejeu.json. The number of map points, or -1 (no extraction), -3 (360
 * video not synchronised), -4 (no known mount), -5 (ffmpeg missing or failed,
 * a file not written; no rejeu.json then). Stage "replay_prepare". */
TALVEX_API int64_t doduz_prepare_replay(const char* folder, const char* outDir);

/* ---- Camera pictures of an image bag ------------------------------------- */
/* Writes the index text of every picture of the bag (first line "# v2 bag=NAME
 * taille=SIZE", then "time cam width height chunkStart chunkLength compressed
 * chunkSize inner length" per picture, by time); the number of pictures, 0
 * when there is none or the file cannot be written (nothing is written then). */
TALVEX_API int32_t doduz_image_bag_index(const char* imageBag, const char* indexPath);
/* Writes one picture's JPEG from an index line's last six fields; the bytes
 * written, 0 when it cannot be read or written. */
TALVEX_API int32_t doduz_image_bag_read(const char* imageBag, int64_t chunkStart, int64_t chunkLength,
                                        int32_t compressed, int64_t chunkSize, int64_t inner, int64_t length,
                                        const char* outJpeg);
/* Writes up to n pictures spread evenly over the bag as frame_<cam>_<NN>.jpg
 * (n < 2: the middle one); the number of files written. */
TALVEX_API int32_t doduz_dump_image_frames(const char* imageBag, const char* outDir, int32_t n);

/* ---- External 360 camera ------------------------------------------------ */
/* The mount fingerprint of the scan folder's 360 video against the LiDAR bag's
 * IMU: 1 after filling out (11 doubles: correlation, clock offset in seconds,
 * then the three columns of the rotation camera ~ R * scanner), 0 on any
 * failure (out untouched). Reads the whole bag. */
TALVEX_API int32_t doduz_360_empreinte(const char* lidarBag, const char* scanFolder, double* out);

#ifdef __cplusplus
}
#endif

#endif /* TALVEX_H */
