#pragma once
// The full-window 3-D viewer of one cloud: the cloud view and its display
// options, the GPU or CPU road with its full-density fill, the fall-back
// after a GPU failure, and the way out (asking to save an edited cloud).
// The screen owns the engine cloud it shows and closes it when it is left.
// The editing tools, building models and walk replay share this state;
// their own work comes through ViewerHooks.
#include "app/viewer/cloud_view.h"
#include "app/viewer/edit_geometry.h"
#include "app/viewer/house_view.h"
#include "app/viewer/measure.h"
#include "app/viewer/overlay_painter.h"
#include "app/viewer/path_replay.h"
#include "app/viewer/photo_projection.h"
#include "app/viewer/replay_photos.h"
#include "app/viewer/viewer_layout.h"
#include "app/widgets/screen.h"

#include <QDialog>
#include <QFuture>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QPointF>
#include <QRectF>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QToolButton;
class QFrame;
class QKeyEvent;
class QTimer;

namespace quarlis::app {

class GcpPanel;
class PlanScreen;
class ReplayPhotoCell;
class ReplayPhotoRow;
class SlicePanel;
class ErasePanel;
class CropPanel;
class LevelPanel;
class RecalerPanel;
class LayersPanel;

// What the screen asks of the engine; tests record or replace parts.
struct ViewerEngine {
  std::function<int64_t(int64_t handle)> cloudCount;
  // Runs on the calling thread with that thread's engine binding.
  std::function<CloudData(int64_t handle, int64_t maxN)> fillCloud;
  std::function<int64_t()> cpuCap;
  std::function<void(int64_t handle)> closeCloud;
  // Below 0 when the write failed.
  std::function<int64_t(int64_t handle, const QString& path)> saveLas;
  std::function<int64_t(int64_t handle, const QString& path)> savePly;
  // The surface-panels JSON text; none when the engine has none.
  std::function<std::optional<QString>(int64_t handle, int64_t refHandle)> surfacePanels;
  // Edits: each answers a new engine cloud, below 1 on failure.
  std::function<int64_t(int64_t handle, double centre, double half)> slice;
  std::function<int64_t(int64_t handle, double nx, double ny, double nz, double centre, double half)> slicePlane;
  // Disks x, y, r in pixels; axis below 0: no band.
  std::function<int64_t(int64_t handle, const std::vector<double>& vp, const std::vector<double>& disks, double w,
                        double h, int axis, double lo, double hi)>
      eraseDisks;
  std::function<int64_t(int64_t handle, const std::vector<double>& vp, const std::vector<double>& polygon, double w,
                        double h)>
      cropPolygon;
  // The cloud turned so that `up` becomes +z, or levelled by the IMU of a bag.
  std::function<int64_t(int64_t handle, double upX, double upY, double upZ)> relevel;
  std::function<int64_t(int64_t handle, const QString& lidarBag, const QString& trajectory)> relevelFromBag;
  // Re-registration: the engine's count of the points inside a lasso, and
  // the cloud with those points (or a range of the scan order) moved.
  std::function<int64_t(int64_t handle, const std::vector<double>& vp, const std::vector<double>& polygon, double w,
                        double h)>
      countPolygon;
  std::function<int64_t(int64_t handle, const std::vector<double>& vp, const std::vector<double>& polygon,
                        const std::vector<double>& matrix, double w, double h)>
      transformPolygon;
  std::function<int64_t(int64_t handle, const std::vector<double>& matrix, double first, double end)> transformRange;
  // Exports: a format code (xyz 0, ply 1, e57 2), a light splat of n gaussians.
  std::function<int64_t(int64_t handle, const QString& path, int format)> saveCloud;
  std::function<int64_t(int64_t handle, const QString& path, int64_t gaussians)> saveSplatLight;
  // The cloud's local origin in its projected system; (0, 0, 0) when not georeferenced.
  std::function<std::vector<double>(int64_t handle)> geoOffset;
  // A cloud file opened in the engine (the layers); below 1 on failure.
  std::function<int64_t(const QString& path)> openCloudFile;
  // The plan JSON of the cloud's storeys, taken from `refHandle` when it is
  // above 0; none when detection fails. Holds the calling thread throughout.
  std::function<std::optional<QString>(int64_t handle, int64_t refHandle)> plan2d;
  static ViewerEngine talvex();
};

// The work of neighbouring subsystems that live on this screen; each does
// nothing (or answers none) until its subsystem lands.
struct ViewerHooks {
  // Per-point opacities of a splat PLY; runs in a background worker.
  std::function<std::optional<std::vector<float>>(const QString& path)> readSplatOpacity;
  // Whether the file's header declares them, answered at once (the toolbar
  // keeps the splat-3D button's slot while they load).
  std::function<bool(const QString& path)> declaresSplatOpacity;
  std::function<void()> recalerSelect;
  std::function<void()> exportGroundRelief;
  // The replay's video export (automatic: the start-up switch's run).
  std::function<void(bool automatic, double speed)> replayExportVideo;
  // The operator-trace mask of a replay (a byte per point, 1 shown) from the
  // cloud, the walk's samples and the base mask (empty: none), in a
  // background worker; masqueTraceOperateurEnIsolat when unset.
  std::function<QFuture<std::vector<uint8_t>>(std::shared_ptr<const CloudData> data, std::vector<double> path,
                                              std::vector<uint8_t> base)>
      traceMask;
  // The scanner photos of a cloud file's project (none without); runs in a
  // background worker.
  std::function<std::shared_ptr<ReplayPhotos>(const QString& cloudPath)> loadReplayPhotos;
  std::function<void(const QJsonArray& levels, std::shared_ptr<const CloudData> data, const QString& name)>
      openMaquette;
  // A file written by the screen or its plan editor (a cloud, a document)
  // joins the application's lists.
  std::function<void(const QString& path)> addWrittenFile;
  // The controls of the exports, walk and replay.
  std::function<void(int style)> makeVideo;
  std::function<void(int index)> exportCloud;
  std::function<void()> exportSplatLight;
  std::function<void()> share;
  std::function<void(const QString& path)> openSplatViewer;
  // Whether the outside point-cloud program is installed.
  std::function<bool()> externalProgramFound;
  std::function<void()> openExternal;
  // A file to read for a tool (title, extensions); none: the tool's own dialog.
  std::function<QString(const QString& title, const QStringList& extensions)> openFile;
  // EPSG code of the coordinate system chosen in the application, if any.
  std::function<std::optional<int>()> currentEpsg;
};

// An extra cloud shown over the main one.
struct ViewerLayer {
  QString name;
  int64_t handle = 0;
  std::shared_ptr<const CloudData> points;
  QRgb color = 0xFFFFFFFF;
  QString path;
  bool visible = true;
};

class ViewerScreen : public Screen {
  Q_OBJECT
  friend class ViewerLayout;
  friend class SlicePanel;
  friend class ErasePanel;
  friend class CropPanel;
  friend class LevelPanel;
  friend class RecalerPanel;

