#pragma once
// The plan as DWG with real dimensions: the DXF of the active level without
// dimension lines or cloud points, handed to the downloaded converter
// Linewright with one command defining the dimension style and one per
// dimension line.
#include "app/plan/plan_model.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace quarlis::app {

// The dimension command of one dimension line; "" for a line shorter than 1e-6 m.
QString linewrightDimension(const PlanMeasure& m);
// The converter's arguments after its executable.
QStringList linewrightArguments(const QString& dxf, const QString& dwg, const std::vector<PlanMeasure>& lines);
// The failure text of a run that saved no DWG.
QString linewrightFailure(int status, const QString& errorText);

}  // namespace quarlis::app
