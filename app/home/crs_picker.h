#pragma once
// The modal dialog in which the user searches the CRS catalogue and picks a
// projected system, or none (local ENU in metres).
#include <QDialog>
#include <QFuture>

#include <optional>
#include <vector>

#include "app/core/crs_entry.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace quarlis::app {

class CrsCatalog;

struct CrsPickResult {
  std::optional<CrsEntry> entry;  // none: no projected system
};

class CrsPickerDialog : public QDialog {
  Q_OBJECT
 public:
  CrsPickerDialog(QWidget* parent, CrsCatalog& catalog);

  std::optional<CrsPickResult> result() const { return m_result; }
  QLineEdit* searchField() const { return m_search; }
  QPushButton* noneRow() const { return m_none; }
  QListWidget* resultList() const { return m_list; }
  QPushButton* cancelButton() const { return m_cancel; }
  // The text shown in place of the list ("Loading…", "No result…"), empty when the list shows.
  QString placeholderText() const;
  const std::vector<CrsEntry>& results() const { return m_results; }

 private:
  void showDefaultList();
  void onEdited(const QString& text);
  void refresh();

  CrsCatalog& m_catalog;
  QLineEdit* m_search;
  QPushButton* m_none;
  QStackedWidget* m_area;
  QLabel* m_loading;
  QLabel* m_empty;
  QListWidget* m_list;
  QPushButton* m_cancel;
  std::vector<CrsEntry> m_results;
  bool m_loaded = false;
  std::optional<CrsPickResult> m_result;
};

// Codes shown before the user types, in this order, when the catalogue has them.
inline constexpr int kCrsDefaultCodes[] = {6535, 6539, 6543, 26918, 26919, 6418, 6423, 32618};

// Opens the picker over `context`'s window. The future gives none when the
// dialog is cancelled or dismissed.
QFuture<std::optional<CrsPickResult>> showCrsPicker(QWidget* context);
QFuture<std::optional<CrsPickResult>> showCrsPicker(QWidget* context, CrsCatalog& catalog);

}  // namespace quarlis::app
