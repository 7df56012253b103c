#pragma once
// What the home screen needs of the subsystems that have not landed yet, in
// their smallest form: their questions answer no, their views are empty and
// the pages they open are a titled page with a way back. Each is replaced
// when its subsystem lands. The plain file checks (tour folder, splat
// header) are the real ones.
#include <QDateTime>
#include <QFuture>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace quarlis::app::neighbours {

// 360 photos: the 360-photo offer made before an extraction or on demand
// (nothing to offer here; completes at once).
QFuture<void> proposerPhotos360(QWidget* context, const QString& folder, bool avantExtraction);
// The information dialog of a 360 feature still under development.
void messageCam360(QWidget* context);

// Pushes a page titled `title` over `from`'s page stack (or as a window of
// its own when there is none); its back arrow closes it.
QWidget* pushPlaceholder(QWidget* from, const QString& title);

}  // namespace quarlis::app::neighbours
