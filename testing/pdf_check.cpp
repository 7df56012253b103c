/*
 * Runs qpdf and poppler's command line tools on a PDF and turns what they print or render into
 * values that tests can compare. Each public function starts one program through runPeer and
 * records a test failure on a non-zero exit. These checks do not stop the test, so a caller still
 * gets a result, with defaults or no rows where nothing could be parsed.
 */
#include "testing/pdf_check.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>

#include "testing/peers.h"

namespace quarlis::testing {

namespace {

QStringList lines(const std::string& out) { return QString::fromStdString(out).split('\n', Qt::SkipEmptyParts); }

QStringList fields(const QString& line) { return line.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts); }

QString xmlText(QString s)
{
  // The ampersand is decoded last: the escaped text &amp;lt; must become &lt;, and decoding it
  // first would go on to give a bare <.
  s.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&apos;", "'");
  return s.replace("&amp;", "&");
}

}  // namespace

void expectQpdfClean(const std::string& path)
{
  const PeerRun run = runPeer({"qpdf", "--check", path}, "qpdf");
  // qpdf exits with 3 when it has only warnings, so 0 rules them out too.
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("No syntax or stream encoding errors"), std::string::npos) << run.out;
}

PdfInfo pdfInfo(const std::string& path)
{
  const PeerRun run = runPeer({"pdfinfo", path}, "poppler-utils");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  PdfInfo info;
  const QString out = QString::fromStdString(run.out);
  const auto pages = QRegularExpression("Pages:\\s+(\\d+)").match(out);
  if (pages.hasMatch())
    info.pages = pages.captured(1).toInt();
  const auto size = QRegularExpression("Page size:\\s+([0-9.]+) x ([0-9.]+) pts").match(out);
  if (size.hasMatch()) {
    info.widthPt = size.captured(1).toDouble();
    info.heightPt = size.captured(2).toDouble();
  }
  return info;
}

std::vector<PdfFontRow> pdfFonts(const std::string& path)
{
  const PeerRun run = runPeer({"pdffonts", path}, "poppler-utils");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<PdfFontRow> rows;
  // name, type (one or two words), encoding, emb, sub, uni, object, generation
  for (const QString& l : lines(run.out).mid(2)) {
    const QStringList f = fields(l);
    if (f.size() < 8)
      continue;
    const int n = int(f.size());
    // Columns are counted from the end because the type may hold a space. A row of 9 fields with
    // the type CID TrueType has n - 7 = 2 words of type, its encoding at f[3] and its emb flag at
    // f[4].
    rows.push_back({f[0], f.mid(1, n - 7).join(' '), f[n - 6], f[n - 5] == "yes"});
  }
  return rows;
}

std::vector<PdfImageRow> pdfImages(const std::string& path)
{
  const PeerRun run = runPeer({"pdfimages", "-list", path}, "poppler-utils");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<PdfImageRow> rows;
  // The first two lines are the column headings and the rule under them.
  for (const QString& l : lines(run.out).mid(2)) {
    const QStringList f = fields(l);
    if (f.size() >= 6)
      rows.push_back({f[2], f[3].toInt(), f[4].toInt(), f[5]});
  }
  return rows;
}

QString pdfText(const std::string& path)
{
  const PeerRun run = runPeer({"pdftotext", "-layout", path, "-"}, "poppler-utils");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return QString::fromStdString(run.out);
}

std::vector<PdfWord> pdfWords(const std::string& path)
{
  const PeerRun run = runPeer({"pdftotext", "-bbox", path, "-"}, "poppler-utils");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const QString out = QString::fromStdString(run.out);
  const auto page = QRegularExpression(R"re(<page width="([0-9.]+)" height="([0-9.]+)">)re").match(out);
  const double height = page.hasMatch() ? page.captured(2).toDouble() : 0;
  std::vector<PdfWord> words;
  static const QRegularExpression re(
      R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
  auto it = re.globalMatch(out);
  while (it.hasNext()) {
    const auto m = it.next();
    // pdftotext measures y down from the top, so the box is flipped and its ends swap: on a page
    // 842 high, yMin 100 and yMax 112 become yMax 742 and yMin 730.
    words.push_back({xmlText(m.captured(5)), m.captured(1).toDouble(), m.captured(3).toDouble(),
                     height - m.captured(4).toDouble(), height - m.captured(2).toDouble()});
  }
  return words;
}

QImage renderPdf(const std::string& path, int dpi)
{
  TempDir dir;
  const std::string prefix = dir.file("page");
  const PeerRun run =
      runPeer({"pdftoppm", "-r", std::to_string(dpi), "-png", "-singlefile", path, prefix}, "poppler-utils");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The pixels are loaded here, so the image outlives the folder that dir removes on return.
  QImage image(QString::fromStdString(prefix + ".png"));
  EXPECT_FALSE(image.isNull()) << "pdftoppm wrote no page of " << path;
  return image.convertToFormat(QImage::Format_RGB32);
}

}  // namespace quarlis::testing
