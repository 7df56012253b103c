#pragma once
// The plan editor's exports: the export menu and the open-exports button of
// its toolbar, where each export goes (the project's Plans folder, else a
// save dialog), the notice after an export, and the outside world the
// exports touch (save dialog, system opener, snack bar) as seams that the
// screen fills with the platform's and tests answer and record.
#include "app/plan/plan_state.h"

#include <QByteArray>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QToolButton;

namespace quarlis::app {

// A snack bar: its text, how long it stays, and an optional action button.
struct PlanSnack {
  QString text;
  int ms = 4000;
  QString actionLabel;  // "" for none
  std::function<void()> action;
};

struct PlanExportSeams {
  // The save dialog: title, suggested file name, the one allowed extension
  // (without point); the chosen path, "" when cancelled.
  std::function<QString(const QString& title, const QString& suggested, const QString& ext)> saveFile;
  // The system's opener (a folder in the file manager, a page in the browser).
  std::function<void(const QUrl&)> openUrl;
  std::function<void(const PlanSnack&)> snack;
};

// One entry of the export menu.
struct PlanExportEntry {
  QString value, label, icon;
};

// The base name of every plan export: the cloud name without its last
// extension ("scan_01.ply" -> "scan_01", "a.b.ply" -> "a.b").
QString planExportBase(const QString& cloudName);

class PlanExports : public QObject {
  Q_OBJECT
 public:
  // `context` is the screen: the dialogs' parent and the snack bars'
  // window; the exports live as long as it. The seams start as the
  // platform's.
  PlanExports(PlanState& state, QWidget* context);
  ~PlanExports() override;

  PlanState& state() { return m_state; }
  const PlanState& state() const { return m_state; }
  QWidget* context() const { return m_context; }
  PlanExportSeams seams;

  // Destinations.
  QString base() const;
  std::optional<QString> exportDir() const;
  bool hasExports() const;
  // Creates the export folder with its parents, then <folder>/<base>-plan.<ext>;
  // none without a plan file or when the folder cannot be created.
  std::optional<QString> autoExportPath(const QString& ext) const;
  // The default path when there is one (no question), else the save
  // dialog; none when the dialog was cancelled.
  std::optional<QString> destination(const QString& ext, const QString& dialogTitle, const QString& suggested);

  // The notice after an export (nothing once the screen has closed): the
  // toolbar is rebuilt and a snack bar of 6 s names the file, with an
  // action opening its folder.
  void notifyExported(const QString& path);
  // A text export: refreshes the automatic dimensions, takes the
  // destination <base>-plan.<ext> (the save dialog titled `dialogTitle`
  // without a default path), writes what `content` makes and shows the
  // notice, or "export_write_failed" when the file could not be written.
  void exportFile(const QString& ext, const QString& dialogTitle, const std::function<QByteArray()>& content);
  // A plain snack bar while the screen is open (the exports' own failures).
  void snack(const QString& text, int ms = 4000);
  bool screenOpen() const;

  // The menu's entries now, in order.
  std::vector<PlanExportEntry> menuEntries() const;
  // What choosing a menu value does: starts that export (it may go on
  // after this returns); an unknown value does nothing.
  void select(const QString& value);
  // Exports still running. An export that goes on after select() returns
  // (a worker, a child process) keeps the job it takes until it is done,
  // so that a driver can wait for every export to end.
  int running() const;
  std::shared_ptr<void> job();

  // The toolbar's buttons, built once by the screen.
  QToolButton* makeOpenExportsButton(QWidget* parent);
  QToolButton* makeMenuButton(QWidget* parent);
  QMenu* menu() const { return m_menu; }

 signals:
  // A notice was shown: the toolbar is to be rebuilt.
  void exported(const QString& path);

 private:
  void fillMenu();

  PlanState& m_state;
  QPointer<QWidget> m_context;
  QPointer<QMenu> m_menu;
  std::shared_ptr<std::atomic<int>> m_running;
};

// The name of a room: that of the first label, in label order, inside its
// polygon; "" when none is.
QString planRoomName(const PlanRoom& room, const std::vector<RoomLabel>& labels);

// Writes a whole file in one operation: on failure an earlier file of that
// name stays as it was.
bool writeExportFile(const QString& path, const QByteArray& bytes);

// Number forms of the export files, never the locale's.
// Shortest text reading back to the same double, with at least one decimal
// ("0.12", "3.0"); exponent form below 1e-6 and from 1e21 ("1e-7", "1e+21").
QString plainNumber(double v);
// Fixed notation with `decimals` digits, exact halves away from zero.
QString fixedNumber(double v, int decimals);

// The exports behind the menu. SVG and DXF are in plan_svg.cpp and
// plan_dxf.cpp; each of the others lives in a file of its own.
void exportSvg(PlanExports& exports);
void exportDxf(PlanExports& exports);
void exportPdf(PlanExports& exports);
void exportDwg(PlanExports& exports);
void exportOrtho(PlanExports& exports);
void export3d(PlanExports& exports);

}  // namespace quarlis::app
