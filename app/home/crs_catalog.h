#pragma once
// The catalogue of projected systems the user can pick, read once from the
// asset epsg_crs.json and searched by code or words.
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QString>

#include <optional>
#include <vector>

#include "app/core/crs_entry.h"

namespace quarlis::app {

class CrsCatalog : public QObject {
  Q_OBJECT
 public:
  // The process-wide catalogue (GUI thread), empty until loaded.
  static CrsCatalog& instance();

  explicit CrsCatalog(QString assetPath = QStringLiteral(":/assets/epsg_crs.json"), QObject* parent = nullptr);

  // Completes once the catalogue is loaded; a failed load leaves it unloaded
  // (the future carries the error) so that the next call tries again.
  QFuture<void> load();
  bool loaded() const { return m_loaded; }
  QString lastError() const { return m_lastError; }

  // At most 80 entries in code order; a known code alone gives its entry.
  std::vector<CrsEntry> search(const QString& query) const;
  std::optional<CrsEntry> byCode(int code) const;
  const std::vector<CrsEntry>& entries() const { return m_list; }

  struct Parsed {
    QHash<int, CrsEntry> byCode;
    std::vector<CrsEntry> list;
  };
  // Decodes the asset's text; throws std::runtime_error on malformed content.
  static Parsed parse(const QByteArray& json);

 private:
  QString m_assetPath;
  QHash<int, CrsEntry> m_byCode;
  std::vector<CrsEntry> m_list;
  bool m_loaded = false;
  std::optional<QFuture<void>> m_pending;
  QString m_lastError;
};

// The picker's label of a method: "Transverse Mercator", "Lambert (2SP)"...
QString crsMethodLabel(int method);

}  // namespace quarlis::app
