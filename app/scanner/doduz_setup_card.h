#pragma once
// What the set-up page draws from the scanner's status: the status banner
// and the software card, as plain values made from the page's state, then
// their widgets. They hold no state of their own.
#include <QColor>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

namespace quarlis::app {

namespace doduz_colours {
inline const QColor fine{0x2E, 0x9E, 0x5B};
inline const QColor amber{0xE0, 0xA0, 0x00};
inline const QColor beta{0xFF, 0xB3, 0x00};
inline const QColor bannerGreen{0x1F, 0xB6, 0x7A};
// The toolkit's standard orange.
inline const QColor orange{0xFF, 0x98, 0x00};
}  // namespace doduz_colours

enum class Statut { ajour, maj, absent, arrete, pret, besoinAgent };

struct Pastille {
  QString texte;
  QColor couleur;
  QString icone;
};
Pastille pastilleOf(Statut statut);

// One button of a row or of the footer; `action` names what it runs.
struct RowButton {
  enum class Look { filled, muted, text, danger };
  QString action;  // installQs, uninstallQs, install, uninstall, openScreen, reboot, poweroff, report
  QString icon;
  QString label;
  Look look = Look::filled;
  bool enabled = true;
};

struct LigneLogiciel {
  QString id;  // qs, agent, remote
  QString icone;
  QString titre;
  QString description;
  std::optional<QString> versionInstallee;
  std::optional<QString> versionProposee;
  Statut statut = Statut::absent;
  QList<std::pair<QString, QColor>> remarques;
  QList<RowButton> actions;
  std::optional<QString> note;
  bool interrupteur = false;
  bool sansVersions = false;
};

// The page's state the card reads.
struct CardInputs {
  QVariantMap status;
  std::optional<QVariantMap> qsStatus;
  std::optional<QString> agentAvail, qsAvail, usbSerial;
  bool busy = false;
};

struct SoftwareCard {
  Pastille header;
  int updates = 0;
  QList<LigneLogiciel> rows;
  bool footer = false;
  QList<RowButton> footerButtons;
};

// Whether `available` is offered over `installed`: neither none nor "?",
// and newer by the published packages' version order.
bool plusRecente(const std::optional<QString>& available, const std::optional<QString>& installed);

SoftwareCard logiciels(const CardInputs& in);

struct BannerModel {
  QColor colour;
  QString icon;
  QString verdict;
  QString details;       // empty: no details line
  QString incompat;      // empty: no reason line
  std::optional<QString> token;
};
BannerModel statusBanner(const QVariantMap& status, const std::optional<QString>& token);

// The token as the banner shows it: never in clear.
QString maskedToken(const QString& token);

// Widgets. Buttons carry their action as object name; `onAction` gets it.
QWidget* makeBanner(const BannerModel& model, QWidget* parent);
struct CardHandlers {
  std::function<void(const QString& action)> onAction;
  std::function<void(bool enabled)> onCloud;
  std::optional<bool> cloudEnabled;
  bool cloudBusy = false;
};
QWidget* makeCard(const SoftwareCard& card, const CardHandlers& handlers, QWidget* parent);

}  // namespace quarlis::app
