// The one-page PDF report of a ground-control fit, for a client.
#include <cmath>

#include "app/common/pdf_document.h"
#include "app/viewer/gcp.h"
#include "engine/core/common/numfmt.h"

namespace quarlis::app {

namespace {

const PdfColor kText = PdfColor::hex(0x16191E), kSecondary = PdfColor::hex(0x6B7280), kRule = PdfColor::hex(0xCBD2D9),
               kRed = PdfColor::hex(0xC0392B), kGreen = PdfColor::hex(0x0E8A4F);
// Metres. One limit serves both RMS values and the 3D error of each row. The test is a strict
// greater-than on the unrounded value, so 0.0504 prints as 0.050 and is still red.
constexpr double kTolerance = 0.05;

QString fixed(double v, int decimals)
{
  return QString::fromStdString(talvex::formatFixed(v, decimals));
}

// Replaces {0}, {1} and so on, one argument at a time. An argument that itself held a later
// placeholder would be filled too, so pass plain values such as numbers.
QString filled(QString text, const QStringList& args)
{
  for (int i = 0; i < args.size(); ++i)
    text.replace('{' + QString::number(i) + '}', args[i]);
  return text;
}

}  // namespace

// Reduces text to characters up to U+00FF. It walks UTF-32 code points, so a character outside the
// basic plane gives one question mark, not two.
QString gcpPdfSafe(const QString& text)
{
  QString out;
  for (char32_t ch : text.toStdU32String()) {
    switch (ch) {
      case U'\u2014':
      case U'\u2013':
      case U'\u00B7':
        out += '-';
        // Goes on with the for loop, not just out of the switch, so the append below is skipped.
        continue;
      case U'\u2019':
        out += '\'';
        continue;
      case U'\u201C':
      case U'\u201D':
        out += '"';
        continue;
      case U'\u2026':
        out += QStringLiteral("..");
        continue;
      default:
        break;
    }
    out += ch > 0xFF ? QStringLiteral("?") : QString::fromUcs4(&ch, 1);
  }
  return out;
}

QByteArray buildGcpReportPdf(const GcpReport& r, const QDateTime& now,
                             const std::function<QString(const QString&)>& t)
{
  // Positions below are millimetres from the page's left and bottom edges.
  constexpr double mm = kPdfPointsPerMm;
  PdfDocument pdf;
  pdf.addPage(210 * mm, 297 * mm);
  // Takes millimetres and passes every string through gcpPdfSafe, so translated labels and user
  // names need no cleaning by the caller.
  auto put = [&](double x, double y, PdfFont font, double size, PdfColor color, const QString& s) {
    pdf.setFillColor(color);
    pdf.text(x * mm, y * mm, font, size, gcpPdfSafe(s));
  };
  auto rule = [&](double y) {
    pdf.setStrokeColor(kRule);
    pdf.setLineWidth(0.4);
    pdf.moveTo(18 * mm, y * mm);
    pdf.lineTo(192 * mm, y * mm);
    pdf.stroke();
  };
  const PdfFont regular = PdfFont::helvetica, bold = PdfFont::helveticaBold;

  int fitPoints = 0;
  for (const Gcp& g : r.gcps)
    fitPoints += g.usableForFit() ? 1 : 0;
  const QString modelKey = r.model == GcpModel::rigid        ? QStringLiteral("gcp_model_rigid")
                           : r.model == GcpModel::similarity ? QStringLiteral("gcp_model_sim")
                                                             : QStringLiteral("gcp_model_yaw");

  put(18, 279, bold, 16, kText, t(QStringLiteral("gcp_pdf_title")));
  put(18, 272, regular, 9, kSecondary,
      t(QStringLiteral("gcp_pdf_date")) + QStringLiteral(" : ") + now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
  put(18, 267, regular, 9, kSecondary, t(QStringLiteral("gcp_pdf_cloud")) + QStringLiteral(" : ") + r.cloudName);
  // Baseline of the model line. Everything below is placed relative to it, so the EPSG line moves
  // the rest of the page down by 5 mm.
  double Y = 262;
  if (r.epsg && *r.epsg >= 1) {
    put(18, 262, regular, 9, kSecondary,
        t(QStringLiteral("gcp_pdf_crs")) + QStringLiteral(" : EPSG:") + QString::number(*r.epsg));
    Y = 257;
  }
  put(18, Y, regular, 9, kSecondary, t(QStringLiteral("gcp_model")) + QStringLiteral(" : ") + t(modelKey));
  rule(Y - 8);

  const QString points = t(QStringLiteral("gcp_pdf_points"));
  put(18, Y - 16, bold, 11, kText, t(QStringLiteral("gcp_pdf_fit_rms")));
  put(96, Y - 16, bold, 11, r.rmsFit > kTolerance ? kRed : kText, fixed(r.rmsFit, 3) + QStringLiteral(" m"));
  put(118, Y - 16, regular, 9, kSecondary, '(' + QString::number(fitPoints) + ' ' + points + ')');
  put(18, Y - 22, bold, 11, kText, t(QStringLiteral("gcp_pdf_check_rms")));
  // Without check points an RMS would be meaningless, so a red notice takes its place.
  if (r.checkCount < 1) {
    put(96, Y - 22, regular, 10, kRed, t(QStringLiteral("gcp_pdf_no_check")));
  } else {
    put(96, Y - 22, bold, 11, r.rmsCheck > kTolerance ? kRed : kGreen, fixed(r.rmsCheck, 3) + QStringLiteral(" m"));
    put(118, Y - 22, regular, 9, kSecondary, '(' + QString::number(r.checkCount) + ' ' + points + ')');
  }
  put(18, Y - 28, regular, 8, kSecondary, t(QStringLiteral("gcp_pdf_check_note")));
  // The order must match the placeholders of gcp_angles: {0} yaw, {1} roll, {2} pitch, {3} scale.
  put(18, Y - 36, regular, 9, kSecondary,
      filled(t(QStringLiteral("gcp_angles")),
             {fixed(r.yawDeg, 3), fixed(r.rollDeg, 3), fixed(r.pitchDeg, 3), fixed(r.scale, 6)}));

  // Left edges in millimetres, paired by index with the header. Entries 5 to 7 take the residual's
  // three components.
  const double columns[] = {18, 43, 58, 76, 94, 110, 123, 136, 151};
  const QString header[] = {t(QStringLiteral("gcp_pdf_name")),
                            t(QStringLiteral("gcp_pdf_role")),
                            QStringLiteral("E"),
                            QStringLiteral("N"),
                            QStringLiteral("Z"),
                            QStringLiteral("dE"),
                            QStringLiteral("dN"),
                            QStringLiteral("dZ"),
                            t(QStringLiteral("gcp_pdf_err"))};
  for (int c = 0; c < 9; ++c)
    put(columns[c], Y - 46, bold, 8, kText, header[c]);
  rule(Y - 48);

  double y = Y - 53;
  for (const Gcp& g : r.gcps) {
    if (!g.cloudPoint)
      continue;
    // Keeps the table on one page; later points are left out, though the counts above still
    // include them. Without an EPSG line rows start at 209 and step by 4.6, so 38 fit, the last at
    // 38.8.
    if (y < 38)
      break;
    // Sixteen characters stay whole. A longer name keeps 15 plus an ellipsis, which gcpPdfSafe
    // prints as two dots.
    const QString name = g.name.size() > 16 ? g.name.left(15) + QChar(0x2026) : g.name;
    put(columns[0], y, regular, 8, kText, name);
    if (g.role == GcpRole::check)
      put(columns[1], y, regular, 8, kGreen, t(QStringLiteral("gcp_pdf_role_check")));
    else
      put(columns[1], y, regular, 8, kText, t(QStringLiteral("gcp_pdf_role_fit")));
    put(columns[2], y, regular, 8, kText, fixed(g.targetE, 3));
    put(columns[3], y, regular, 8, kText, fixed(g.targetN, 3));
    put(columns[4], y, regular, 8, kText, fixed(g.targetZ, 3));
    // A located point may have no residual; its last four columns then stay blank.
    if (g.residual) {
      const Xyz& d = *g.residual;
      for (int k = 0; k < 3; ++k)
        put(columns[5 + k], y, regular, 8, kText, fixed(d[k], 3));
      const double err = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      put(columns[8], y, bold, 8, err > kTolerance ? kRed : kText, fixed(err, 3));
    }
    y -= 4.6;
  }
  // y is already one step below the last row, so the closing rule and footer follow the table's
  // length.
  rule(y - 4);
  put(18, y - 9, regular, 7, kSecondary, t(QStringLiteral("gcp_pdf_foot")));
  return pdf.bytes();
}

}  // namespace quarlis::app