 public:
  static constexpr int64_t gpuCap = 16'000'000;

  // The engine and hooks are taken at construction; tests pass their own.
  ViewerScreen(std::shared_ptr<const CloudData> data, QString name, int64_t handle, QString path,
               ViewerEngine engine = ViewerEngine::talvex(), ViewerHooks hooks = {}, QWidget* parent = nullptr);
  ~ViewerScreen() override;

  void refresh() override;

  // "1500000" -> "1 500 000".
  static QString fmt(int64_t n);
  static bool gpuDebug();
  // The scanner's LiDAR bag in the cloud's folder or up to three above.
  static std::optional<QString> findProjectBag(const QString& cloudPath);
  // "las" for a LAS or LAZ cloud, else "ply".
  static QString saveExtFor(const QString& cloudPath);

  // Display options (the controls call these).
  void setGpu(bool on);
  void toggleSurfaces();
  void toggleEdl();
  void setPointScale(double scale, bool dragEnded);
  void setXrayGain(double gain);
  void setSplatCull(double cut);
  void setColorMode(ColorMode mode);
  void onGpuFailed();
  // Switches the active tool (the active one's button leaves it); pending
  // eraser strokes are applied first. Runs on the next event-loop turn.
  void setTool(Tool tool);
  void confirmClose();
  // The engine cloud written next to the shown file; none when it failed,
  // `failed` then naming the file that could not be written (left empty
  // when no writer is there to try).
  std::optional<QString> writeCloudFile(int64_t handle, const QString& name, QString* failed = nullptr);
  QString saveExt() const { return saveExtFor(m_path); }

  // Layout pieces shared with the tools.
  static QFrame* glass(QWidget* child, QWidget* parent);
  static QToolButton* toolBtn(const QString& icon, const QString& text, bool active, std::function<void()> onTap,
                              const QString& shortCaption, QWidget* parent);
  QToolButton* segIcon(const QString& icon, const QString& text, ColorMode mode, QWidget* parent);
  bool compactBar() const { return width() < 1500; }
  int nameChipWidth() const;
  ViewerLayout& viewerLayout() { return *m_layout; }

