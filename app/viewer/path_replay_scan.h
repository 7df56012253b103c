#pragma once
// Test fixture: a scansim walk down a corridor and back, extracted by the
// application's driver (built-in odometry), made once per test run and
// shared by the replay's screen tests.
#include <QString>

namespace quarlis::app {

// Copies the extracted cloud and its trajectory into `folder` as
// corridor.ply and corridor.trajectory.txt; the cloud's path, or empty
// (with the reason in `error`) when the scan could not be made.
QString copyReplayScan(const QString& folder, QString* error = nullptr);

}  // namespace quarlis::app
