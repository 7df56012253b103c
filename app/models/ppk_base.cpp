// The PPK base choice of the state model, kept per project root.
#include "app/models/app_model.h"

#include "app/cloud/cloud_splat.h"
#include "app/core/prefs.h"

#include <QFileInfo>

namespace quarlis::app {

void AppModel::setPpkBase(const std::optional<QString>& path, const std::optional<std::optional<QString>>& llh)
{
  ppkBase = path;
  if (llh || !path)
    ppkBaseLlh = path ? *llh : std::nullopt;
  if (folder) {
    const QString root = DidazEvidi::rootOf(*folder);
    if (!path)
      Prefs::remove("ppkBaseFile:" + root);
    else
      Prefs::setValue("ppkBaseFile:" + root, *path);
    if (path && ppkBaseLlh)
      Prefs::setValue("ppkBaseLlh:" + root, *ppkBaseLlh);
    else
      Prefs::remove("ppkBaseLlh:" + root);
  }
  notify();
}

}  // namespace quarlis::app