  // Surface panels: not fetched, fetched and hidden, or shown.
  void togglePanels();
  bool panelsFetched() const { return m_panels != nullptr; }
  bool panelsShown() const { return m_showPanels; }
  PanelList panels() const { return m_panels; }
  // An edit replaced the engine cloud: panels go back to not fetched.
  void dropPanels();
  // The stations rows, read once per screen.
  const std::vector<StationsRow>& stations();
  // Clears the house view (mode and mask).
  void leaveHouseView();
  // Sets the house view's mode and mask as computed by the house view.
  void setHouseMode(std::optional<QString> mode, PointMask mask);
  bool houseViewOn() const { return m_houseMode.has_value(); }
  // The house view "high", "top" or "eye": the cut is computed once per
  // point record, then moved only by nudges.
  void setHouseView(const QString& mode);
  void computeRoofCut();
  void nudgeRoofCut(double dz);
  void applyHouseMask();
  std::optional<QString> houseMode() const { return m_houseMode; }
  std::optional<double> roofCut() const { return m_roofCut; }
  // The floor found with the cut, else the cloud's lowest z.
  double houseFloor() const;
  PointMask houseMask() const { return m_houseMask; }
  // Walk mode: a first-person camera at eye height, stopped by the walls of
  // the surface panels, with a mini map. The first switch-on loads the panels.
  void toggleWalk();
  bool walking() const { return m_walking; }
  // The flag alone, for the controls.
  void setWalking(bool on);
  // x0, y0, x1, y1, z low, z high per wall of the panels; none before they load.
  std::shared_ptr<const std::vector<float>> wallSegs() const { return m_wallSegs; }
  // The mini map's points (x, y), made at each walk or replay start.
  std::shared_ptr<const std::vector<float>> miniPts() const { return m_miniPts; }
  // The mini map's place in the view while walking or replaying; none otherwise.
  std::optional<QRectF> miniMapBox() const;
  // Earlier engine handles, oldest first.
  std::vector<int64_t>& undoStack() { return m_undoStack; }
  void setBusy(bool busy);
  // Shows the engine cloud `handle` in place of the shown one, which goes on
  // the undo stack; the tool stays. `moves`: see reload.
  void reloadCloud(int64_t handle, bool moves = false) { reload(handle, true, moves); }
  // The ground control panel, made on first use; its list outlives tool switches.
  GcpPanel* gcpPanel();
  bool capped() const { return m_engineCount > 0 && m_engineCount > (m_cloudData ? m_cloudData->count : 0); }
  // How many points the main cloud's drawn copy may hold: the road's cap,
  // the same before and after an edit.
  int64_t shownCap() const;

  // State, read by tests and by the tools.
  const QString& cloudPath() const { return m_path; }
  const QString& cloudName() const { return m_name; }
  const ViewerEngine& engine() const { return m_engine; }
  std::shared_ptr<const CloudData> cloudData() const { return m_cloudData; }
  int64_t handle() const { return m_handle; }
  int64_t engineCount() const { return m_engineCount; }
  ColorMode colorMode() const { return m_colorMode; }
  double pointScale() const { return m_pointScale; }
  double xrayGain() const { return m_xrayGain; }
  double splatCull() const { return m_splatCull; }
  bool useGpu() const { return m_useGpu; }
  bool gpuUnavailable() const { return m_gpuUnavailable; }
  bool edl() const { return m_edl; }
  bool surfaces() const { return m_surfaces; }
  bool busy() const { return m_busy; }
  bool dirty() const { return m_dirty; }
  void setDirty(bool dirty) { m_dirty = dirty; }
  Tool tool() const { return m_tool; }
  bool prefsLoaded() const { return m_prefsLoaded; }
  QSizeF viewSize() const { return m_viewSize; }
  std::optional<QString> projectBag() const { return m_projectBag; }
  bool fillRunning() const;
  double sliceCenter() const { return m_sliceCenter; }
  double sliceHalfThickness() const { return m_sliceHalf; }
  const std::vector<QPointF>& cropPolygon() const { return m_cropPolygon; }
  std::vector<QPointF>& lasso() { return m_cropPolygon; }
  bool replayAvailable();
  std::vector<ViewerLayer>& layers() { return m_layers; }
  CloudViewController& controller() { return m_controller; }
  CloudView* view() const { return m_view; }
  bool left() const { return m_left; }

