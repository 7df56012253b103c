// The libharu wrapper: what it draws, read back by qpdf and poppler; its
// failures as exceptions.
#include "app/common/pdf_document.h"

#include <gtest/gtest.h>

#include <QColor>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "testing/pdf_check.h"
#include "testing/peers.h"

namespace quarlis::app {
namespace {

using quarlis::testing::TempDir;

std::string save(const TempDir& dir, const std::string& name, PdfDocument& pdf)
{
  const std::string path = dir.file(name);
  quarlis::testing::writeFile(path, pdf.bytes().toStdString());
  return path;
}

// The page's content streams once qpdf has uncompressed them.
std::string contentOf(const TempDir& dir, const std::string& path)
{
  const std::string qdf = dir.file("qdf.pdf");
  const auto run = quarlis::testing::runPeer({"qpdf", "--qdf", "--object-streams=disable", path, qdf}, "qpdf");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return quarlis::testing::readFile(qdf);
}

bool near(QRgb pixel, unsigned rgb, int tolerance = 12)
{
  const QColor a(pixel), b(QRgb(0xFF000000 | rgb));
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

TEST(PdfDocument, EncodesWinAnsi)
{
  EXPECT_EQ(PdfDocument::winAnsi(QString::fromUtf8("é€→")), QByteArray("\xE9\x80?"));
  EXPECT_EQ(PdfDocument::winAnsi(QString::fromUtf8("œ—m²×")), QByteArray("\x9C\x97m\xB2\xD7"));
  // Control characters (C0, DEL, C1) have no glyph; a surrogate pair is one character.
  EXPECT_EQ(PdfDocument::winAnsi(QString::fromUtf8("a\tb\x7f") + QChar(0x85) + QString::fromUtf8("😀")),
            QByteArray("a?b???"));
}

TEST(PdfDocument, TextInStandardFontsWithTheirWidths)
{
  TempDir dir;
  PdfDocument pdf;
  pdf.addPage(300, 200);
  pdf.setFillColor(PdfColor::hex(0x1F4E79));
  pdf.text(20, 150, PdfFont::helvetica, 12, "a(b)c\\d");
  pdf.text(20, 100, PdfFont::helveticaBold, 12, QString::fromUtf8("Évêché 12,5 m² – €"));
  // Helvetica's metrics: H 722, e 556, l 222, o 556; bold: l 278, o 611.
  EXPECT_NEAR(pdf.textWidth(PdfFont::helvetica, 10, "Hello"), 22.78, 1e-9);
  EXPECT_NEAR(pdf.textWidth(PdfFont::helveticaBold, 10, "Hello"), 24.45, 1e-9);
  EXPECT_EQ(pdf.textWidth(PdfFont::helvetica, 10, ""), 0);
  const std::string path = save(dir, "text.pdf", pdf);

  quarlis::testing::expectQpdfClean(path);
  const auto info = quarlis::testing::pdfInfo(path);
  EXPECT_EQ(info.pages, 1);
  EXPECT_NEAR(info.widthPt, 300, 0.01);
  EXPECT_NEAR(info.heightPt, 200, 0.01);
  const auto fonts = quarlis::testing::pdfFonts(path);
  ASSERT_EQ(fonts.size(), 2u);
  for (const auto& f : fonts) {
    EXPECT_TRUE(f.name == "Helvetica" || f.name == "Helvetica-Bold") << f.name.toStdString();
    EXPECT_EQ(f.type, "Type 1");
    EXPECT_EQ(f.encoding, "WinAnsi");
    EXPECT_FALSE(f.embedded);
  }
  const QString text = quarlis::testing::pdfText(path);
  EXPECT_TRUE(text.contains("a(b)c\\d")) << text.toStdString();
  EXPECT_TRUE(text.contains(QString::fromUtf8("Évêché 12,5 m² – €"))) << text.toStdString();
  const auto words = quarlis::testing::pdfWords(path);
  ASSERT_FALSE(words.empty());
  EXPECT_NEAR(words[0].xMin, 20, 0.5);
  EXPECT_LT(words[0].yMin, 150);
  EXPECT_GT(words[0].yMax, 150);
  EXPECT_EQ(quarlis::testing::readFile(path).rfind("%PDF-1.4\n", 0), 0u);
  // The content stream is compressed.
  EXPECT_NE(quarlis::testing::readFile(path).find("/FlateDecode"), std::string::npos);
}

TEST(PdfDocument, PathsDashesCapsAndTurnedStates)
{
  TempDir dir;
  PdfDocument pdf;
  pdf.addPage(200, 200);
  pdf.setButtCaps();
  pdf.setStrokeColor(PdfColor::hex(0xC0392B));
  pdf.setLineWidth(10);
  pdf.moveTo(20, 20);
  pdf.lineTo(180, 20);
  pdf.stroke();
  pdf.setDash({3, 2});
  pdf.setLineWidth(0.7);
  pdf.moveTo(20, 40);
  pdf.curveTo(60, 80, 140, 80, 180, 40);
  pdf.stroke();
  pdf.setDash({});
  // A bar 50 x 10 pt in a frame turned by 90° about (100, 100): x 90..100, y 100..150.
  pdf.save();
  pdf.translateRotate(100, 100, std::numbers::pi / 2);
  pdf.setFillColor(PdfColor::hex(0x0E8A4F));
  pdf.rectangle(0, 0, 50, 10);
  pdf.fill();
  pdf.restore();
  // Restored: the same rectangle unturned, x 120..170, y 100..110.
  pdf.setFillColor(PdfColor::hex(0x1F4E79));
  pdf.rectangle(120, 100, 50, 10);
  pdf.fill();
  pdf.moveTo(20, 160);
  pdf.lineTo(60, 160);
  pdf.lineTo(40, 190);
  pdf.closePath();
  pdf.fill();
  const std::string path = save(dir, "paths.pdf", pdf);
  quarlis::testing::expectQpdfClean(path);

  const std::string content = contentOf(dir, path);
  for (const char* op : {"[3 2 ] 0 d", "[] 0 d", "0 J", " c\n", "q\n", "Q\n", " cm\n", " re\n", "h\n"})
    EXPECT_NE(content.find(op), std::string::npos) << op;

  // Rows from the top at one pixel a point.
  const QImage page = quarlis::testing::renderPdf(path, 72);
  ASSERT_EQ(page.size(), QSize(200, 200));
  auto at = [&](double x, double y) { return page.pixel(int(x), int(200 - y)); };
  EXPECT_TRUE(near(at(100, 20), 0xC0392B));
  EXPECT_TRUE(near(at(17, 20), 0xFFFFFF));   // butt ends: nothing before the line's start
  EXPECT_TRUE(near(at(95, 125), 0x0E8A4F));  // turned bar
  EXPECT_TRUE(near(at(105, 125), 0xFFFFFF));
  EXPECT_TRUE(near(at(145, 105), 0x1F4E79));  // the state was restored
  EXPECT_TRUE(near(at(145, 125), 0xFFFFFF));
  EXPECT_TRUE(near(at(40, 170), 0x1F4E79));   // closed path filled
}

TEST(PdfDocument, RgbaImageWithSoftMask)
{
  TempDir dir;
  PdfDocument pdf;
  pdf.addPage(100, 100);
  // 2 x 2: red opaque, green transparent / blue opaque, white half.
  const std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 255, 0, 0, 0, 128};
  pdf.image(rgba, 2, 2, 10, 10, 80, 80);
  EXPECT_THROW(pdf.image(std::span(rgba).first(12), 2, 2, 0, 0, 10, 10), PdfError);
  const std::string path = save(dir, "image.pdf", pdf);
  quarlis::testing::expectQpdfClean(path);

  const auto images = quarlis::testing::pdfImages(path);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].type, "image");
  EXPECT_EQ(images[0].color, "rgb");
  EXPECT_EQ(images[1].type, "smask");
  EXPECT_EQ(images[1].color, "gray");
  for (const auto& i : images)
    EXPECT_EQ(QSize(i.width, i.height), QSize(2, 2));

