/*
 * Keeps the document being edited: the stored JSON of its levels, and the active level unpacked
 * into live data that the editor changes. The live data goes back into the JSON when the level is
 * switched or the document is written, so levelJsons() is the way to read all levels as they
 * stand. An edit calls pushUndo() first, changes the data, then calls documentChanged(), which
 * refreshes the dimensions, schedules the write and signals the views. The point underlay is
 * derived from the cloud and rebuilt when the level or its erased zones change. Detection and
 * dialogs answer through callbacks, which check that the state still exists and is open.
 */
#include "app/plan/plan_state.h"

#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/core/project_layout.h"
#include "app/plan/plan_dims.h"
#include "app/plan/plan_rooms.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLocale>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarlis::app {

namespace {

QPointF centre(const PlanRect& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// Reads a point stored as an array of exactly two numbers; a missing key or another shape gives
// nothing, so the caller can fall back.
std::optional<QPointF> pointIn(const PlanJson& level, const char* key)
{
  const auto it = level.find(key);
  if (it == level.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number() || !(*it)[1].is_number())
    return std::nullopt;
  return QPointF((*it)[0].get<double>(), (*it)[1].get<double>());
}

}  // namespace

// Cuts the cloud to the slice between floor and ceiling and returns it seen from above in the plan
// frame, as x, y pairs in one flat list. Points inside an erased outline are left out, and an
// empty result comes back as nullopt.
std::optional<std::vector<float>> buildCloudUnderlay(const CloudData& cloud, double floor, double ceiling,
                                                     double angle, const std::vector<std::vector<double>>& erase)
{
  // The smaller of the declared count and the coordinates present bounds the loop, so it cannot
  // read past the positions.
  const int64_t n = std::min<int64_t>(cloud.count, int64_t(cloud.positions.size() / 3));
  if (n <= 0)
    return std::nullopt;
  // Thins large clouds by a whole step: 600000 points give step 4 and 150000 samples, while
  // anything under 300000 keeps step 1.
  const int64_t step = std::max<int64_t>(n / 150000, 1);
  // World points are turned by minus the level's angle to reach the plan frame; planToWorld() does
  // the reverse.
  const double c = std::cos(angle), s = std::sin(angle);
  // The erase polygons in the plan frame, each with its box.
  struct Poly {
    PlanPolyline pts;
    double x0, y0, x1, y1;
  };
  std::vector<Poly> polys;
  for (const auto& flat : erase) {
    // The box starts inside out, so the first point sets all four sides.
    Poly p{{}, INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (size_t k = 0; k + 1 < flat.size(); k += 2) {
      const QPointF q(flat[k] * c + flat[k + 1] * s, -flat[k] * s + flat[k + 1] * c);
      p.pts.push_back(q);
      p.x0 = std::min(p.x0, q.x());
      p.x1 = std::max(p.x1, q.x());
      p.y0 = std::min(p.y0, q.y());
      p.y1 = std::max(p.y1, q.y());
    }
    // Fewer than three points enclose no area.
    if (p.pts.size() >= 3)
      polys.push_back(std::move(p));
  }
  std::vector<float> out;
  out.reserve(size_t((n / step + 1) * 2));
  const float* pos = cloud.positions.data();
  for (int64_t i = 0; i < n; i += step) {
    const double x = pos[3 * i], y = pos[3 * i + 1], z = pos[3 * i + 2];
    // Keeps a margin of 0.1 on both sides, so a level from 0 to 2.5 takes heights from -0.1 to
    // 2.6. Written as a negated range, the test also drops a NaN height.
    if (!(z >= floor - 0.1 && z <= ceiling + 0.1))
      continue;
    const QPointF q(x * c + y * s, -x * s + y * c);
    // The box comparison comes first and spares most distant points the costlier polygon test.
    const bool erased = std::any_of(polys.begin(), polys.end(), [&](const Poly& p) {
      return q.x() >= p.x0 && q.x() <= p.x1 && q.y() >= p.y0 && q.y() <= p.y1 && planPointDansPoly(q, p.pts);
    });
    if (erased)
      continue;
    out.push_back(float(q.x()));
    out.push_back(float(q.y()));
  }
  if (out.empty())
    return std::nullopt;
  return out;
}

// Returns null when the document cannot be read, so a constructed state starts from a parsed
// document.
std::unique_ptr<PlanState> PlanState::open(PlanOpenArgs args, PlanStateHooks hooks,
                                           std::shared_ptr<PlanServices> services)
{
  auto doc = readPlanDocument(args.planJson);
  if (!doc)
    return nullptr;
  return std::unique_ptr<PlanState>(new PlanState(std::move(args), std::move(hooks), std::move(services), std::move(*doc)));
}

PlanState::PlanState(PlanOpenArgs args, PlanStateHooks hooks, std::shared_ptr<PlanServices> services,
                     PlanDocument doc)
    : m_args(std::move(args)), m_hooks(std::move(hooks)), m_services(std::move(services)),
      m_levels(std::move(doc.levels))
{
  // A default object replaces missing services, so m_services is not null from here on.
  if (!m_services)
    m_services = std::make_shared<PlanServices>();
  // Without a plan path there is no writer: edits live in memory and saving counts as done. The
  // writer asks for the text when it needs it, so it gets the latest edits.
  if (m_args.planPath && !m_args.planPath->isEmpty())
    m_writer = std::make_unique<PlanFileWriter>(
        *m_args.planPath, [this] { return planDocumentText(levelJsons(), m_active); },
        [this](const QString& message) {
          if (m_hooks.snack)
            m_hooks.snack(message);
        });
  applyLevel(doc.active);
  // Units and Carrez follow the country when nothing is stored.
  const QString locale = QLocale::system().name();
  // The system locale name has the form en_US, so the country is found by its suffix.
  const bool imperialCountry = locale.contains(QLatin1String("_US")) || locale.contains(QLatin1String("_LR")) ||
                               locale.contains(QLatin1String("_MM"));
  display.imperial = Prefs::value(QStringLiteral("planImperial"), imperialCountry).toBool();
  display.autoNumber = Prefs::value(QStringLiteral("planAutoNumber"), true).toBool();
  display.roomNames = Prefs::value(QStringLiteral("planRoomNames")).toStringList();
  display.carrez = Prefs::value(QStringLiteral("planCarrez"), locale.startsWith(QLatin1String("fr"))).toBool();
  if (QCoreApplication::instance())
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
      // After a confirmed reset the plan must not be written again, so quitting flushes only a
      // state that was not discarded.
      if (m_writer && !m_discarded)
        m_writer->flush();
    });
}

