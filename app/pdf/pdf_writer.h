#pragma once
// A small PDF writer for the program's reports: pages of text in the
// standard Helvetica fonts (not embedded, WinAnsi encoding) and ruled lines,
// positions in millimetres from the page's left and bottom edges.
#include <QByteArray>
#include <QString>

#include <vector>

namespace quarlis::app {

struct PdfColor {
  double r = 0, g = 0, b = 0;  // 0..1
  static PdfColor hex(unsigned rgb);
};

enum class PdfFont { helvetica, helveticaBold };

class PdfDocument {
 public:
  // A new page, which later calls draw on; A4 portrait by default.
  void addPage(double widthMm = 210, double heightMm = 297);
  void text(double xMm, double yMm, PdfFont font, double sizePt, PdfColor color, const QString& text);
  void line(double x0Mm, double y0Mm, double x1Mm, double y1Mm, double widthPt, PdfColor color);
  // The document's bytes: header, objects, cross-reference table, trailer.
  QByteArray bytes() const;

  // The WinAnsi bytes of a text; characters it lacks become "?".
  static QByteArray winAnsi(const QString& text);
  // A PDF string literal: parentheses and backslashes escaped.
  static QByteArray literal(const QByteArray& winAnsiBytes);

 private:
  struct Page {
    double widthPt = 0, heightPt = 0;
    QByteArray content;
  };
  std::vector<Page> m_pages;
};

}  // namespace quarlis::app