  const QImage page = quarlis::testing::renderPdf(path, 72);
  ASSERT_EQ(page.size(), QSize(100, 100));
  // The image's first row is its top: red at the upper left.
  EXPECT_TRUE(near(page.pixel(30, 30), 0xFF0000));
  EXPECT_TRUE(near(page.pixel(70, 30), 0xFFFFFF));  // transparent
  EXPECT_TRUE(near(page.pixel(30, 70), 0x0000FF));
  EXPECT_TRUE(near(page.pixel(70, 70), 0x7F7F7F, 20));  // black at half over white
}

TEST(PdfDocument, FailuresAreExceptions)
{
  struct Case {
    const char* name;
    std::function<void(PdfDocument&)> act;
  };
  const Case cases[] = {
      {"drawing before any page", [](PdfDocument& p) { p.moveTo(1, 1); }},
      {"a page too small", [](PdfDocument& p) { p.addPage(1, 1); }},
      {"a negative line width", [](PdfDocument& p) {
         p.addPage(100, 100);
         p.setLineWidth(-1);
       }},
      {"a colour out of range", [](PdfDocument& p) {
         p.addPage(100, 100);
         p.setFillColor({2, 0, 0});
       }},
      {"a non-finite coordinate", [](PdfDocument& p) {
         p.addPage(100, 100);
         p.moveTo(std::numeric_limits<double>::quiet_NaN(), 0);
       }},
      {"saving the state inside a path", [](PdfDocument& p) {
         p.addPage(100, 100);
         p.moveTo(0, 0);
         p.save();
       }},
      {"an empty image", [](PdfDocument& p) {
         p.addPage(100, 100);
         p.image({}, 0, 0, 0, 0, 1, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfDocument pdf;
    try {
      c.act(pdf);
      ADD_FAILURE() << "no exception";
    } catch (const PdfError& e) {
      EXPECT_TRUE(QString(e.what()).startsWith("PDF writer error")) << e.what();
    }
  }
  // A document that failed once still reports later failures, and a
  // good document still saves after a caught failure.
  PdfDocument pdf;
  pdf.addPage(100, 100);
  EXPECT_THROW(pdf.setLineWidth(-1), PdfError);
  EXPECT_THROW(pdf.setLineWidth(-2), PdfError);
  pdf.setLineWidth(1);
  EXPECT_TRUE(pdf.bytes().startsWith("%PDF-"));
}

}  // namespace
}  // namespace quarlis::app