  // Picking and measuring (the cloud view's callbacks call these).
  PickScene pickScene() const;
  std::optional<Vec3> pickWorld(QPointF position) const { return snapRadius(pickScene(), position, 4, 40); }
  std::optional<Vec3> snap(QPointF position) const { return snapRadius(pickScene(), position, 1, 30); }
  void onScreen(QPointF position);
  void onHover(QPointF position);
  MeasureState& measureState() { return m_measure; }
  // The slice axis: 0 x, 1 y, 2 z.
  int sliceAxis() const { return m_sliceAxis; }
  // Conversions shared with the editing tools and the walk replay.
  std::optional<QPointF> projectScreen(const Vec3& p) const;
  std::optional<QPointF> screenToWorld(QPointF position, double z) const;
  // What the tools draw over the cloud, from the current state and camera.
  OverlayPainter overlayPainter() const;

  // --- editing tools --------------------------------------------------------------------
  // Every edit takes one road: the engine answers a new cloud, reload shows
  // it and stacks the replaced one for undo.
  //
  // Installs an edit's cloud; false (and the cloud closed, "sel_empty"
  // shown) when it holds no point, or when the screen was left. `moves`:
  // the edit moved points (levelling, re-registration, a ground-control
  // fit), so the clouds before it no longer stand where the new one does.
  bool reload(int64_t handle, bool keepAliveTool = true, bool moves = false);
  // The cloud whose storeys are the shown one's: the oldest on the undo
  // stack that no moving edit separates from it (removals such as crop and
  // erase keep it); 0 when that is the shown cloud itself.
  int64_t referenceHandle() const;
  // Back to the cloud before the last edit; the current one is closed.
  void undoEdit();
  bool edited() const { return m_dirty; }
  // The display mask of the active tool (none: every point drawn).
  PointMask displayMask() const { return m_mask; }
  // The view-projection of the view as it is now.
  ViewProj vp() const;
  QSizeF viewportSize() const;

  // Slab state and its operations.
  bool slicePro() const { return m_slicePro; }
  double sliceAngle() const { return m_sliceAngle; }
  double footprintAngle() const { return m_footprintAngle; }
  bool showPlanes() const { return m_showPlanes; }
  QString thicknessField() const { return m_thicknessText; }
  Vec3d sliceNormalNow() const { return sliceNormal(m_sliceAxis, m_sliceAngle); }
  double vMin() const;
  double vMax() const;
  std::optional<double> dirMin() const { return m_dirMin; }
  std::optional<double> dirMax() const { return m_dirMax; }
  void recomputeDirRange();
  void resetToFullSlab();
  PointMask computeSliceMask() const;
  // Marks an interaction, applies `change` and recomputes the slab mask.
  void updateSlice(const std::function<void()>& change);
  void setSliceMode(bool pro);
  void setSliceAxis(int axis);
  void setSliceOrientation(double degrees);
  void setSlicePosition(double centre);
  void setSliceHalf(double half);
  void submitThickness(const QString& text);
  void setShowPlanes(bool on);
  void sliceShowAll();
  // The cached robust extent of the shown cloud.
  const Extent& empriseCoupe();
  std::optional<QPointF> lowHandle() const;
  std::optional<QPointF> highHandle() const;
  bool sliceGrabStart(QPointF pos);
  void sliceGrabMove(QPointF pos);
  void sliceGrabEnd();
  std::optional<QString> sliceGrabKind() const { return m_grab ? std::optional(m_grab->kind) : std::nullopt; }
  // The engine's copy of the slab; below 1 on failure.
  int64_t engineSlice();
  void extractSlice();
  void saveSliceLayer(const QString& name);
  void saveLayersState();
  QString layersStatePathNow() const { return layersStatePath(m_path); }

  // Eraser state and its operations.
  const std::vector<std::array<double, 3>>& eraseStrokes() const { return m_eraseStrokes; }
  double brushRadius() const { return m_brushRadius; }
  void setBrushRadius(double r);
  bool eraseBand() const { return m_eraseBand; }
  void toggleBandLimit(bool on);
  void computeFloorCeil();
  std::optional<double> bandFloor() const { return m_bandLo; }
  std::optional<double> bandCeiling() const { return m_bandHi; }
  double bandMarginLo() const { return m_bandMarginLo; }
  double bandMarginHi() const { return m_bandMarginHi; }
  void setBandMargins(double fromFloor, double fromCeiling);
  std::pair<double, double> bandBounds() const;
  void buildEraseCache(const ViewProj& vp);
  const std::optional<EraseCache>& eraseCache() const { return m_eraseCache; }
  void eraseAt(QPointF pos);
  void restoreAll();
  // Sends the pending strokes to the engine, then runs `then` (also when
  // nothing was pending or the engine refused).
  void commitErase(std::function<void()> then = {});
  void validateErase();

