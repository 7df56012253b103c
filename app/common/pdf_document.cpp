#include "app/common/pdf_document.h"

#include <hpdf.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace quarlis::app {

namespace {

// libharu reports through a C callback; throwing across its C frames is not
// safe, so the callback only records and each call is checked afterwards.
struct ErrorSlot {
  HPDF_STATUS error = HPDF_OK;
  HPDF_STATUS detail = 0;
};

void HPDF_STDCALL recordError(HPDF_STATUS error, HPDF_STATUS detail, void* data)
{
  auto* slot = static_cast<ErrorSlot*>(data);
  if (slot->error == HPDF_OK) {
    slot->error = error;
    slot->detail = detail;
  }
}

std::string describe(HPDF_STATUS error, HPDF_STATUS detail)
{
  const char* what = nullptr;
  switch (error) {
    case HPDF_FAILD_TO_ALLOC_MEM:
      what = "out of memory";
      break;
    case HPDF_INVALID_PARAMETER:
      what = "invalid parameter";
      break;
    case HPDF_PAGE_OUT_OF_RANGE:
    case HPDF_PAGE_INVALID_SIZE:
      what = "invalid page size";
      break;
    case HPDF_INVALID_IMAGE:
    case HPDF_INVALID_COLOR_SPACE:
      what = "invalid image";
      break;
    case HPDF_PAGE_INVALID_GMODE:
      what = "drawing call out of order";
      break;
    default:
      break;
  }
  char code[48];
  std::snprintf(code, sizeof code, "0x%04X/%u", unsigned(error), unsigned(detail));
  return std::string("PDF writer error ") + code + (what ? std::string(" (") + what + ")" : std::string());
}

// The characters WinAnsi places in 0x80..0x9F.
struct Special {
  char16_t unicode;
  unsigned char code;
};
constexpr Special kSpecials[] = {
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
    {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
    {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
    {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
    {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
};

HPDF_REAL real(double v)
{
  if (!std::isfinite(v))
    throw PdfError("PDF writer error (non-finite coordinate)");
  return HPDF_REAL(v);
}

}  // namespace

struct PdfDocument::Doc {
  ErrorSlot slot;
  HPDF_Doc doc = nullptr;
  HPDF_Page page = nullptr;
  HPDF_Font fonts[2] = {nullptr, nullptr};
  ~Doc()
  {
    if (doc)
      HPDF_Free(doc);
  }
};

PdfColor PdfColor::hex(unsigned v)
{
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

PdfDocument::PdfDocument() : m_doc(std::make_unique<Doc>())
{
  m_doc->doc = HPDF_New(recordError, &m_doc->slot);
  if (!m_doc->doc)
    throw PdfError(describe(HPDF_FAILD_TO_ALLOC_MEM, 0));
  HPDF_SetCompressionMode(m_doc->doc, HPDF_COMP_ALL);
  check();
  // Soft masks are PDF 1.4; libharu would announce 1.3.
  m_doc->doc->pdf_version = HPDF_VER_14;
}

PdfDocument::~PdfDocument() = default;

void PdfDocument::check()
{
  ErrorSlot& s = m_doc->slot;
  if (s.error == HPDF_OK)
    return;
  const ErrorSlot failed = s;
  s = {};
  HPDF_ResetError(m_doc->doc);
  throw PdfError(describe(failed.error, failed.detail));
}

void PdfDocument::addPage(double widthPt, double heightPt)
{
  m_doc->page = HPDF_AddPage(m_doc->doc);
  check();
  HPDF_Page_SetWidth(m_doc->page, real(widthPt));
  HPDF_Page_SetHeight(m_doc->page, real(heightPt));
  check();
}

#define PAGE_CALL(call)                                   \
  do {                                                    \
    if (!m_doc->page)                                     \
      throw PdfError("PDF writer error (no page)");       \
    call;                                                 \
    check();                                              \
  } while (false)

void PdfDocument::setStrokeColor(PdfColor c)
{
  PAGE_CALL(HPDF_Page_SetRGBStroke(m_doc->page, real(c.r), real(c.g), real(c.b)));
}

void PdfDocument::setFillColor(PdfColor c)
{
  PAGE_CALL(HPDF_Page_SetRGBFill(m_doc->page, real(c.r), real(c.g), real(c.b)));
}

void PdfDocument::setLineWidth(double pt) { PAGE_CALL(HPDF_Page_SetLineWidth(m_doc->page, real(pt))); }

void PdfDocument::setButtCaps() { PAGE_CALL(HPDF_Page_SetLineCap(m_doc->page, HPDF_BUTT_END)); }

void PdfDocument::setDash(std::initializer_list<uint16_t> lengths)
{
  const std::vector<HPDF_UINT16> pattern(lengths.begin(), lengths.end());
  PAGE_CALL(HPDF_Page_SetDash(m_doc->page, pattern.empty() ? nullptr : pattern.data(), HPDF_UINT(pattern.size()), 0));
}

void PdfDocument::moveTo(double x, double y) { PAGE_CALL(HPDF_Page_MoveTo(m_doc->page, real(x), real(y))); }

void PdfDocument::lineTo(double x, double y) { PAGE_CALL(HPDF_Page_LineTo(m_doc->page, real(x), real(y))); }

void PdfDocument::curveTo(double x1, double y1, double x2, double y2, double x3, double y3)
{
  PAGE_CALL(HPDF_Page_CurveTo(m_doc->page, real(x1), real(y1), real(x2), real(y2), real(x3), real(y3)));
}

void PdfDocument::closePath() { PAGE_CALL(HPDF_Page_ClosePath(m_doc->page)); }

void PdfDocument::rectangle(double x, double y, double w, double h)
{
  PAGE_CALL(HPDF_Page_Rectangle(m_doc->page, real(x), real(y), real(w), real(h)));
}

void PdfDocument::stroke() { PAGE_CALL(HPDF_Page_Stroke(m_doc->page)); }

void PdfDocument::fill() { PAGE_CALL(HPDF_Page_Fill(m_doc->page)); }

void PdfDocument::save() { PAGE_CALL(HPDF_Page_GSave(m_doc->page)); }

void PdfDocument::restore() { PAGE_CALL(HPDF_Page_GRestore(m_doc->page)); }

void PdfDocument::translateRotate(double x, double y, double radians)
{
  const double c = std::cos(radians), s = std::sin(radians);
  PAGE_CALL(HPDF_Page_Concat(m_doc->page, real(c), real(s), real(-s), real(c), real(x), real(y)));
}

void PdfDocument::image(std::span<const uint8_t> rgba, int w, int h, double x, double y, double width, double height)
{
  if (w < 1 || h < 1 || rgba.size() < size_t(w) * size_t(h) * 4)
    throw PdfError("PDF writer error (image smaller than its size)");
  const size_t n = size_t(w) * size_t(h);
  std::vector<HPDF_BYTE> rgb(n * 3), alpha(n);
  for (size_t i = 0; i < n; ++i) {
    rgb[3 * i] = rgba[4 * i];
    rgb[3 * i + 1] = rgba[4 * i + 1];
    rgb[3 * i + 2] = rgba[4 * i + 2];
    alpha[i] = rgba[4 * i + 3];
  }
  HPDF_Image colour = HPDF_LoadRawImageFromMem(m_doc->doc, rgb.data(), HPDF_UINT(w), HPDF_UINT(h), HPDF_CS_DEVICE_RGB, 8);
  check();
  HPDF_Image mask = HPDF_LoadRawImageFromMem(m_doc->doc, alpha.data(), HPDF_UINT(w), HPDF_UINT(h), HPDF_CS_DEVICE_GRAY, 8);
  check();
  HPDF_Image_AddSMask(colour, mask);
  check();
  PAGE_CALL(HPDF_Page_DrawImage(m_doc->page, colour, real(x), real(y), real(width), real(height)));
}

void* PdfDocument::font(PdfFont f)
{
  const int i = f == PdfFont::helveticaBold ? 1 : 0;
  if (!m_doc->fonts[i]) {
    m_doc->fonts[i] = HPDF_GetFont(m_doc->doc, i ? "Helvetica-Bold" : "Helvetica", "WinAnsiEncoding");
    check();
  }
  return m_doc->fonts[i];
}

double PdfDocument::textWidth(PdfFont f, double size, const QString& text)
{
  const QByteArray bytes = winAnsi(text);
  const HPDF_TextWidth tw = HPDF_Font_TextWidth(static_cast<HPDF_Font>(font(f)),
                                                reinterpret_cast<const HPDF_BYTE*>(bytes.constData()),
                                                HPDF_UINT(bytes.size()));
  check();
  return tw.width * size / 1000.0;
}

void PdfDocument::text(double x, double y, PdfFont f, double size, const QString& text)
{
  const QByteArray bytes = winAnsi(text);
  HPDF_Font hf = static_cast<HPDF_Font>(font(f));
  PAGE_CALL(HPDF_Page_BeginText(m_doc->page));
  PAGE_CALL(HPDF_Page_SetFontAndSize(m_doc->page, hf, real(size)));
  PAGE_CALL(HPDF_Page_TextOut(m_doc->page, real(x), real(y), bytes.constData()));
  PAGE_CALL(HPDF_Page_EndText(m_doc->page));
}

#undef PAGE_CALL

QByteArray PdfDocument::bytes()
{
  HPDF_SaveToStream(m_doc->doc);
  check();
  const HPDF_UINT32 size = HPDF_GetStreamSize(m_doc->doc);
  HPDF_ResetStream(m_doc->doc);
  check();
  QByteArray out(qsizetype(size), Qt::Uninitialized);
  HPDF_UINT32 got = size;
  if (size > 0) {
    HPDF_ReadFromStream(m_doc->doc, reinterpret_cast<HPDF_BYTE*>(out.data()), &got);
    // Reading up to the stream's very end is reported as its end.
    if (m_doc->slot.error == HPDF_STREAM_EOF) {
      m_doc->slot = {};
      HPDF_ResetError(m_doc->doc);
    }
    check();
  }
  if (got != size)
    throw PdfError("PDF writer error (short read of the document)");
  return out;
}

QByteArray PdfDocument::winAnsi(const QString& text)
{
  QByteArray out;
  for (char32_t ch : text.toStdU32String()) {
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

}  // namespace quarlis::app
