#pragma once
// The floating panels and bars of the viewer screen over its cloud view:
// name chip, splat bar, right toolbar, tool column, view bar, navigation
// panel, busy overlay and footer, each at its anchor and laid out again at
// every refresh and resize. The screen owns the state; this reads it and
// calls the screen's actions.
#include "app/viewer/cloud_painter.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QFontMetrics;
class QFrame;
class QHBoxLayout;
class QLabel;
class QMenu;
class QSlider;
class QStackedLayout;
class QToolButton;

namespace quarlis::app {

class ViewerScreen;
class SlicePreview;
enum class Tool;

// `text` with its words wrapped into lines at most `width` wide (a word
// longer than that keeps a line of its own).
QString wrapCaption(const QString& text, const QFontMetrics& metrics, int width);

// One line of a cloud's stations text, its numbers in file order.
using StationsRow = std::vector<double>;

// "<cloud path without its last extension>.stations.txt".
QString stationsPathFor(const QString& cloudPath);
// The stations rows of a cloud; empty when the file is missing, unreadable
// or has no row of at least 5 numbers. Fields that are not numbers count 0.
std::vector<StationsRow> readStations(const QString& cloudPath);
// The 13 floats of each panel of a surface-panels text, in order; none when
// the text is not a JSON object.
std::optional<std::vector<float>> parsePanels(const QString& text);

class ViewerLayout {
 public:
  explicit ViewerLayout(ViewerScreen& screen);

  // Creates the elements over the cloud view (once).
  void build();
  // Updates every element from the screen's state, then places them.
  void refresh();
  // Places the elements at their anchors for the current window size.
  void place();

  bool compact() const;
  int nameChipWidth() const;

  // Hosts the neighbouring subsystems fill: the active tool's panel (right
  // 12, top 70) and the house bar (centred, bottom 62), the house-view
  // buttons after the presets.
  QFrame* toolPanelHost() const { return m_toolPanel; }
  QFrame* houseBarHost() const { return m_houseBar; }
  QHBoxLayout* houseButtons() const { return m_houseButtons; }
  QFrame* navPanel() const { return m_nav; }
  SlicePreview* slicePreview() const { return m_slicePreview; }

 private:
  void buildChip();
  void buildSplatBar();
  void buildToolbar();
  // The toolbar's groups, each into its own widget and row, left to right.
  void buildRenderSwitch(QWidget* render, QHBoxLayout* renderRow);
  void buildColourModes(QWidget* modes, QHBoxLayout* modesRow);
  void buildShading(QWidget* render2, QHBoxLayout* render2Row);
  void buildPointSize(QWidget* size, QHBoxLayout* sizeRow);
  void buildXrayGain();
  void buildActions(QWidget* acts, QHBoxLayout* actsRow);
  void buildPanelsAndClose(QWidget* end, QHBoxLayout* endRow);
  void buildToolColumn();
  void buildViewBar();
  void buildNavPanel();
  void navStep(int step);
  void refreshChip();
  void refreshRotation();
  void refreshToolPanel();
  void setToolbarTexts(bool texts);
  void setToolbarNarrow(bool narrow);
  void setToolColumnCaptions(bool captions);
  void dropCachedHints(QWidget* from, QWidget* top);
  void fitChip(int width);
  QToolButton* button(QWidget* parent, const char* name, const QString& icon, const QString& tip);

  ViewerScreen& m_s;

  QFrame* m_chip = nullptr;
  QLabel* m_chipName = nullptr;
  QLabel* m_chipStations = nullptr;
  QLabel* m_chipCount = nullptr;
  QLabel* m_chipInfo = nullptr;

  QFrame* m_splatBar = nullptr;
  QSlider* m_splatSlider = nullptr;
  QLabel* m_splatLabel = nullptr;

  QFrame* m_toolbar = nullptr;
  QToolButton* m_cpu = nullptr;
  QToolButton* m_gpu = nullptr;
  QWidget* m_renderSwitch = nullptr;
  std::vector<QToolButton*> m_modes;
  QToolButton* m_edl = nullptr;
  QToolButton* m_surfaces = nullptr;
  QSlider* m_pointSlider = nullptr;
  QWidget* m_xrayGroup = nullptr;
  QWidget* m_shadeSlot = nullptr;
  QStackedLayout* m_shadeSlots = nullptr;
  QSlider* m_xraySlider = nullptr;
  QToolButton* m_undo = nullptr;
  QToolButton* m_video = nullptr;
  QToolButton* m_export = nullptr;
  QMenu* m_exportMenu = nullptr;
  QToolButton* m_share = nullptr;
  QToolButton* m_splat3d = nullptr;
  QToolButton* m_external = nullptr;
  QToolButton* m_panels = nullptr;
  QToolButton* m_close = nullptr;
  bool m_menuHasLas = false;
  QString m_barKey;
  std::optional<bool> m_externalFound;

  QFrame* m_toolColumn = nullptr;
  std::vector<std::pair<Tool, QToolButton*>> m_toolBtns;
  QToolButton* m_walk = nullptr;
  QToolButton* m_replay = nullptr;
  QToolButton* m_plan = nullptr;
  int m_columnWidth = 76;
  int m_columnTextHeight = 0;  // with its captions, measured when last shown so

  QFrame* m_toolPanel = nullptr;
  SlicePreview* m_slicePreview = nullptr;
  QFrame* m_layersBox = nullptr;
  QWidget* m_busy = nullptr;
  QWidget* m_footer = nullptr;
  QFrame* m_houseBar = nullptr;
  QFrame* m_viewBar = nullptr;
  std::vector<QToolButton*> m_presets;
  QHBoxLayout* m_houseButtons = nullptr;
  QFrame* m_nav = nullptr;
  QSlider* m_rotation = nullptr;
};

}  // namespace quarlis::app