  // Crop.
  void applyCrop();
  // The shown cloud written under `name`; false when blank or the write failed.
  bool saveEdited(const QString& name);
  QWidget* toolPanelWidget(Tool tool);

  // Levelling: picks on a surface that should be horizontal, or gravity.
  static constexpr double steepTilt = 60;
  const std::vector<Vec3d>& levelPoints() const { return m_levelPoints; }
  std::optional<Vec3d> levelNormal() const { return m_levelNormal; }
  std::optional<double> levelTilt() const { return m_levelTilt; }
  void addLevelPoint(const Vec3d& p);
  void recomputeLevel();
  void clearLevel();
  void applyLevel();
  void autoLevelFromGravity();

  // Re-registration of a part: a lasso or a range of the scan order, moved
  // by handles and buttons, then sent to the engine.
  bool recalSelected() const { return m_recalVp && m_recalPivot; }
  int64_t recalCount() const { return m_recalCount; }
  std::optional<Vec3d> recalPivot() const { return m_recalPivot; }
  double recalRadius() const { return m_recalRadius; }
  std::array<double, 4> recalMove() const { return {m_recalDx, m_recalDy, m_recalDz, m_recalRot}; }
  void setRecalMove(double dx, double dy, double dz, double rot);
  std::pair<double, double> recalRange() const { return m_recalRange; }
  bool recalByRange() const { return m_recalByRange; }
  std::shared_ptr<const std::vector<float>> recalPreview() const { return m_recalPreview; }
  void recalerSelect();
  void recalerRange(std::pair<double, double> range, bool engage = false);
  void applyRecalage();
  void clearRecalage();
  std::array<double, 16> recalerMatrix() const;
  QString movLabel() const;
  Vec3d recalerPivotWorld() const;
  Vec3d recalerRotWorld() const;
  std::optional<QPointF> recalerHandleCentre() const;
  std::optional<QPointF> recalerHandleRot() const;
  bool recalerGrabStart(QPointF pos);
  void recalerGrabMove(QPointF pos);
  void recalerGrabEnd();
  std::optional<QString> recalerGrabKind() const { return m_recalGrab ? std::optional(m_recalGrab->kind) : std::nullopt; }

  // --- 2-D plan ------------------------------------------------------------------------
  // "<cloud folder>/<cloud name without extension, cleaned>-plan2d.json".
  QString planFilePath() const;
  // Opens the plan editor on the saved plan, else on the storeys the engine
  // finds (pending eraser strokes applied first); a "reset" from the editor
  // deletes the file and detects again.
  void generatePlan();
  // The open plan editor, if any.
  PlanScreen* planEditor() const;

  // Exports of the shown cloud beside its file: 0 xyz, 1 ply, 2 e57, 5 las.
  void exportCloud(int index);
  // The light splat's choices for a cloud of `count` points: (text key, gaussians).
  static std::vector<std::pair<QString, int64_t>> splatChoices(int64_t count);
  // "<base>-splat-<M>M.ply" in `folder`, then "-1", "-2"... before ".ply".
  static QString splatPath(const QString& folder, const QString& base, int64_t gaussians);
  void exportSplatLight();
  void writeSplatLight(int64_t gaussians);
  // The ground's shaded relief as a PNG with its world file: the path from
  // QUARLIS_RELIEF_OUT, else from a save dialog.
  void exportGroundRelief();
  void exportGroundReliefTo(const QString& path);
  // Where the world file of a relief image goes: ".png" becomes ".pgw", any
  // other path gets ".pgw" added.
  static QString worldFilePath(const QString& imagePath);