PlanState::~PlanState()
{
  // The screen and its messages may be gone: a last write, silent.
  m_hooks = {};
  if (m_writer && !m_discarded)
    m_writer->flush();
}

// The stored JSON of the active level lags behind its live data, so that entry is replaced in the
// returned copy.
std::vector<PlanJson> PlanState::levelJsons() const
{
  std::vector<PlanJson> out = m_levels;
  out[size_t(m_active)] = levelToJson();
  return out;
}

// The index is checked before the level is read, so an out-of-range index simply gives false.
bool PlanState::levelReadable(int index) const
{
  return index >= 0 && index < levelCount() && planLevelReadsWhole(m_levels[size_t(index)]);
}

// The turn of the point underlay and its pivot are held outside the data and items, so they are
// added here for applyLevel() to find.
PlanJson PlanState::levelToJson() const
{
  PlanJson level = planLevelToJson(m_data, m_items);
  level["underlay_rotation"] = m_underlayRotation;
  level["underlay_pivot"] = PlanJson::array({m_pivot.x(), m_pivot.y()});
  return level;
}

// Asking for the active level succeeds without reloading it, which keeps its undo history. An
// unreadable level is refused before anything changes.
bool PlanState::switchLevel(int index)
{
  if (index == m_active)
    return true;
  if (!levelReadable(index))
    return false;
  // The live edits must be stored before applyLevel() overwrites them with the other level.
  m_levels[size_t(m_active)] = levelToJson();
  applyLevel(index);
  // The active index is part of the written document, so a switch alone also needs a write.
  documentChanged();
  return true;
}

