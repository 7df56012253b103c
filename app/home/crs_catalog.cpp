/*
 * Turns a JSON table of coordinate systems into a hash for lookups by code and a code-sorted list
 * for searches. load() reads and parses on a worker thread, then stores the outcome on the thread
 * this object lives in. The lookups read the same members without a lock, so they belong on that
 * thread, and they find nothing until a load has succeeded.
 */
#include "app/home/crs_catalog.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/models/extraction_worker.h"

namespace quarlis::app {

// Tests only for a difference from one metre: 0.3048 is off by 0.6952 and gives true.
bool CrsEntry::isFeet() const { return std::abs(unit - 1.0) > 1e-6; }

// The qualified name is needed: a plain unitLabel would find this member and not the free
// function.
QString CrsEntry::unitLabel() const { return quarlis::app::unitLabel(unit); }

QString crsMethodLabel(int method)
{
  switch (method) {
    case 0: return QStringLiteral("Transverse Mercator");
    case 1: return QStringLiteral("Lambert (2SP)");
    case 2: return QStringLiteral("Lambert (1SP)");
    case 3: return QStringLiteral("Krovak");
    case 4: return QStringLiteral("Krovak (JTSK05)");
    case 5: return QStringLiteral("Transverse Mercator (GGRS87)");
  }
  // An unknown number gives an empty label, not an error.
  return QString();
}

CrsCatalog& CrsCatalog::instance()
{
  // Never deleted, so no destructor runs at exit, when the Qt application object may already be
  // gone.
  static CrsCatalog* catalog = new CrsCatalog();
  return *catalog;
}

CrsCatalog::CrsCatalog(QString assetPath, QObject* parent) : QObject(parent), m_assetPath(std::move(assetPath)) {}

namespace {

// The numbers must agree with crsMethodLabel(). Any name not listed here falls through to 2.
int methodNumber(const QString& name)
{
  if (name == QLatin1String("tm")) return 0;
  if (name == QLatin1String("lcc2")) return 1;
  if (name == QLatin1String("krovak")) return 3;
  if (name == QLatin1String("krovak05")) return 4;
  if (name == QLatin1String("ggrs")) return 5;
  return 2;
}

}  // namespace

// One bad entry rejects the whole asset; the message names its key.
CrsCatalog::Parsed CrsCatalog::parse(const QByteArray& json)
{
  QJsonParseError err;
  const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
  if (err.error != QJsonParseError::NoError)
    throw std::runtime_error("epsg_crs.json: " + err.errorString().toStdString());
  if (!doc.isObject())
    throw std::runtime_error("epsg_crs.json: not a JSON object");
  const QJsonObject root = doc.object();
  Parsed out;
  for (auto it = root.begin(); it != root.end(); ++it) {
    bool ok = false;
    const int code = it.key().toInt(&ok);
    const std::string where = "epsg_crs.json: " + it.key().toStdString();
    if (!ok)
      throw std::runtime_error(where + ": the key is not a code");
    // A value that isn't an array becomes an empty one here and is rejected by the next check.
    const QJsonArray v = it.value().toArray();
    if (!it.value().isArray() || v.size() < 2 || !v[0].isString() || !v[1].isString())
      throw std::runtime_error(where + ": malformed entry");
    CrsEntry e;
    e.code = code;
    e.name = v[0].toString();
    e.method = methodNumber(v[1].toString());
    const bool lcc2 = v[1].toString() == QLatin1String("lcc2");
    // Unit, two ellipsoid values and the parameters. With name and method in front, an lcc2 entry
    // needs 11 items and the others 10; further items are ignored.
    const int numbers = lcc2 ? 9 : 8;
    if (v.size() < 2 + numbers)
      throw std::runtime_error(where + ": entry too short");
    double n[9] = {};
    for (int i = 0; i < numbers; ++i) {
      if (!v[2 + i].isDouble())
        throw std::runtime_error(where + ": a number is expected");
      n[i] = v[2 + i].toDouble();
    }
    e.unit = n[0];
    e.a = n[1];
    e.invf = n[2];
    e.p1 = n[3];
    e.p2 = n[4];
    e.p3 = n[5];
    // lcc2 has one parameter more, which moves fe and fn from places 6 and 7 to 7 and 8. Otherwise
    // p4 keeps its default.
    if (lcc2) {
      e.p4 = n[6];
      e.fe = n[7];
      e.fn = n[8];
    } else {
      e.fe = n[6];
      e.fn = n[7];
    }
    out.byCode.insert(code, e);
    out.list.push_back(e);
  }
  // The object yields its keys in text order, "32631" before "4326" but also "10000" before
  // "2154"; search() needs numeric order.
  std::stable_sort(out.list.begin(), out.list.end(),
                   [](const CrsEntry& a, const CrsEntry& b) { return a.code < b.code; });
  return out;
}

QFuture<void> CrsCatalog::load()
{
  if (m_loaded)
    return QtFuture::makeReadyFuture();
  // A load already reading the asset is shared rather than started twice.
  if (m_pending && !m_pending->isFinished())
    return *m_pending;
  // The worker gets a copy of the path and doesn't touch this object. Storing happens in
  // then(this, ...), so that thread's event loop must run for the future to finish.
  const QString path = m_assetPath;
  QFuture<void> f = QtConcurrent::run([path] {
                      QFile file(path);
                      if (!file.open(QIODevice::ReadOnly))
                        throw std::runtime_error("epsg_crs.json: " + file.errorString().toStdString());
                      return parse(file.readAll());
                    })
                        .then(this,
                              [this](Parsed parsed) {
                                m_byCode = std::move(parsed.byCode);
                                m_list = std::move(parsed.list);
                                m_loaded = true;
                                m_lastError.clear();
                              })
                        .onFailed(this, [this](const std::exception& e) {
                          m_lastError = QString::fromStdString(e.what());
                          // Rethrown so that the returned future fails too; without it the caller
                          // would see success.
                          throw;
                        });
  // A failed load stays here as finished, which lets the next call start a new one.
  m_pending = f;
  return f;
}

std::vector<CrsEntry> CrsCatalog::search(const QString& query) const
{
  std::vector<CrsEntry> out;
  const QString q = query.trimmed().toLower();
  if (q.isEmpty())
    return out;
  bool isCode = false;
  const int code = q.toInt(&isCode);
  // A known code gives just its entry. Any other number goes on to the word search and can match
  // part of a code.
  if (isCode) {
    if (auto it = m_byCode.find(code); it != m_byCode.end())
      return {*it};
  }
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  const QStringList words = q.split(blanks, Qt::SkipEmptyParts);
  for (const CrsEntry& e : m_list) {
    const QString name = e.name.toLower();
    const QString digits = QString::number(e.code);
    // Each word may match the name or the digits, in any order.
    const bool all = std::all_of(words.begin(), words.end(),
                                 [&](const QString& w) { return name.contains(w) || digits.contains(w); });
    if (all) {
      out.push_back(e);
      // The list is sorted, so the cut keeps the 80 lowest matching codes.
      if (out.size() == 80)
        break;
    }
  }
  return out;
}

std::optional<CrsEntry> CrsCatalog::byCode(int code) const
{
  if (auto it = m_byCode.find(code); it != m_byCode.end())
    return *it;
  return std::nullopt;
}

}  // namespace quarlis::app
