#pragma once
// Where every result has its place inside a project folder, and the tidy-up
// that moves an extraction's outputs there.
#include <QString>

namespace quarlis::app {

class ProjectLayout {
 public:
  // `name` inside `root`, created with its parents when missing; throws
  // std::runtime_error when it cannot be created.
  static QString dir(const QString& root, const QString& name);
  static QString gaussianDir(const QString& root) { return dir(root, QStringLiteral("Gaussian")); }
  static QString videosDir(const QString& root) { return dir(root, QStringLiteral("360")); }
  // The project root of a path: the parent of one of the layout's folders,
  // else the path itself.
  static QString rootFrom(const QString& path);
  static bool isDataset(const QString& name);

  struct Tidied {
    // Where a dataset folder went when its name was taken in Gaussian.
    QString lastDatasetDir;
  };
  // Moves results into Point clouds, Gaussian, Plans and 360; removes the
  // emptied output folders. File errors leave entries where they were.
  static Tidied tidyProject(const QString& root);
};

}  // namespace quarlis::app
