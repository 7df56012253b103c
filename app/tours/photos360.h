#pragma once
// A scan's 360 station photos: the dual-fisheye .insp files of photos360/
// and their equirectangular JPEGs in ExportPhoto360-Jpg/, and the local pass
// that fills the latter from JPEGs exported beside the photos or, when asked,
// from the engine's stitching.
#include <QString>
#include <QStringList>

namespace quarlis::app {

class Talvex;

class Photos360 {
 public:
  static QString inDir(const QString& scanFolder);
  static QString outDir(const QString& scanFolder);
  // "<outDir>/<photo name without .insp>_equirect.jpg".
  static QString stitchedPath(const QString& scanFolder, const QString& photo);
  // The .insp files (any letter case) directly in inDir whose stitched
  // photo is missing, by path; empty when inDir does not exist.
  static QStringList pending(const QString& scanFolder);
  // The regular files directly in inDir ending in .insp in any letter case.
  static int photoCount(const QString& scanFolder);

  // Copies a JPEG exported beside each pending photo to its stitched path,
  // else has the engine stitch it when `mediaSdk` names a stitcher or
  // DODUZ_STITCH_FFMPEG is "1"; a photo that fails stays pending. Answers
  // the number of stitched photos written. Runs on the caller's thread.
  static int stitchLocal(const QString& scanFolder, Talvex& engine, const QString& mediaSdk = {});

  // The same pass, with each photo that could not be written: its file name
  // and why ("name: cause").
  struct LocalPass {
    int written = 0;
    QStringList failed;
  };
  static LocalPass stitchLocalReport(const QString& scanFolder, Talvex& engine, const QString& mediaSdk = {});

  // The equirectangular JPEGs directly in inDir (any letter case): photos
  // that came stitched, as a tripod station's do.
  static int readyPhotoCount(const QString& scanFolder);
};

}  // namespace quarlis::app