// Loads a level into the live data and resets what belonged to the previous one. The index must be
// valid and the level readable, because the parse result is used unchecked.
void PlanState::applyLevel(int index)
{
  const PlanJson& level = m_levels[size_t(index)];
  m_active = index;
  m_data = *PlanData::fromJson(level);
  m_bounds = m_data.bounds();
  // Snapshots do not say which level they came from, so keeping them would let undo put one
  // level's walls into another.
  m_undo.clear();
  m_redo.clear();
  input.start.reset();
  input.hover.reset();
  input.guides.clear();
  input.pendingMeasure.reset();
  input.pendingOpening.reset();
  input.eraseStroke.reset();
  input.selSymbol.reset();
  input.selStairs.reset();
  m_underlay.reset();
  m_underlayBase.reset();
  display.orthoImage.reset();
  display.orthoRect.reset();
  display.orthoMode = false;
  m_underlayRotation = 0;
  m_items = planItemsFromJson(level);
  // Needs the floor, ceiling, angle and erased outlines of the new level, so it comes after both
  // the data and the items are read.
  rebuildUnderlayBase();
  // A level with nothing drawn takes its bounds from the cloud points, so the view still has
  // something to frame.
  if (m_bounds.isZero() && m_underlayBase) {
    const auto& u = *m_underlayBase;
    PlanRect r{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (size_t i = 0; i + 1 < u.size(); i += 2) {
      r.left = std::min<double>(r.left, u[i]);
      r.right = std::max<double>(r.right, u[i]);
      r.top = std::min<double>(r.top, u[i + 1]);
      r.bottom = std::max<double>(r.bottom, u[i + 1]);
    }
    if (std::isfinite(r.left))
      m_bounds = r;
  }
  // One pivot per level, kept with the level so that its turn comes back exact.
  const PlanRect dataBounds = m_data.bounds();
  // A stored pivot wins, since the same turn about another point would shift the cloud. Otherwise
  // the pivot is the centre of the drawing, or of the points when nothing is drawn.
  m_pivot = pointIn(level, "underlay_pivot").value_or(centre(dataBounds.isZero() ? m_bounds : dataBounds));
  if (const auto it = level.find("underlay_rotation"); it != level.end() && it->is_number())
    m_underlayRotation = it->get<double>();
  // Runs once both the pivot and the turn are known.
  turnUnderlay();
  restoreExtras();
  // Forced, because the measures still held are those of the previous level.
  refreshAutoDims(true);
  emit changed();
}

void PlanState::restoreExtras()
{
  if (!m_data.walls.empty() && m_data.rooms.empty()) {
    const int level = m_active;
    // Room detection waits for the event loop, so the level is fully loaded first. The level may
    // have changed or the plan been closed by then, hence the check, and the timer is dropped if
    // the state is destroyed.
    QTimer::singleShot(0, this, [this, level] {
      if (m_open && m_active == level)
        recomputeRooms();
    });
  }
}

// Produces the unturned points; turnUnderlay() must follow for the displayed ones to change.
void PlanState::rebuildUnderlayBase()
{
  m_underlayBase.reset();
  if (m_args.cloud && m_args.cloud->count > 0)
    m_underlayBase =
        buildCloudUnderlay(*m_args.cloud, m_data.floor, m_data.ceiling, m_data.angle, m_items.cloudErase);
}

void PlanState::turnUnderlay()
{
  if (!m_underlayBase) {
    m_underlay.reset();
    return;
  }
  if (m_underlayRotation == 0) {
    m_underlay = m_underlayBase;
    return;
  }
  // Always from the unturned points: turns never pile up rounding.
  const double c = std::cos(m_underlayRotation), s = std::sin(m_underlayRotation);
  const double cx = m_pivot.x(), cy = m_pivot.y();
  const auto& base = *m_underlayBase;
  std::vector<float> out(base.size());
  for (size_t i = 0; i + 1 < base.size(); i += 2) {
    const double dx = base[i] - cx, dy = base[i + 1] - cy;
    // Plain rotation about the pivot: with pivot (1, 1) and a quarter turn, the point (3, 1) goes
    // to (1, 3).
    out[i] = float(cx + dx * c - dy * s);
    out[i + 1] = float(cy + dx * s + dy * c);
  }
  m_underlay = std::move(out);
}

// The signature of the data tells whether the dimensions are out of date, so calling this after
// each edit costs little. `force` recomputes even when they are switched off or the signature is
// unchanged.
void PlanState::refreshAutoDims(bool force)
{
  if (!display.autoDims && !force)
    return;
  const uint64_t sig = autoDimsSignature(m_data);
  if (!force && sig == m_autoDimsSig)
    return;
  m_autoDimsSig = sig;
  m_autoMeasures = generateAutoDims(m_data);
}

void PlanState::recomputeRooms()
{
  // The qualifier reaches the free function, which this member's name would hide. The current
  // rooms are passed in, and they stay as they are when there is no result.
  auto rooms = app::recomputeRooms(m_data.walls, m_data.doors, m_data.arcs, m_items.openings, m_data.rooms);
  if (!rooms)
    return;
  m_data.rooms = std::move(*rooms);
  refreshAutoDims();
  emit changed();
}

PlanSnapshot PlanState::snapshot() const
{
  // The values are matched to the fields by position, so their order must follow PlanSnapshot. A
  // new undoable field has to be added both here and in restore().
  return PlanSnapshot{m_data.walls,    m_data.doors,     m_data.carrezline, m_data.rooms,
                      m_items.openings, m_items.labels,   m_data.arcs,       m_data.velux,
                      m_underlayRotation, m_items.symbols, m_items.stairs,   m_items.cloudErase};
}

// Must be called before the edit, as it saves the state to return to. A new edit also ends the
// redo chain, and beyond the limit the oldest snapshot goes.
void PlanState::pushUndo()
{
  m_undo.push_back(snapshot());
  m_redo.clear();
  if (m_undo.size() > size_t(undoLimit))
    m_undo.erase(m_undo.begin());
}

void PlanState::undoLast()
{
  if (m_undo.empty())
    return;
  // The present state goes to the redo list before restore() overwrites it.
  m_redo.push_back(snapshot());
  const PlanSnapshot s = std::move(m_undo.back());
  m_undo.pop_back();
  restore(s);
  documentChanged();
}

void PlanState::redoLast()
{
  if (m_redo.empty())
    return;
  // Pushes directly, because pushUndo() would clear the redo list that is being walked.
  m_undo.push_back(snapshot());
  const PlanSnapshot s = std::move(m_redo.back());
  m_redo.pop_back();
  restore(s);
  documentChanged();
}

// A quick comparison of erased outlines by their number, their point counts and their first and
// last points; the points in between are not compared.
bool PlanState::samePolys(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Points are pairs; a trailing odd number is no point.
    const size_t na = a[i].size() / 2, nb = b[i].size() / 2;
    if (na != nb)
      return false;
    // Two outlines without points are equal, and reading index 0 below would be out of range.
    if (na == 0)
      continue;
    if (a[i][0] != b[i][0] || a[i][1] != b[i][1] || a[i][2 * na - 2] != b[i][2 * nb - 2] ||
        a[i][2 * na - 1] != b[i][2 * nb - 1])
      return false;
  }
  return true;
}