  // --- walk replay -----------------------------------------------------------------------
  // A follow camera travels the cloud's trajectory at eye height; the user
  // pauses, seeks, changes speed and looks around by dragging.
  //
  // The trajectory text of the shown cloud (see trajectoryFileFor).
  std::optional<QString> replayFile() const { return trajectoryFileFor(m_path); }
  // The trajectory file's positions where the shown cloud lies.
  std::vector<TumPose> placeTrajectory(std::vector<TumPose> poses) const;
  // Asks whether to play the walk or record it as a video.
  void replayChoice();
  // Reads the trajectory in the background and starts the replay.
  void startReplay();
  void stopReplay();
  // `elapsedUs`: microseconds since the ticker started.
  void replayTick(int64_t elapsedUs);
  void applyReplayCamera();
  void replaySeek(double x);
  void toggleReplayPlaying();
  void setReplaySpeed(double speed);
  bool replayActive() const { return m_replayActive; }
  bool replayPlaying() const { return m_replayPlaying; }
  double replaySpeed() const { return m_replaySpeed; }
  double replayTime() const { return m_replayTime; }
  const std::optional<PathReplay>& replay() const { return m_replay; }
  std::optional<PathReplay::Heading> replayHeading() const { return m_replayHeading; }
  double replayYawOffset() const { return m_replayYawOffset; }
  double replayPitchOffset() const { return m_replayPitchOffset; }
  int replayGeneration() const { return m_replayGen; }
  PointMask traceMask() const { return m_traceMask; }
  std::shared_ptr<ReplayPhotos> replayPhotos() const { return m_replayPhotos; }
  // The photo side of the replay.
  void replayUpdatePhotos(double position, bool force = false);
  void setReplayTexture(bool on);
  bool replayTexture() const { return m_replayTexture; }
  const std::shared_ptr<GpuPhoto>& replayGpuPhoto() const { return m_replayGpuPhoto; }
  const std::vector<std::shared_ptr<GpuPhoto>>& replayGpuPhotos() const { return m_replayGpuPhotos; }
  int replayTextureGeneration() const { return m_replayTextureGen; }
  const std::optional<std::map<QString, PhotoCalib>>& replayCalib() const { return m_replayCalib; }
  const std::map<QString, int>& replayTurns() const { return m_replayTurns; }
  const std::optional<std::vector<LidarPose>>& replayPoses() const { return m_replayPoses; }
  QFrame* replayPhotoPanel() const { return m_replayPhotoPanel; }
  ReplayPhotoCell* replayPhotoCell(const QString& camera) const;
  // Tests drive the ticks themselves after stopping this.
  QTimer* replayTicker() const { return m_replayTicker; }
  QFrame* replayPanel() const { return m_replayPanel; }
  // Records the replay as an MP4 in the project folder, frame by frame on
  // the event loop; `automatic` is the start-up switch's unattended run,
  // which ends the program with the outcome.
  void exportReplayVideo(bool automatic, double speed);
  bool videoExporting() const { return m_videoExporting; }
  double videoProgress() const { return m_videoProgress; }
  // The recording stops before its next frame and its file is deleted.
  void cancelReplayVideo() { m_videoCancel = true; }
  // How the unattended recording ends the program; tests record the status.
  static std::function<void(int status)> endProgram;
  // Tests: the recording's frames from here instead of the view's render,
  // and ffmpeg found here instead of in the usual places.
  static std::function<std::optional<QImage>()> videoFrameSource;
  static std::function<std::optional<QString>()> locateFfmpeg;

  // Layers: extra clouds over the main one, remembered beside the cloud.
  bool mainVisible() const { return m_mainVisible; }
  void setMainVisible(bool on);
  void setLayerVisible(size_t index, bool on);
  void removeLayer(size_t index);
  // Reads the layers file and opens its clouds (on the next event-loop turn).
  void loadLayersState();

 signals:
  // The screen was left (its page is being closed).
  void closed();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void buildControls();
  void refreshOverlay();
  void rebuild();
  void applyPrefs();
  void startFill();
  void replaceCloud(CloudData record);
  void refillNow(int64_t cap);
  void loadSplatOpacity();
  void afterFirstFrame();
  void runAutomation(const QString& what);
  void moveRecalerDemo();
  void openMaquetteDemo();
  void leave();
  void showCloseDialog();
  void beginReplay(PathReplay model);
  void setReplayTime(double t);
  void buildReplayPanel();
  void refreshReplayPanel();
  void refreshReplayClock();
  void placeReplayPanel();
  void loadReplayCalibration();
  void replayBuildTexture(const ReplayPhotoEntry& entry, const QByteArray& jpeg);
  void showReplayPhotos();
  void placeReplayPhotoPanel();
  void dropReplayPhotos();
  bool onReplayKey(QKeyEvent* event);
  // Asks the engine for the surface panels (the oldest undo handle as
  // reference) and keeps them with their walls; false when it has none.
  bool fetchPanels();
  // Walk mode's pieces.
  void finishToggleWalk();
  void buildWallSegs();
  void attachCollision();
  bool onWalkKey(QKeyEvent* event);
  void buildMiniPts();
  void paintMiniMap(QPainter& painter, QSize size) const;
  // The replay's trace mask: waits for the full fill, then runs the worker.
  void startTraceMask(int generation);
  void computeTraceMask(int generation);
  void startReplayVideo(bool automatic, double speed);
  // The video speed dialog: the chosen speed, none when cancelled.
  std::optional<double> askVideoSpeed(double current);
  void replayVideoRecorded(const QString& path, const std::optional<QString>& error, bool cancelled);
  struct ReplayVideoRun;  // the stages of one recording (viewer_replay_video.cpp)
  CloudViewConfig viewConfig();
  // Drops every cache of the shown cloud.
  void setCloud(std::shared_ptr<const CloudData> data);
  void setMask(std::vector<uint8_t> mask);
  void afterSetTool(Tool tool);
  void closeHandle(int64_t handle);
  void forgetHandle(int64_t handle);
  // A layer's engine cloud joins (or leaves) what the screen closes.
  void ownLayer(int64_t handle, bool owned);
  void openPlan();
  void showPlanEditor(const QString& planJson, const QString& planPath);

