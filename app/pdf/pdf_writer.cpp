/*
 * Builds a PDF in memory: drawing calls append operators to the last page's content, and bytes()
 * wraps the pages in numbered objects followed by their cross-reference table. Positions arrive in
 * millimetres and are turned into points when drawn, while font sizes and line widths are already
 * in points. Text is encoded to WinAnsi first and escaped afterwards. bytes() leaves the document
 * unchanged, so drawing can go on after it.
 */
#include "app/pdf/pdf_writer.h"

#include <algorithm>

#include "engine/core/common/numfmt.h"

namespace quarlis::app {

namespace {

// 72 points and 25.4 mm to the inch: a width of 210 mm is written as 595.276.
constexpr double kPtPerMm = 72.0 / 25.4;

// PDF real numbers have no exponent form, so sizes, positions and colours are written with three
// fixed decimals.
QByteArray num(double v)
{
  return QByteArray::fromStdString(talvex::formatFixed(v, 3));
}

QByteArray rgb(PdfColor c)
{
  return num(c.r) + ' ' + num(c.g) + ' ' + num(c.b);
}

// The characters WinAnsi places in 0x80..0x9F.
struct Special {
  char16_t unicode;
  unsigned char code;
};
// 0x81, 0x8D, 0x8F, 0x90 and 0x9D have no entry, and a character not found here becomes "?".
constexpr Special kSpecials[] = {
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
    {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
    {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
    {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
    {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
};

}  // namespace

// 0xFF8000 gives r = 1, g = 128/255 or about 0.502, and b = 0; bits above the lowest 24 are
// ignored.
PdfColor PdfColor::hex(unsigned v)
{
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

void PdfDocument::addPage(double widthMm, double heightMm)
{
  m_pages.push_back({widthMm * kPtPerMm, heightMm * kPtPerMm, {}});
}

// yMm places the baseline. The colour is written with each call, so no call depends on the one
// before.
void PdfDocument::text(double xMm, double yMm, PdfFont font, double sizePt, PdfColor color, const QString& text)
{
  if (m_pages.empty())
    addPage();
  QByteArray& c = m_pages.back().content;
  c += "BT " + rgb(color) + " rg /" + (font == PdfFont::helveticaBold ? "F2 " : "F1 ") + num(sizePt) + " Tf " +
       num(xMm * kPtPerMm) + ' ' + num(yMm * kPtPerMm) + " Td " + literal(winAnsi(text)) + " Tj ET\n";
}

void PdfDocument::line(double x0Mm, double y0Mm, double x1Mm, double y1Mm, double widthPt, PdfColor color)
{
  if (m_pages.empty())
    addPage();
  QByteArray& c = m_pages.back().content;
  c += rgb(color) + " RG " + num(widthPt) + " w " + num(x0Mm * kPtPerMm) + ' ' + num(y0Mm * kPtPerMm) + " m " +
       num(x1Mm * kPtPerMm) + ' ' + num(y1Mm * kPtPerMm) + " l S\n";
}

QByteArray PdfDocument::winAnsi(const QString& text)
{
  QByteArray out;
  // Taken as UTF-32 so that a character outside the basic plane gives one "?" and not one for each
  // surrogate.
  const std::u32string s = text.toStdU32String();
  for (char32_t ch : s) {
    // In these two ranges the WinAnsi code equals the Unicode value; tabs and line breaks lie
    // outside them and become "?".
    if ((ch >= 0x20 && ch < 0x7F) || (ch >= 0xA0 && ch <= 0xFF)) {
      out += char(ch);
      continue;
    }
    char mapped = '?';
    for (const Special& sp : kSpecials)
      if (sp.unicode == ch)
        mapped = char(sp.code);
    out += mapped;
  }
  return out;
}

QByteArray PdfDocument::literal(const QByteArray& bytes)
{
  QByteArray out = "(";
  for (char ch : bytes) {
    if (ch == '(' || ch == ')' || ch == '\\')
      out += '\\';
    out += ch;
  }
  return out + ')';
}

QByteArray PdfDocument::bytes() const
{
  std::vector<QByteArray> objects;  // object k + 1 at index k
  // A document without pages still gets one blank A4 page.
  const int pageCount = int(std::max<size_t>(m_pages.size(), 1));
  // 1 catalogue, 2 page tree, 3 and 4 fonts, then per page its object and content.
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  QByteArray kids;
  // Page i is object 5 + 2i and its content 6 + 2i: 5 and 6 for the first, 7 and 8 for the second.
  // The loop below must push them in that order.
  for (int i = 0; i < pageCount; ++i)
    kids += QByteArray::number(5 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids.trimmed() + "] /Count " + QByteArray::number(pageCount) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
  for (int i = 0; i < pageCount; ++i) {
    const Page page = i < int(m_pages.size()) ? m_pages[i] : Page{210 * kPtPerMm, 297 * kPtPerMm, {}};
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + num(page.widthPt) + ' ' + num(page.heightPt) +
                      "] /Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> /Contents " +
                      QByteArray::number(6 + 2 * i) + " 0 R >>");
    objects.push_back("<< /Length " + QByteArray::number(page.content.size()) + " >>\nstream\n" + page.content +
                      "endstream");
  }

  // The four bytes above 127 mark the file as binary for tools that would treat it as text.
  QByteArray out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<qsizetype> offsets;
  for (size_t k = 0; k < objects.size(); ++k) {
    // Taken before the object is appended, so it is the byte position where "k 0 obj" begins.
    offsets.push_back(out.size());
    out += QByteArray::number(qlonglong(k + 1)) + " 0 obj\n" + objects[k] + "\nendobj\n";
  }
  const qsizetype xref = out.size();
  // Entry 0 heads the list of free objects, hence the + 1: one page makes 6 objects and a table of
  // 7.
  out += "xref\n0 " + QByteArray::number(qlonglong(objects.size() + 1)) + "\n0000000000 65535 f \n";
  // Each entry must be exactly 20 bytes, the space before the line break included, because readers
  // find entries by position.
  for (qsizetype o : offsets)
    out += QByteArray::number(qlonglong(o)).rightJustified(10, '0') + " 00000 n \n";
  out += "trailer\n<< /Size " + QByteArray::number(qlonglong(objects.size() + 1)) + " /Root 1 0 R >>\nstartxref\n" +
         QByteArray::number(qlonglong(xref)) + "\n%%EOF\n";
  return out;
}

}  // namespace quarlis::app
