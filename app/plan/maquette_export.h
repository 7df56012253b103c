#pragma once
// The textured building model as a Wavefront OBJ with its material library
// and one PNG per texture, in a folder of its own beside the plan exports.
#include "app/plan/maquette_model.h"

#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace quarlis::app {

// The cloud's name without its last extension, every code point other than
// an ASCII letter or digit, "_", "-", "." or a space made "_".
QString maquetteExportName(const QString& cloudName);

struct MaquetteObjText {
  std::string obj;
  // The plain-colour materials; the texture materials follow once their
  // images are written.
  std::string mtl;
  // Distinct images in order of first use: tex_0, tex_1, ...
  std::vector<std::shared_ptr<const QImage>> images;
};

MaquetteObjText maquetteObj(const MaquetteModel& model);

// Writes "<exportDir>/<name>-maquette-texturee" and returns its path. Throws
// PlanModelError with the reason on the first failure (a texture that cannot
// be encoded included); files already written stay.
QString writeMaquetteExport(const MaquetteModel& model, const QString& exportDir, const QString& cloudName);

}  // namespace quarlis::app
