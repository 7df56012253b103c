/*
 * Turns the building model into an OBJ text, a material library and PNG textures in one folder.
 * The work runs in two stages: the first builds the text in memory and ranks the distinct images
 * and colours, the second encodes the images and writes the files. The rank an image gets in the
 * first stage ties its usemtl line, its PNG name and its material together, so both stages must
 * number images alike.
 */
#include "app/plan/maquette_export.h"
#include "app/core/ui_common.h"

#include "app/plan/plan_export3d.h"
#include "engine/core/common/numfmt.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <cmath>
#include <map>

namespace quarlis::app {
namespace {

void appendNumber(std::string& out, double v, int decimals)
{
  if (std::isnan(v))
    out += "NaN";
  else
    out += talvex::formatFixed(v, decimals);
}

}  // namespace

QString maquetteExportName(const QString& cloudName)
{
  QString base = cloudName;
  if (const qsizetype dot = base.lastIndexOf(QLatin1Char('.')); dot >= 0)
    base.truncate(dot);
  QString out;
  // Walking code points rather than UTF-16 units makes an emoji, which takes two units, a single
  // "_".
  for (const char32_t c : base.toUcs4()) {
    const bool kept = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
                      c == U'_' || c == U'-' || c == U'.' || c == U' ';
    out += kept ? QChar(char16_t(c)) : QLatin1Char('_');
  }
  return out;
}

MaquetteObjText maquetteObj(const MaquetteModel& model)
{
  MaquetteObjText t;
  t.obj = "# Quarlis — maquette texturée (mètres, Z vers le haut)\nmtllib maquette.mtl\n";
  std::map<const QImage*, int> imageRank;
  std::map<uint32_t, int> colourRank;
  std::string previous;
  long long vertices = 0, texels = 0;
  for (const MaquetteFace& f : model.faces) {
    std::string material;
    const bool textured = f.image && !f.uv.empty();
    if (textured) {
      // The map is keyed by pointer, so equal pictures held in separate images get separate
      // materials. The rank is read before the push, so it equals the image's index in t.images.
      auto [it, added] = imageRank.emplace(f.image.get(), int(t.images.size()));
      if (added)
        t.images.push_back(f.image);
      material = "tex_" + std::to_string(it->second);
    } else {
      // The alpha byte is dropped: 0xFFE9E7E2 and 0x00E9E7E2 share one material.
      const uint32_t rgb = f.couleur & 0xFFFFFFu;
      auto [it, added] = colourRank.emplace(rgb, int(colourRank.size()));
      material = "teinte_" + std::to_string(it->second);
      if (added) {
        t.mtl += "newmtl " + material + "\nKd ";
        appendNumber(t.mtl, ((rgb >> 16) & 0xFF) / 255.0, 3);
        t.mtl += ' ';
        appendNumber(t.mtl, ((rgb >> 8) & 0xFF) / 255.0, 3);
        t.mtl += ' ';
        appendNumber(t.mtl, (rgb & 0xFF) / 255.0, 3);
        t.mtl += '\n';
      }
    }
    if (material != previous)
      t.obj += "usemtl " + material + "\n";
    previous = material;
    const size_t m = f.positions.size() / 3;
    // OBJ indices start at 1 and run through the whole file. Plain faces add no vt, so the two
    // counts drift apart: after two textured quads and a plain one, the next face starts at 13/9.
    const long long firstV = vertices + 1, firstT = texels + 1;
    // The uv are in texels, from 0 to size - 1, hence these divisors; an image one texel wide or
    // high would divide by zero.
    const double width = textured ? f.image->width() - 1 : 1, height = textured ? f.image->height() - 1 : 1;
    for (size_t i = 0; i < m; ++i) {
      t.obj += "v ";
      for (int k = 0; k < 3; ++k) {
        if (k)
          t.obj += ' ';
        appendNumber(t.obj, f.positions[3 * i + size_t(k)], 3);
      }
      t.obj += '\n';
      ++vertices;
      if (textured) {
        t.obj += "vt ";
        appendNumber(t.obj, f.uv[2 * i] / width, 4);
        t.obj += ' ';
        // Image rows count downwards while OBJ's v goes up, so the last row becomes 0.
        appendNumber(t.obj, 1 - f.uv[2 * i + 1] / height, 4);
        t.obj += '\n';
        ++texels;
      }
    }
    auto ref = [&](size_t i) {
      std::string r = std::to_string(firstV + (long long)i);
      if (textured)
        r += "/" + std::to_string(firstT + (long long)i);
      return r;
    };
    auto triangle = [&](size_t a, size_t b, size_t c) { t.obj += "f " + ref(a) + ' ' + ref(b) + ' ' + ref(c) + '\n'; };
    if (f.triangles)
      for (size_t i = 0; i + 2 < m; i += 3)
        triangle(i, i + 1, i + 2);
    else
      for (size_t i = 1; i + 1 < m; ++i)
        triangle(0, i, i + 1);
  }
  return t;
}

QString writeMaquetteExport(const MaquetteModel& model, const QString& exportDir, const QString& cloudName)
{
  const QString name = maquetteExportName(cloudName);
  const QString folder = exportDir + QLatin1Char('/') + name + QStringLiteral("-maquette-texturee");
  if (!QDir().mkpath(folder))
    throw PlanModelError(notWrittenText(folder).toStdString());
  MaquetteObjText t = maquetteObj(model);
  for (size_t n = 0; n < t.images.size(); ++n) {
    const QString file = QStringLiteral("tex_%1.png").arg(n);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!t.images[n]->convertToFormat(QImage::Format_RGBA8888).save(&buffer, "PNG"))
      throw PlanModelError((file + QStringLiteral(" : encodage PNG impossible")).toStdString());
    writeModelFile(folder + QLatin1Char('/') + file, png);
    // White Kd leaves the texture untinted. This adds to t.mtl, so the library can only be written
    // after the loop.
    t.mtl += "newmtl tex_" + std::to_string(n) + "\nKd 1 1 1\nmap_Kd " + file.toStdString() + "\n";
  }
  writeModelFile(folder + QLatin1Char('/') + name + QStringLiteral("-maquette.obj"), QByteArray::fromStdString(t.obj));
  writeModelFile(folder + QStringLiteral("/maquette.mtl"), QByteArray::fromStdString(t.mtl));
  return folder;
}

}  // namespace quarlis::app
