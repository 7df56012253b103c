#pragma once
// The viewer's layers: the panel that shows, hides and removes the extra
// clouds drawn over the main one, and the reading of the layers file that
// brings them back when a cloud is opened again.
#include "app/viewer/edit_geometry.h"

#include <QByteArray>
#include <QWidget>

#include <optional>
#include <vector>

namespace quarlis::app {

class ViewerScreen;

// One entry of a layers file as read: entries without a file are skipped.
struct LayersFileEntry {
  QString name;
  QString file;
  QRgb color = 0xFF4FC3F7;
  bool visible = false;
};
struct LayersFileContent {
  bool mainVisible = true;
  std::vector<LayersFileEntry> layers;
};
// None when the text is not a JSON object (nothing is applied then).
std::optional<LayersFileContent> parseLayersFile(const QByteArray& text);

class LayersPanel : public QWidget {
  Q_OBJECT
 public:
  LayersPanel(ViewerScreen& screen, QWidget* parent);
  // Rows again when the layers changed.
  void refresh();

 private:
  ViewerScreen& m_s;
  QWidget* m_rows = nullptr;
};

}  // namespace quarlis::app
