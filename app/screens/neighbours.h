#pragma once
// What the home screen needs of the subsystems that have not landed yet, in
// their smallest form: their questions answer no and their offers complete at
// once. Each is replaced when its subsystem lands.
#include <QFuture>
#include <QString>
#include <QWidget>

namespace quarlis::app::neighbours {

// 360 photos: the 360-photo offer made before an extraction or on demand
// (nothing to offer here; completes at once).
QFuture<void> proposerPhotos360(QWidget* context, const QString& folder, bool avantExtraction);
// The information dialog of a 360 feature still under development.
void messageCam360(QWidget* context);

}  // namespace quarlis::app::neighbours