  // Inputs.
  QString m_name;
  QString m_path;
  ViewerEngine m_engine;
  ViewerHooks m_hooks;

  CloudViewController m_controller;
  std::shared_ptr<const CloudData> m_cloudData;
  int64_t m_handle;
  int64_t m_engineCount = 0;
  ColorMode m_colorMode = ColorMode::height;
  double m_xrayGain = 1;
  double m_splatCull = 0;
  double m_pointScale = 1;
  bool m_useGpu = false;
  bool m_gpuUnavailable = false;
  bool m_edl = true;
  bool m_surfaces = false;
  bool m_busy = false;
  bool m_dirty = false;
  Tool m_tool = Tool::none;
  bool m_prefsLoaded = false;
  QSizeF m_viewSize{1, 1};
  std::optional<QString> m_projectBag;
  std::optional<std::vector<float>> m_splatOpacity;
  bool m_splatDeclared = false;  // opacities on their way: their button's slot is kept
  bool m_showPanels = false;
  PanelList m_panels;
  std::optional<QString> m_houseMode;
  PointMask m_houseMask;
  std::optional<double> m_roofCut, m_floorZ;
  std::vector<ViewerLayer> m_layers;
  bool m_mainVisible = true;
  double m_sliceCenter = 0;
  double m_sliceHalf = 0.1;
  bool m_slicePro = false;
  double m_sliceAngle = 0;
  double m_footprintAngle = 0;
  bool m_showPlanes = true;
  std::optional<double> m_dirMin, m_dirMax;
  QString m_thicknessText = QStringLiteral("200");
  std::optional<Extent> m_extent;
  struct SliceGrab {
    QString kind;  // "rot", "low" or "high"
    Vec3d pivot{};
    double startValue = 0, startAngle = 0, otherValue = 0;
    QPointF startPointer;
  };
  std::optional<SliceGrab> m_grab;
  // The active tool's display mask, changed in place by the eraser.
  std::shared_ptr<std::vector<uint8_t>> m_mask;
  std::vector<std::array<double, 3>> m_eraseStrokes;
  std::vector<ViewProj> m_strokeViews;
  std::vector<QSizeF> m_strokeSizes;
  std::optional<ViewProj> m_eraseVp;
  double m_brushRadius = 28;
  bool m_eraseBand = false;
  std::optional<double> m_bandLo, m_bandHi;
  double m_bandMarginLo = 0.5, m_bandMarginHi = 0.5;
  std::optional<EraseCache> m_eraseCache;
  std::optional<QPointF> m_lastBrush;
  QPointer<SlicePanel> m_slicePanel;
  QPointer<ErasePanel> m_erasePanel;
  QPointer<CropPanel> m_cropPanel;
  std::vector<QPointF> m_cropPolygon;
  std::vector<Vec3d> m_levelPoints;
  std::optional<Vec3d> m_levelNormal;
  std::optional<double> m_levelTilt;
  QPointer<LevelPanel> m_levelPanel;
  QPointer<RecalerPanel> m_recalerPanel;
  std::vector<QPointF> m_recalPoly;
  std::optional<ViewProj> m_recalVp;
  QSizeF m_recalView{1, 1};
  std::shared_ptr<const std::vector<float>> m_recalPreview;
  std::optional<Vec3d> m_recalPivot;
  double m_recalRadius = 1.0;
  int64_t m_recalCount = 0;
  double m_recalDx = 0, m_recalDy = 0, m_recalDz = 0, m_recalRot = 0;
  bool m_recalByRange = false;
  std::pair<double, double> m_recalRange{0.75, 1.0};
  struct RecalGrab {
    QString kind;  // "move" or "rot"
    QPointF startWorld;
    double startDx = 0, startDy = 0, startRot = 0, startAngle = 0;
  };
  std::optional<RecalGrab> m_recalGrab;
  QPointer<LayersPanel> m_layersPanel;
  MeasureState m_measure;
  int m_sliceAxis = 2;
  bool m_framed = false;
  bool m_left = false;
  // Shared with background fills, which may return after the screen is gone.
  struct Owned;
  std::shared_ptr<Owned> m_owned;