void PlanState::restore(const PlanSnapshot& s)
{
  m_data.walls = s.walls;
  m_data.doors = s.doors;
  m_data.carrezline = s.carrezline;
  m_data.rooms = s.rooms;
  m_data.arcs = s.arcs;
  m_data.velux = s.velux;
  m_items.openings = s.openings;
  m_items.labels = s.labels;
  m_items.symbols = s.symbols;
  m_items.stairs = s.stairs;
  // The restored list may be shorter than the current one, so a selection that now points past its
  // end is dropped.
  if (input.selSymbol && (*input.selSymbol < 0 || size_t(*input.selSymbol) >= m_items.symbols.size()))
    input.selSymbol.reset();
  if (input.selStairs && (*input.selStairs < 0 || size_t(*input.selStairs) >= m_items.stairs.size()))
    input.selStairs.reset();
  // Rebuilding the underlay walks the cloud, so it happens only when the erased outlines differ.
  // The turn starts again from 0 here, and the comparison further down applies the snapshot's own
  // turn.
  if (!samePolys(s.cloudErase, m_items.cloudErase)) {
    m_items.cloudErase = s.cloudErase;
    m_underlayRotation = 0;
    rebuildUnderlayBase();
    turnUnderlay();
    dropOrtho();
  }
  input.start.reset();
  input.pendingMeasure.reset();
  // Angles closer than 1e-9 count as equal, which avoids turning the points for a rounding
  // difference.
  if (std::abs(s.underlayRotation - m_underlayRotation) > 1e-9 && m_underlay) {
    m_underlayRotation = s.underlayRotation;
    turnUnderlay();
    dropOrtho();
  }
  emit changed();
}

