#pragma once
// The plan editor's menus and item dialogs: the secondary-click menus of the
// move tool (a door, a symbol or stairs, else the wall's thickness), the
// stairs and symbol size dialogs, and the stairs chooser and symbol library
// that start placing a new item. Each opens without a nested event loop and
// applies its answer, with one undo step, only while the editor is open.
#include "app/plan/plan_model.h"

#include <QDialog>
#include <QObject>
#include <QPointF>
#include <QPointer>

#include <array>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quarlis::app {

class PlanState;
class PlanPointer;

// A symbol type of the library with the size a new one gets (metres).
struct PlanLibraryEntry {
  const char* type;
  double w, h;
};
const std::array<PlanLibraryEntry, 14>& planSymbolLibrary();
// New stairs of a kind at (0, 0), unturned, going up; an unknown kind gives
// straight stairs.
PlanStairs planDefaultStairs(const std::string& kind);
// A typed decimal with "," or "." as separator; none when it does not read.
std::optional<double> planReadDecimal(const QString& text);

// The common frame of the item dialogs: title, content, "cancel" and a
// confirm button; light whatever the application's theme when asked.
class PlanItemDialog : public QDialog {
  Q_OBJECT
 public:
  QPushButton* cancelButton() const { return m_cancel; }
  QPushButton* okButton() const { return m_ok; }

 protected:
  PlanItemDialog(QWidget* parent, const QString& title, const QString& okText, bool light);
  QWidget* body() const { return m_body; }
  QLineEdit* numberField(const QString& name, const QString& text);

 private:
  QWidget* m_body;
  QPushButton* m_cancel;
  QPushButton* m_ok;
};

// One wall's thickness, typed in metres or, imperial, in inches. "OK" with
// a text that is no number above 0 leaves the dialog open.
class PlanThicknessDialog : public PlanItemDialog {
  Q_OBJECT
 public:
  PlanThicknessDialog(QWidget* parent, double thickness, bool imperial);
  QLineEdit* field() const { return m_field; }
  QString label() const;
  // Metres, once accepted.
  std::optional<double> value() const { return m_value; }

 private:
  QLineEdit* m_field;
  QLabel* m_label;
  bool m_imperial;
  std::optional<double> m_value;
};

// A copy of stairs edited in place; the level changes only on "ok".
class PlanStairsDialog : public PlanItemDialog {
  Q_OBJECT
 public:
  PlanStairsDialog(QWidget* parent, const PlanStairs& stairs);
  // The copy with the typed values (a field that does not read keeps its
  // value); none when the width or length is no number above 0 or the
  // steps fewer than 2.
  std::optional<PlanStairs> result() const;
  const PlanStairs& copy() const { return m_copy; }
  void setKind(const std::string& kind);

 private:
  void follow();

  PlanStairs m_copy;
  std::array<QPushButton*, 3> m_kinds{};
  QLabel* m_widthLabel;
  QLineEdit *m_width, *m_length, *m_steps;
  QWidget* m_lengthBox;
  QCheckBox* m_up;
};

class PlanSymbolDimsDialog : public PlanItemDialog {
  Q_OBJECT
 public:
  PlanSymbolDimsDialog(QWidget* parent, const PlanSymbol& symbol);
  // Width and depth, when both read as numbers above 0.
  std::optional<std::pair<double, double>> result() const;

 private:
  QLineEdit *m_width, *m_depth;
};

// Previews to choose from: the stairs kinds, or the library's symbols in
// four columns. A click closes the dialog with its choice.
class PlanChoiceDialog : public PlanItemDialog {
  Q_OBJECT
 public:
  static PlanChoiceDialog* stairsChooser(QWidget* parent);
  static PlanChoiceDialog* symbolLibrary(QWidget* parent);
  const std::optional<std::string>& chosen() const { return m_chosen; }

 private:
  PlanChoiceDialog(QWidget* parent, const QString& title);
  void addChoice(const std::string& value, const QString& label, const QPixmap& preview, int column, int row);

  std::optional<std::string> m_chosen;
};

class PlanDialogs : public QObject {
  Q_OBJECT
 public:
  // `host` carries the menus and dialogs; they go with it.
  PlanDialogs(PlanState& state, PlanPointer& pointer, QWidget* host);

  // A secondary press in the move tool: the item's menu, a door's menu,
  // nothing on a window, else the nearest wall's thickness.
  void doorContextMenu(QPointF canvasPoint, QPoint screenPoint);
  void symbolContextMenu(std::optional<int> symbol, std::optional<int> stairs, QPoint screenPoint);
  void wallThicknessMenu(QPointF p);
  void openStairsDialog(int index);
  void symbolDimsDialog(int index);
  void chooseStairs();
  void openSymbolLibrary();

 private:
  void doorMenu(int index, QPoint screenPoint);
  bool live() const;
  // One of the two is set: the item now following the pointer.
  void startPlacing(std::optional<PlanSymbol> symbol, std::optional<PlanStairs> stairs);
  // Opens the dialog; `apply` gets it once accepted, while the editor is open.
  template <typename D, typename F>
  void whenAccepted(D* dialog, F apply);

  PlanState& m_st;
  PlanPointer& m_pointer;
  QPointer<QWidget> m_host;
};

}  // namespace quarlis::app