  bool m_walking = false;
  bool m_walkLoading = false;
  std::shared_ptr<const std::vector<float>> m_wallSegs;
  std::shared_ptr<const std::vector<float>> m_miniPts;
  QObject* m_walkKeys = nullptr;

  // Walk replay.
  std::optional<PathReplay> m_replay;
  std::optional<bool> m_replayAvailable;
  bool m_replayActive = false;
  bool m_replayPlaying = false;
  double m_replaySpeed = 2;
  double m_replayTime = 0;
  QTimer* m_replayTicker = nullptr;
  QElapsedTimer m_replayClock;
  int64_t m_replayLastElapsed = 0;  // microseconds
  double m_replayDt = 1.0 / 60;
  // Seconds of the clock a stalled frame did not advance the replay by.
  double m_replayStalled = 0;
  int64_t m_replayTickCount = 0;
  double m_replayYawOffset = 0, m_replayPitchOffset = 0;
  double m_replayLastYaw = 0, m_replayLastPitch = 0;
  std::optional<PathReplay::Heading> m_replayHeading;
  int m_replayGen = 0;
  PointMask m_traceMask;
  bool m_traceMaskRunning = false;
  bool m_replayPhotosLoading = false;
  // The automated replay tells its progress on standard error.
  bool m_replayTrace = false;
  int64_t m_replayTraceSecond = -1;
  // The photo side: the loaded photos with a thumbnail a camera, the time of
  // the next photo refresh, the photo texture and the latest textures built
  // (a frame in flight may still draw them), the cameras' calibration, their
  // thumbnails' quarter turns and the trajectory's full poses.
  std::shared_ptr<ReplayPhotos> m_replayPhotos;
  QFrame* m_replayPhotoPanel = nullptr;
  ReplayPhotoRow* m_replayPhotoRow = nullptr;
  double m_replayNextPhoto = 0;
  bool m_replayTexture = false;
  std::shared_ptr<GpuPhoto> m_replayGpuPhoto;
  std::vector<std::shared_ptr<GpuPhoto>> m_replayGpuPhotos;
  int m_replayTextureGen = 0;
  std::optional<std::map<QString, PhotoCalib>> m_replayCalib;
  std::map<QString, int> m_replayTurns;
  std::optional<std::vector<LidarPose>> m_replayPoses;
  QToolButton* m_replayTextureButton = nullptr;
  QObject* m_replayKeys = nullptr;
  QFrame* m_replayPanel = nullptr;
  QToolButton* m_replayPlayButton = nullptr;
  QSlider* m_replaySlider = nullptr;
  QLabel* m_replayClockLabel = nullptr;
  std::vector<std::pair<double, QToolButton*>> m_replaySpeedButtons;
  QToolButton* m_replayVideoButton = nullptr;
  // The photo each camera's thumbnail shows now (the video's insets).
  std::map<QString, ReplayPhotos::Photo> m_replayShownPhotos;
  bool m_videoExporting = false;
  bool m_videoCancel = false;
  double m_videoProgress = 0;
  std::vector<int64_t> m_undoStack;
  // Beside each handle of the undo stack, whether that cloud differed from
  // its file: an undo brings back the state it had.
  std::vector<bool> m_editedStack;
  // Where the shown cloud lies against its trajectory file's frame (an
  // applied ground-control fit, row-major 3 x 4), with the one of each cloud
  // on the undo stack.
  std::optional<std::array<double, 12>> m_trajectoryMove;
  std::vector<std::optional<std::array<double, 12>>> m_moveStack;
  // Clouds made by edits that moved points.
  std::set<int64_t> m_movedClouds;
  QPointer<QWidget> m_planEditor;
  std::optional<std::vector<StationsRow>> m_stationsCache;

  CloudView* m_view = nullptr;
  std::unique_ptr<ViewerLayout> m_layout;
  std::unique_ptr<HouseControls> m_houseControls;
  QPointer<GcpPanel> m_gcpPanel;
};

// The close dialog of an edited cloud: a name field with its extension and
// three buttons.
class ViewerCloseDialog : public QDialog {
  Q_OBJECT
 public:
  enum class Choice { cancel, quitWithoutSaving, saveAndQuit };
  ViewerCloseDialog(QWidget* parent, const QString& defaultName, const QString& ext,
                    std::function<void(Choice, QString)> done);
  QLineEdit* nameField() const { return m_field; }
  QPushButton* button(Choice c) const;

 private:
  QLineEdit* m_field;
  QPushButton* m_buttons[3];
};

}  // namespace quarlis::app
