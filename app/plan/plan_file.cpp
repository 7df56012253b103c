/*
 * Reads plan documents from JSON, writes them back, builds the detection request, merges a
 * detection answer into an edited level, and saves to disk at a limited rate. Reading succeeds
 * only if at least one level survives a round trip through the plan model without losing list
 * elements. The writer holds no copy of the plan: it asks its source callback for the text at the
 * moment of writing, so changes made in between are saved together. A failed write leaves the
 * change pending.
 */
#include "app/plan/plan_file.h"

#include "app/core/loc.h"
#include "app/core/ui_common.h"

#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarlis::app {

namespace {

// An absent key passes; a key that is present with another type, null included, does not.
bool numberOrAbsent(const PlanJson& level, const char* key)
{
  const auto it = level.find(key);
  return it == level.end() || it->is_number();
}

bool pointOrAbsent(const PlanJson& level, const char* key)
{
  const auto it = level.find(key);
  return it == level.end() || (it->is_array() && it->size() == 2 && (*it)[0].is_number() && (*it)[1].is_number());
}

// (x, y) turned by d about the origin, in place; a member that is not a
// number pair is left as it is.
void turnPair(PlanJson& p, double c, double s)
{
  if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number())
    return;
  // Both coordinates are read before either is written, since p[1] still needs the old x.
  const double x = p[0].get<double>(), y = p[1].get<double>();
  p[0] = x * c - y * s;
  p[1] = x * s + y * c;
}

// An item without numeric x and y is left alone, angle included. Otherwise its own angle grows by
// d as well, a missing "a" counting as 0.
void turnXY(PlanJson& item, double c, double s, double d)
{
  if (!item.is_object() || !item.contains("x") || !item.contains("y") || !item["x"].is_number() ||
      !item["y"].is_number())
    return;
  const double x = item["x"].get<double>(), y = item["y"].get<double>();
  item["x"] = x * c - y * s;
  item["y"] = x * s + y * c;
  const double a = item.contains("a") && item["a"].is_number() ? item["a"].get<double>() : 0.0;
  item["a"] = a + d;
}

}  // namespace

// Detects silent loss by comparing list lengths before and after a round trip: if 5 walls are
// stored and 4 come back, the level is not whole. A list that is absent passes.
bool planLevelReadsWhole(const PlanJson& level)
{
  const auto data = PlanData::fromJson(level);
  if (!data)
    return false;
  for (const char* key : {"angle", "hspmean", "carrez", "underlay_rotation"})
    if (!numberOrAbsent(level, key))
      return false;
  if (!pointOrAbsent(level, "underlay_pivot"))
    return false;
  // What reads, written again: every element of a present list must be there.
  const PlanJson read = planLevelToJson(*data, planItemsFromJson(level));
  for (const char* key : {"walls", "arcs", "doors", "velux", "carrezline", "openings", "labels", "measures",
                          "symbols", "stairs", "cloud_erase"}) {
    const auto it = level.find(key);
    if (it == level.end())
      continue;
    if (!it->is_array() || it->size() != read[key].size())
      return false;
  }
  return true;
}

std::optional<PlanDocument> readPlanDocument(std::string_view text)
{
  const auto doc = parsePlanJson(text);
  if (!doc || !doc->is_object())
    return std::nullopt;
  PlanDocument out;
  const auto levels = doc->find("levels");
  if (levels != doc->end() && levels->is_array()) {
    for (const auto& level : *levels)
      out.levels.push_back(level);
    // Needed before the clamp below, where size() - 1 would wrap around for an empty list.
    if (out.levels.empty())
      return std::nullopt;
    double active = 0;
    const auto a = doc->find("active");
    if (a != doc->end() && a->is_number())
      active = std::trunc(a->get<double>());
    // Clamped as a double, so that a huge stored value never reaches the int cast. With 3 levels,
    // 7.9 becomes 2 and -1 becomes 0.
    out.active = int(std::clamp(active, 0.0, double(out.levels.size() - 1)));
  } else {
    // Without a "levels" array the whole object is taken as the single level.
    out.levels.push_back(*doc);
  }
  if (planLevelReadsWhole(out.levels[size_t(out.active)]))
    return out;
  // The stored active level does not read whole, so the first one that does becomes active. The
  // others stay in the list unchanged.
  for (size_t i = 0; i < out.levels.size(); ++i)
    if (planLevelReadsWhole(out.levels[i])) {
      out.active = int(i);
      return out;
    }
  return std::nullopt;
}

std::string planDocumentText(const std::vector<PlanJson>& levels, int active)
{
  PlanJson doc = PlanJson::object();
  doc["version"] = 2;
  doc["levels"] = PlanJson::array();
  for (const PlanJson& level : levels)
    doc["levels"].push_back(level);
  doc["active"] = active;
  return doc.dump();
}

std::string planDetectionRequest(double floor, double ceiling, bool top,
                                 const std::vector<std::vector<double>>& erase)
{
  PlanJson req = PlanJson::object();
  req["floor"] = floor;
  req["ceil"] = ceiling;
  req["top"] = top;
  req["erase"] = PlanJson::array();
  for (const auto& poly : erase) {
    PlanJson flat = PlanJson::array();
    for (double v : poly)
      flat.push_back(v);
    req["erase"].push_back(std::move(flat));
  }
  return req.dump();
}