// Closes an edit. The dimensions are refreshed before the signal, so listeners redraw with current
// ones, and a discarded plan schedules no write.
void PlanState::documentChanged()
{
  refreshAutoDims();
  if (m_writer && !m_discarded)
    m_writer->schedule();
  emit changed();
}

void PlanState::toast(const QString& text)
{
  if (m_hooks.toast)
    m_hooks.toast(text);
}

void PlanState::rotateCloudBy(double theta)
{
  if (!m_underlay)
    return;
  // Turns add up in this one angle, and the points are then turned once from their unturned
  // positions.
  m_underlayRotation += theta;
  turnUnderlay();
  dropOrtho();
  documentChanged();
}

void PlanState::dropOrtho()
{
  display.orthoImage.reset();
  display.orthoRect.reset();
  // With the image gone, the points are switched on so that the canvas does not lose its
  // background.
  if (display.orthoMode) {
    display.orthoMode = false;
    display.showPoints = true;
  }
}

// Undoes the two steps from cloud to canvas in reverse: first the turn about the pivot, then the
// level's angle. With no turn and an angle of 90 degrees, plan point (1, 0) is world point (0, 1).
QPointF PlanState::planToWorld(QPointF q) const
{
  const double r = -m_underlayRotation;
  const double dx = q.x() - m_pivot.x(), dy = q.y() - m_pivot.y();
  const double ex = m_pivot.x() + dx * std::cos(r) - dy * std::sin(r);
  const double ey = m_pivot.y() + dx * std::sin(r) + dy * std::cos(r);
  const double a = m_data.angle;
  return {ex * std::cos(a) - ey * std::sin(a), ex * std::sin(a) + ey * std::cos(a)};
}

void PlanState::commitCloudErase(const PlanPolyline& outline)
{
  if (outline.size() < 3)
    return;
  pushUndo();
  std::vector<double> flat;
  flat.reserve(outline.size() * 2);
  for (QPointF q : outline) {
    // Outlines are stored in world coordinates, so a later turn of the cloud does not move them
    // off the points they erase.
    const QPointF w = planToWorld(q);
    flat.push_back(w.x());
    flat.push_back(w.y());
  }
  m_items.cloudErase.push_back(std::move(flat));
  if (m_underlay) {
    rebuildUnderlayBase();
    turnUnderlay();
  }
  dropOrtho();
  documentChanged();
}

