#pragma once
// The photos of a splat dataset as the cloud send dialog shows them: the
// list, an even sample, the over-exposure test on a small decoded copy, the
// thumbnails decoded at their cell's height, and photos added from disk.
#include <QFuture>
#include <QImage>
#include <QString>
#include <QStringList>

#include <optional>

namespace quarlis::app::photos {

// Tested photos per sampling run, photos in the strip.
inline constexpr int kSampled = 40;
inline constexpr int kStrip = 10;
// Width of the copy decoded for the exposure test.
inline constexpr int kTestWidth = 48;

// The photo files directly in <dataset>/images, sorted; empty when there is
// none or the folder cannot be listed.
QStringList allImagesFor(const QString& dataset);
// At most `n` entries spread evenly over `list`, from its first one.
QStringList spread(const QStringList& list, int n);

// Over-exposed: more than 30 % of the pixels have their darkest channel at
// 220 or above. None when the file cannot be read or decoded.
std::optional<bool> isOverexposedNow(const QString& path);
// The same test on a worker thread.
QFuture<std::optional<bool>> isOverexposed(const QString& path);

// The photo decoded `height` pixels high (a null image when it cannot be).
QImage decodeThumb(const QString& path, int height);
QFuture<QImage> decodeThumbLater(const QString& path, int height);

// Copies `files` into <dataset>/images (replacing same names) and sets
// "full_sfm" in <dataset>/params.json; answers how many were copied.
int addPhotos(const QString& dataset, const QStringList& files);

}  // namespace quarlis::app::photos
