#pragma once
// The program's PDF documents, drawn through libharu: pages sized in points
// (origin bottom-left, y up), RGB colours, strokes and fills of paths with
// Bézier curves, RGBA images with a soft mask, and the standard Helvetica
// fonts (Type 1, not embedded, WinAnsi), with compressed streams. Any
// libharu failure becomes a PdfError; the document is then to be dropped.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>

namespace quarlis::app {

class PdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PdfColor {
  double r = 0, g = 0, b = 0;  // 0..1
  static PdfColor hex(unsigned rgb);
};

enum class PdfFont { helvetica, helveticaBold };

inline constexpr double kPdfPointsPerMm = 72.0 / 25.4;

class PdfDocument {
 public:
  PdfDocument();
  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  // A new page, on which the later calls draw.
  void addPage(double widthPt, double heightPt);

  void setStrokeColor(PdfColor c);
  void setFillColor(PdfColor c);
  void setLineWidth(double pt);
  void setButtCaps();
  // Dash lengths in points, phase 0; an empty list draws solid again.
  void setDash(std::initializer_list<uint16_t> lengths);

  void moveTo(double x, double y);
  void lineTo(double x, double y);
  void curveTo(double x1, double y1, double x2, double y2, double x3, double y3);
  void closePath();
  void rectangle(double x, double y, double w, double h);
  void stroke();
  void fill();

  // Graphics state; translateRotate moves the origin, then turns the axes
  // counter-clockwise by `radians`.
  void save();
  void restore();
  void translateRotate(double x, double y, double radians);

  // An RGBA image of w x h pixels (rows from the top, 4 bytes a pixel)
  // filling the rectangle whose lower-left corner is (x, y); its alpha
  // becomes the image's soft mask.
  void image(std::span<const uint8_t> rgba, int w, int h, double x, double y, double width, double height);

  // Width in points of a text drawn in the font at `size`, the text being
  // encoded as by winAnsi().
  double textWidth(PdfFont font, double size, const QString& text);
  // A text with its baseline starting at (x, y), in the fill colour.
  void text(double x, double y, PdfFont font, double size, const QString& text);

  // The whole file.
  QByteArray bytes();

  // The WinAnsi bytes of a text; characters it lacks, and control
  // characters, become "?".
  static QByteArray winAnsi(const QString& text);

 private:
  struct Doc;
  void check();
  void* font(PdfFont f);
  std::unique_ptr<Doc> m_doc;
};

}  // namespace quarlis::app
