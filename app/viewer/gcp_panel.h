#pragma once
// The ground control point tool's panel: import surveyed points or load the
// scanner's marks, locate each in the cloud, fit the cloud onto them with
// the engine, apply the fit, and save the reports. The viewer hosts it and
// gives it the shown cloud, its picks, its busy state and its reload.
#include <QDialog>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "app/ffi/talvex.h"
#include "app/viewer/gcp.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quarlis::app {

// What the panel needs of the viewer around it.
struct GcpPanelHost {
  std::function<int64_t()> handle;                 // the shown cloud
  std::function<QString()> cloudPath;              // its file
  std::function<std::optional<int>()> epsg;        // the chosen coordinate system
  std::function<bool()> busy;
  std::function<void(bool)> setBusy;
  // Shows `handle` in place of the shown cloud (the old one on the undo
  // stack), then calls `done`.
  std::function<void(int64_t handle, std::function<void()> done)> reload;
  std::function<void()> markEdited;
  // A file to read among the extensions, or empty.
  std::function<QString(const QString& title, const QStringList& extensions)> openFile;
  // Where to save, proposing a name with one extension, or empty.
  std::function<QString(const QString& title, const QString& proposed, const QString& extension)> saveFile;
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
};

class GcpEditDialog;

class GcpPanel : public QWidget {
  Q_OBJECT
 public:
  explicit GcpPanel(GcpPanelHost host, QWidget* parent = nullptr);

  // A click on the cloud while a point is selected: that point's position.
  void pick(const Xyz& point);
  // The shown cloud changed (another file): the scanner marks are looked up again.
  void cloudChanged();
  void refresh();

  const std::vector<Gcp>& gcps() const { return m_gcps; }
  int selected() const { return m_selected; }
  GcpModel model() const { return m_model; }
  double poleHeight() const { return m_poleHeight; }
  const std::optional<GcpFitResult>& fit() const { return m_fit; }
  GcpEditDialog* editDialog() const { return m_edit; }
  // What the reports would hold now.
  GcpReport report() const;

  // The actions of the buttons.
  void importPoints();
  void loadScannerMarks();
  void compute(bool apply);
  void exportReport(bool pdf);
  void editCoords(int index);

 private:
  int usableFitCount() const;
  void dropFit();
  void setPoleText(const QString& text);
  void rebuildRows();

  GcpPanelHost m_host;
  std::vector<Gcp> m_gcps;
  int m_selected = -1;
  GcpModel m_model = GcpModel::yaw;
  double m_poleHeight = 0;
  bool m_marksFromScanner = false;
  std::optional<GcpFitResult> m_fit;
  int m_scannerMarks = 0;

  QLabel* m_scannerHint;
  std::vector<QWidget*> m_scannerGroup, m_listGroup, m_fitGroup;  // shown together
  QPushButton* m_fromScanner;
  QLineEdit* m_pole;
  QPushButton* m_import;
  QToolButton* m_clear;
  QLabel* m_empty;
  QLabel* m_pickHint;
  QListWidget* m_list;
  QComboBox* m_models;
  QLabel* m_need;
  QPushButton* m_compute;
  QLabel* m_rmsFit;
  QLabel* m_rmsCheck;
  QLabel* m_angles;
  QLabel* m_scaleWarning;
  QPushButton* m_apply;
  QPushButton* m_reportCsv;
  QPushButton* m_reportPdf;
  GcpEditDialog* m_edit = nullptr;
};

// The surveyed coordinates of one point; answers through `done` with the
// four texts when validated.
class GcpEditDialog : public QDialog {
  Q_OBJECT
 public:
  GcpEditDialog(QWidget* parent, const Gcp& point);
  QLineEdit* nameField() const { return m_name; }
  QLineEdit* field(int axis) const { return m_coords[axis]; }
  QPushButton* okButton() const { return m_ok; }
  QPushButton* cancelButton() const { return m_cancel; }

 private:
  QLineEdit* m_name;
  QLineEdit* m_coords[3];
  QPushButton* m_ok;
  QPushButton* m_cancel;
};

}  // namespace quarlis::app
