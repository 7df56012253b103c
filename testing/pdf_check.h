#pragma once
// PDF files as qpdf and poppler's tools see them, for tests of the writers.
// Page positions are points from the page's lower-left corner, y up.
#include <QImage>
#include <QString>

#include <string>
#include <vector>

namespace quarlis::testing {

// qpdf --check passes without a warning (a test failure otherwise).
void expectQpdfClean(const std::string& path);

struct PdfInfo {
  int pages = 0;
  double widthPt = 0, heightPt = 0;  // of the first page
};
PdfInfo pdfInfo(const std::string& path);

struct PdfFontRow {
  QString name, type, encoding;
  bool embedded = true;
};
std::vector<PdfFontRow> pdfFonts(const std::string& path);

struct PdfImageRow {
  QString type;  // "image", "smask"
  int width = 0, height = 0;
  QString color;  // "rgb", "gray"
};
std::vector<PdfImageRow> pdfImages(const std::string& path);

// pdftotext -layout of the first page.
QString pdfText(const std::string& path);

struct PdfWord {
  QString text;
  double xMin = 0, xMax = 0;  // points from the left edge
  double yMin = 0, yMax = 0;  // points from the bottom edge (yMin the box's bottom)
  double cx() const { return (xMin + xMax) / 2; }
  double cy() const { return (yMin + yMax) / 2; }
};
std::vector<PdfWord> pdfWords(const std::string& path);

// The first page rendered by pdftoppm at `dpi` (72: one pixel a point),
// rows from the top; a null image when pdftoppm fails (after a test failure).
QImage renderPdf(const std::string& path, int dpi);

}  // namespace quarlis::testing