std::optional<QString> PlanState::exportDir() const
{
  if (!m_args.planPath || m_args.planPath->isEmpty())
    return std::nullopt;
  return ProjectLayout::rootFrom(QFileInfo(*m_args.planPath).absolutePath()) + QStringLiteral("/Plans");
}

// The folder must exist and hold something; the dot entries are left out because they would make
// an empty folder look filled.
bool PlanState::hasExports() const
{
  const auto dir = exportDir();
  return dir && QDir(*dir).exists() && !QDir(*dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty();
}

void PlanState::detectWalls()
{
  // No handle means no engine, and a detection already running is not started twice.
  if (m_args.handle == 0 || m_detecting || !m_open)
    return;
  if (m_data.walls.empty()) {
    runDetection();
    return;
  }
  if (!m_hooks.confirm)
    return;
  QPointer<PlanState> self(this);
  m_hooks.confirm(l10n::tr(QStringLiteral("plan_redetect_confirm")), [self](bool ok) {
    // The answer may come much later, so the conditions are checked again before the existing
    // walls are replaced.
    if (ok && self && self->m_open && !self->m_detecting)
      self->runDetection();
  });
}

// Asks the engine for the level's walls and merges the answer into the level. The work sits in a
// callback, so the progress indicator can be painted before the engine call holds up the thread.
void PlanState::runDetection()
{
  m_detecting = true;
  if (m_hooks.setEngineBusy)
    m_hooks.setEngineBusy(true);
  // The third argument is true when the active level is the last one in the list.
  const QString request = QString::fromStdString(planDetectionRequest(
      m_data.floor, m_data.ceiling, m_active == levelCount() - 1, m_items.cloudErase));
  const int level = m_active;
  QPointer<PlanState> self(this);
  auto painted = [self, request, level] {
    if (!self)
      return;
    PlanState& st = *self;
    std::optional<QString> answer;
    if (st.m_hooks.plan2dLevel) {
      answer = st.m_hooks.plan2dLevel(st.m_args.handle, request);
    } else {
      try {
        answer = Talvex::instance().plan2dLevel(st.m_args.handle, request);
      } catch (const std::exception&) {
        // An engine error becomes a missing answer, which ends in the same message as an
        // unreadable one.
        answer.reset();
      }
    }
    // Checked a second time, because the state may have been destroyed during the engine call.
    if (!self)
      return;
    // The busy flag and the indicator are cleared before the early returns below, or an answer for
    // a level left meanwhile would block later detections.
    st.m_detecting = false;
    if (st.m_hooks.hideProgress)
      st.m_hooks.hideProgress();
    if (st.m_hooks.setEngineBusy)
      st.m_hooks.setEngineBusy(false);
    if (!st.m_open || st.m_active != level)
      return;
    std::optional<PlanJson> merged;
    if (answer)
      if (const auto parsed = parsePlanJson(answer->toStdString()); parsed && parsed->is_object())
        merged = mergeDetectedLevel(st.levelToJson(), *parsed);
    // applyLevel() uses its parse result unchecked, so a merged level that does not read whole is
    // refused and the current one kept.
    if (!merged || !planLevelReadsWhole(*merged)) {
      if (st.m_hooks.snack)
        st.m_hooks.snack(l10n::tr(QStringLiteral("plan_failed")));
      return;
    }
    const auto parsed = parsePlanJson(answer->toStdString());
    const auto walls = parsed->find("walls");
    // Counts the walls in the engine's answer, which is what the message reports, rather than
    // those of the merged level.
    const size_t count = walls != parsed->end() && walls->is_array() ? walls->size() : 0;
    st.m_levels[size_t(level)] = std::move(*merged);
    // Reloading the level also empties the undo list, so undo does not go back past a detection.
    st.applyLevel(level);
    if (st.m_hooks.toast)
      st.m_hooks.toast(l10n::tr(QStringLiteral("plan_walls_detected")) + QStringLiteral(" : ") +
                       QString::number(count));
    st.documentChanged();
  };
  if (m_hooks.showProgress)
    m_hooks.showProgress(painted);
  else
    QTimer::singleShot(0, this, painted);
}

// Units are a preference of the user, not part of the plan, so no document write is scheduled.
void PlanState::setImperial(bool v)
{
  display.imperial = v;
  Prefs::setValue(QStringLiteral("planImperial"), v);
  emit changed();
}

void PlanState::toggleCarrez()
{
  display.carrez = !display.carrez;
  Prefs::setValue(QStringLiteral("planCarrez"), display.carrez);
  emit changed();
}

void PlanState::endPolyline()
{
  if (input.pendingOpening) {
    input.pendingOpening.reset();
    emit changed();
  }
  if (input.start || input.pendingMeasure) {
    input.start.reset();
    input.pendingMeasure.reset();
    input.hover.reset();
    input.guides.clear();
    emit changed();
  }
}

// Escape is taken only while a line, measure or opening is in progress; otherwise it stays
// available to other handlers, such as those that close a window.
bool PlanState::globalKey(const QKeyEvent& e)
{
  if (e.type() != QEvent::KeyPress || e.key() != Qt::Key_Escape)
    return false;
  if (!input.start && !input.pendingMeasure && !input.pendingOpening)
    return false;
  endPolyline();
  return true;
}

bool PlanState::canvasKey(const QKeyEvent& e)
{
  if (e.type() != QEvent::KeyPress)
    return false;
  const bool command = e.modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
  if (e.key() == Qt::Key_Z && command) {
    if (e.modifiers() & Qt::ShiftModifier)
      redoLast();
    else
      undoLast();
    // Consumed even when there was nothing to undo or redo, so the shortcut does not reach another
    // handler.
    return true;
  }
  const bool placing = input.placingSymbol || input.placingStairs;
  if (e.key() == Qt::Key_R && placing) {
    if (input.placingSymbol)
      input.placingSymbol->a -= std::numbers::pi / 4;
    else
      input.placingStairs->a -= std::numbers::pi / 4;
    emit changed();
    return true;
  }
  if (e.key() == Qt::Key_Escape) {
    // One Escape cancels one thing: the erase outline first, then an object waiting to be placed,
    // and only without either the line in progress.
    if (input.eraseStroke) {
      input.eraseStroke.reset();
      input.hover.reset();
      emit changed();
    } else if (!placing) {
      endPolyline();
    } else {
      input.placingSymbol.reset();
      input.placingStairs.reset();
      input.hover.reset();
      emit changed();
    }
    return true;
  }
  return false;
}

// Returns true when there is nothing to write to or the plan was discarded, so leaving is not held
// up in those cases.
bool PlanState::persistNow()
{
  if (!m_writer || m_discarded)
    return true;
  return m_writer->flush(true);
}

bool PlanState::savePending() const { return m_writer && m_writer->pending(); }

void PlanState::leave()
{
  if (!m_open)
    return;
  // The first failed save keeps the screen open. On the next call m_leaveFailed is set, so the
  // state closes even if saving fails again.
  if (!persistNow() && !m_leaveFailed) {
    // The message is up; a second leave goes without the file.
    m_leaveFailed = true;
    return;
  }
  closeWith(QString());
}

void PlanState::confirmReset()
{
  if (!m_hooks.confirmReset || !m_open)
    return;
  QPointer<PlanState> self(this);
  m_hooks.confirmReset([self](bool ok) {
    if (!ok || !self || !self->m_open)
      return;
    // Set before closing, because the destructor and the quit handler would otherwise write back
    // the plan being reset.
    self->m_discarded = true;
    if (self->m_writer)
      self->m_writer->stop();
    self->closeWith(QStringLiteral("reset"));
  });
}

void PlanState::closeWith(const QString& result)
{
  // Cleared before the hook runs, so callbacks still waiting for their turn find the state closed
  // and do nothing.
  m_open = false;
  if (m_hooks.close)
    m_hooks.close(result);
}

}  // namespace quarlis::app
