#pragma once
// Cloud rasters as image files: the drawable image of a raster record, its
// PNG, the world file beside it and whole-file writes.
#include "app/common/cloud_rasters.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

namespace quarlis::app {

// The record's pixels as an image of its own (w x h, RGBA, rows from the
// top); null for an empty record.
QImage rasterImage(const RasterRecord& record);

// PNG bytes; none when the encoder fails.
std::optional<QByteArray> pngBytes(const QImage& image);

// The world file of an image: ".png" in any case replaced by ".pgw", else
// ".pgw" appended, so never the image's own name.
QString worldFilePath(const QString& imagePath);

// Written beside and renamed, so a failed write leaves the earlier file
// whole; `error` gets the system's reason.
bool writeWhole(const QString& path, const QByteArray& bytes, QString* error = nullptr);

}  // namespace quarlis::app