std::optional<PlanJson> mergeDetectedLevel(const PlanJson& current, const PlanJson& answer)
{
  if (!answer.is_object() || !current.is_object())
    return std::nullopt;
  // Starting from the current level keeps what detection does not supply, such as labels,
  // measures, symbols and stairs.
  PlanJson level = current;
  const auto angleOf = [](const PlanJson& j, double otherwise) {
    const auto it = j.find("angle");
    return it != j.end() && it->is_number() ? it->get<double>() : otherwise;
  };
  const double oldAngle = angleOf(current, 0);
  // An answer without a numeric angle counts as unturned, so d is 0 and nothing moves.
  const double newAngle = angleOf(answer, oldAngle);
  for (const char* key : {"floor", "ceiling", "angle", "walls", "arcs", "doors", "velux", "hspmean", "carrez",
                          "carrezline", "rooms", "openings"})
    if (const auto it = answer.find(key); it != answer.end())
      level[key] = *it;
  // The kept items are still in the old orientation and must turn with the new walls: from 0.1 to
  // 0.3 they turn by -0.2 rad. Openings come with the answer and are not turned here.
  const double d = oldAngle - newAngle;
  if (std::abs(d) > 1e-6) {
    const double c = std::cos(d), s = std::sin(d);
    if (level.contains("labels") && level["labels"].is_array())
      for (auto& label : level["labels"])
        if (label.is_object() && label.contains("p"))
          turnPair(label["p"], c, s);
    if (level.contains("measures") && level["measures"].is_array())
      for (auto& m : level["measures"])
        if (m.is_object()) {
          if (m.contains("a"))
            turnPair(m["a"], c, s);
          if (m.contains("b"))
            turnPair(m["b"], c, s);
        }
    for (const char* key : {"symbols", "stairs"})
      if (level.contains(key) && level[key].is_array())
        for (auto& item : level[key])
          turnXY(item, c, s, d);
  }
  // The underlay is built again on the new plan, unturned, about its new centre.
  if (level.contains("underlay_rotation"))
    level["underlay_rotation"] = 0.0;
  level.erase("underlay_pivot");
  return level;
}

PlanFileWriter::PlanFileWriter(QString path, Source source, Report report, QObject* parent)
    : QObject(parent), m_path(std::move(path)), m_source(std::move(source)), m_report(std::move(report))
{
  m_timer.setSingleShot(true);
  connect(&m_timer, &QTimer::timeout, this, [this] { write(false); });
}

// Writes nothing, so a pending change reaches the disk only if flush() is called first.
PlanFileWriter::~PlanFileWriter() = default;

// Limits the rate without postponing: a running timer is left alone, so steady editing still gets
// saved. If the last write began 300 ms ago the next starts in 700 ms; after a second or more it
// starts at once from the event loop.
void PlanFileWriter::schedule()
{
  if (m_stopped)
    return;
  m_dirty = true;
  if (m_timer.isActive())
    return;
  // Before the first write the maximum stands in for the elapsed time; 1000 minus it still fits in
  // qint64 and clamps to 0.
  const qint64 since = m_sinceWrite.isValid() ? m_sinceWrite.elapsed() : std::numeric_limits<qint64>::max();
  m_timer.start(int(std::clamp<qint64>(1000 - since, 0, 1000)));
}

// True means there is nothing left to do, which includes a clean or stopped writer. force writes
// even without a pending change.
bool PlanFileWriter::flush(bool force)
{
  if (m_stopped)
    return true;
  if (!m_dirty && !force)
    return true;
  m_timer.stop();
  return write(true);
}

// Final: no method here clears m_stopped, and a pending change is dropped.
void PlanFileWriter::stop()
{
  m_stopped = true;
  m_dirty = false;
  m_timer.stop();
}

bool PlanFileWriter::write(bool alwaysReport)
{
  if (m_stopped)
    return true;
  // A change made from here on asks for another write.
  m_dirty = false;
  // Restarted for failed attempts too, so a failing disk is not tried by the timer more than once
  // a second.
  m_sinceWrite.start();
  const std::string text = m_source();
  // QSaveFile replaces the target only on commit(), so a write that fails partway leaves the
  // previous file intact.
  QSaveFile file(m_path);
  const bool ok = file.open(QIODevice::WriteOnly) && file.write(text.data(), qint64(text.size())) == qint64(text.size()) &&
                  file.commit();
  if (ok) {
    m_failing = false;
    return true;
  }
  // Still unsaved: the next change, or closing, tries again.
  m_dirty = true;
  // Timer writes report only the first failure in a row, while flush() reports each one. m_failing
  // must therefore be set after this test.
  if ((!m_failing || alwaysReport) && m_report)
    m_report(notWrittenText(QFileInfo(m_path).fileName()) + QStringLiteral(" — ") + file.errorString());
  m_failing = true;
  return false;
}

}  // namespace quarlis::app
