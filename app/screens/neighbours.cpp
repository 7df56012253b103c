/*
 * Completes the 360-photo offer at once without asking anything, and answers messageCam360 with a
 * translated information dialog.
 */
#include "app/screens/neighbours.h"

#include "app/models/loc.h"
#include "app/widgets/dialogs.h"

namespace quarlis::app::neighbours {

QFuture<void> proposerPhotos360(QWidget*, const QString&, bool) { return QtFuture::makeReadyFuture(); }

void messageCam360(QWidget* context) { InfoDialog::tell(context, l10n::tr("pano_dev"), l10n::tr("pano_dev_msg")); }

}  // namespace quarlis::app::neighbours
