/*
 * Turns a device's status maps and the offered versions into plain models, and turns those models
 * into Qt widgets. logiciels() and statusBanner() decide states, labels, colours and which buttons
 * are enabled, without creating a widget; makeCard() and makeBanner() lay out what the models say.
 * Clicks on row and footer buttons go back to the caller as an action id through
 * CardHandlers::onAction, and the cloud switch reports through onCloud. The built widgets hold
 * copies of the values and have no update path, so a changed status needs a new model and a new
 * widget.
 */
#include "app/scanner/doduz_setup_card.h"

#include "app/core/loc.h"
#include "app/scanner/doduz_installer.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quarlis::app {

using l10n::tr;
using l10n::trf;

namespace {

// Keeps "not reported" apart from "reported": a missing key or a null value becomes nullopt, while
// an empty, non-null string is passed on as a value.
std::optional<QString> optText(const QVariant& v)
{
  if (!v.isValid() || v.isNull())
    return std::nullopt;
  return v.toString();
}

// A missing key yields an invalid QVariant, which converts to false, so absent and false look the
// same here. Use isFalse() where that difference matters; for a missing key both functions return
// false.
bool isTrue(const QVariantMap& m, const char* key) { return m.value(QString::fromLatin1(key)).toBool(); }

// Explicitly false (a missing key is not).
bool isFalse(const QVariantMap& m, const char* key)
{
  const QVariant v = m.value(QString::fromLatin1(key));
  // The value goes through QVariant's conversion, so the strings "false", "0" and "" count as
  // false as well, and other text counts as true.
  return v.isValid() && !v.isNull() && !v.toBool();
}

QString rgba(const QColor& c, double alpha)
{
  // Alpha comes in as a fraction from 0 to 1 and goes out on the 0 to 255 scale, cut and not
  // rounded: 0.15 gives 38 and 0.12 gives 30.
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(int(alpha * 255));
}

QLabel* iconLabel(const QString& name, const QColor& colour, int size, QWidget* parent)
{
  auto* label = new QLabel(parent);
  label->setPixmap(materialIcon(name, colour).pixmap(size, size));
  // The fixed size keeps a layout from stretching the label around its pixmap.
  label->setFixedSize(size, size);
  return label;
}

// An invalid colour leaves the inherited text colour in place. The colour is set through the
// label's own style sheet, so a caller that sets another sheet afterwards replaces it and has to
// repeat the colour.
QLabel* textLabel(const QString& text, double points, const QColor& colour, QWidget* parent, bool bold = false)
{
  auto* label = new QLabel(text, parent);
  QFont f = label->font();
  f.setPointSizeF(points);
  if (bold)
    f.setWeight(QFont::DemiBold);
  label->setFont(f);
  if (colour.isValid())
    label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
  // Wrapping is on by default because most texts here are sentences; labels that must stay on one
  // line switch it off again.
  label->setWordWrap(true);
  return label;
}

QWidget* pillWidget(const Pastille& p, QWidget* parent)
{
  auto* pill = new QFrame(parent);
  pill->setObjectName(QStringLiteral("pastille"));
  // Puts the text on the frame itself, so the pill can be identified without searching its child
  // labels.
  pill->setProperty("texte", p.texte);
  // The selector names the object, so the border and background apply to the frame and not to the
  // labels inside it. Renaming the pill therefore also means rewriting this sheet, as makeCard()
  // does for the header.
  pill->setStyleSheet(QStringLiteral("QFrame#pastille { background: %1; border: 1px solid %2; border-radius: 11px; }")
                          .arg(rgba(p.couleur, 0.15), rgba(p.couleur, 0.70)));
  auto* row = new QHBoxLayout(pill);
  row->setContentsMargins(8, 2, 10, 2);
  row->setSpacing(4);
  row->addWidget(iconLabel(p.icone, p.couleur, 14, pill));
  auto* text = textLabel(p.texte, 10.5, p.couleur, pill, true);
  text->setWordWrap(false);
  // This replaces the sheet set by textLabel(), which is why the colour appears again.
  text->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(p.couleur.name()));
  row->addWidget(text);
  // Maximum lets the pill shrink but not grow past its size hint, so it hugs its text instead of
  // filling the row.
  pill->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  return pill;
}

// The action id serves twice: as the object name and as the argument handed to onAction on a
// click. Look decides the style and the icon colour together, so a new look has to set both.
QPushButton* buttonOf(const RowButton& b, const std::function<void(const QString&)>& onAction, QWidget* parent)
{
  const ColourScheme& t = theme();
  // Starting value for the filled look; the other looks overwrite it below.
  QColor iconColour = t.onPrimary;
  auto* button = new QPushButton(b.label, parent);
  button->setObjectName(b.action);
  switch (b.look) {
    case RowButton::Look::filled:
      button->setProperty("role", "filled");
      // The theme draws a disabled filled button as an enabled one.
      button->setStyleSheet(QStringLiteral("QPushButton:disabled { background: %1; color: %2; }")
                                .arg(t.surfaceContainerHigh.name(), t.onSurfaceVariant.name()));
      break;
    case RowButton::Look::muted:
      button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; }")
                                .arg(t.surfaceContainerHigh.name(), t.onSurface.name()));
      iconColour = t.onSurface;
      break;
    case RowButton::Look::text:
      button->setProperty("role", "text");
      iconColour = t.primary;
      break;
    case RowButton::Look::danger:
      button->setProperty("role", "text");
      button->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(t.error.name()));
      iconColour = t.error;
      break;
  }
  button->setIcon(materialIcon(b.icon, iconColour));
  button->setEnabled(b.enabled);
  // The callback and the id are captured by value because the button outlives the references
  // passed in. Calling an empty std::function would throw, hence the test inside.
  QObject::connect(button, &QPushButton::clicked, button, [onAction, action = b.action] {
    if (onAction)
      onAction(action);
  });
  return button;
}

QWidget* versionCell(const QString& label, const std::optional<QString>& value, const QColor& colour, QWidget* parent)
{
  auto* cell = new QWidget(parent);
  auto* column = new QVBoxLayout(cell);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(textLabel(label, 11, theme().onSurfaceVariant, cell));
  // Without a value the cell shows a dash. A "?" that arrives as a value is shown as it is, so
  // "not installed" and "installed, version unknown" look different.
  auto* v = textLabel(value ? *value : QStringLiteral("—"), 15, colour, cell, true);
  v->setObjectName(QStringLiteral("version"));
  // textLabel() already made the font DemiBold; the version number goes one step heavier.
  QFont f = v->font();
  f.setWeight(QFont::Bold);
  v->setFont(f);
  column->addWidget(v);
  return cell;
}

// The titre and description arguments are translation keys, looked up here; id stays untranslated
// because softwareRow() builds an object name from it. The versions, state and actions are left
// for the caller to fill in.
LigneLogiciel ligne(const char* id, const char* icone, const char* titre, const char* description)
{
  LigneLogiciel row;
  row.id = QString::fromLatin1(id);
  row.icone = QString::fromLatin1(icone);
  row.titre = tr(QString::fromLatin1(titre));
  row.description = tr(QString::fromLatin1(description));
  return row;
}

}  // namespace

Pastille pastilleOf(Statut statut)
{
  switch (statut) {
    case Statut::ajour:
      return {tr(QStringLiteral("rvs_st_ok")), doduz_colours::fine, QStringLiteral("check_circle")};
    case Statut::maj:
      return {tr(QStringLiteral("rvs_st_maj")), doduz_colours::amber, QStringLiteral("system_update")};
    case Statut::absent:
      return {tr(QStringLiteral("qs_state_absent")), theme().onSurfaceVariant, QStringLiteral("remove_circle_outline")};
    case Statut::arrete:
      return {tr(QStringLiteral("rvs_st_arrete")), doduz_colours::amber, QStringLiteral("pause_circle_outline")};
    case Statut::pret:
      return {tr(QStringLiteral("rvs_st_pret")), doduz_colours::fine, QStringLiteral("check_circle")};
    // This state shares the return after the switch, which also catches a value outside the
    // enumerators. With no default label, a compiler can warn when a new state is not handled.
    case Statut::besoinAgent:
      break;
  }
  return {tr(QStringLiteral("rvs_st_agent")), theme().onSurfaceVariant, QStringLiteral("info_outline")};
}

// Answers true only when both versions are known and the available one is strictly greater. Equal
// versions are not an update.
bool plusRecente(const std::optional<QString>& available, const std::optional<QString>& installed)
{
  const QString q = QStringLiteral("?");
  // Either side missing or "?" means no comparison is possible, so no update is announced on a
  // guess.
  if (!available || *available == q || !installed || *installed == q)
    return false;
  return DoduzInstaller::compareVersions(*available, *installed) > 0;
}

// Builds the rows in display order: the qs row, only for a device flagged isDoduz that has a
// qsStatus, then the agent, then the remote screen. The flags computed first feed the pills, the
// button labels and the enabled states, so these stay consistent with each other.
SoftwareCard logiciels(const CardInputs& in)
{
  const QVariantMap& s = in.status;
  const QString unknown = QStringLiteral("?");
  const bool isDoduz = isTrue(s, "isDoduz");

  // Without a qsStatus the qs flags derived from it are false, so the later code needs no further
  // null checks outside the qs row.
  const bool qsInstalled = in.qsStatus && isTrue(*in.qsStatus, "installed");
  const std::optional<QString> qsVersion = in.qsStatus ? optText(in.qsStatus->value(QStringLiteral("version"))) : std::nullopt;
  const bool qsUpdate = qsInstalled && plusRecente(in.qsAvail, qsVersion);
  const QString qsModel = in.qsStatus ? in.qsStatus->value(QStringLiteral("model")).toString() : QString();
  // The match is exact and case-sensitive; an empty or different model blocks the install button
  // and adds a remark.
  const bool modelOk = in.qsStatus && (qsModel == QLatin1String("DIZ7") || qsModel == QLatin1String("JMK6"));

  const bool agentInstalled = isTrue(s, "installed");
  const std::optional<QString> agentVersion = optText(s.value(QStringLiteral("version")));
  const bool agentUpdate = agentInstalled && plusRecente(in.agentAvail, agentVersion);
  const bool active = isTrue(s, "active");
  // Opening the screen needs an installed and running agent and a connection that is not USB
  // serial.
  const bool ready = agentInstalled && active && !in.usbSerial;

  SoftwareCard card;
  card.updates = int(qsUpdate) + int(agentUpdate);
  card.header = card.updates > 0
                    ? Pastille{trf(QStringLiteral("rvs_n_maj"), card.updates), doduz_colours::amber, QStringLiteral("update")}
                    : Pastille{tr(QStringLiteral("rvs_all_ok")), doduz_colours::fine, QStringLiteral("check_circle")};

  if (isDoduz && in.qsStatus) {
    LigneLogiciel qs = ligne("qs", "track_changes", "qs_title", "rvs_qs_desc");
    // The installed version stays unset when nothing is installed, which shows as a dash; an
    // installed copy that reports no version shows "?".
    if (qsInstalled)
      qs.versionInstallee = qsVersion.value_or(unknown);
    qs.versionProposee = in.qsAvail;
    // The order matters: absent wins first, then a pending update. With 1.2 installed and 1.3
    // offered the state is maj; with 1.3 on both sides, or an unknown version, it is ajour.
    qs.statut = !qsInstalled ? Statut::absent : qsUpdate ? Statut::maj : Statut::ajour;
    // Only an explicit false blocks the installation; a status that lacks the key does not.
    const bool noPyqt = isFalse(*in.qsStatus, "pyqt");
    if (qsModel == QLatin1String("JMK6"))
      qs.remarques << std::make_pair(tr(QStringLiteral("qs_model_max")), doduz_colours::beta);
    if (!modelOk)
      qs.remarques << std::make_pair(trf(QStringLiteral("qs_model_ko"), qsModel.isEmpty() ? unknown : qsModel),
                                     theme().error);
    if (noPyqt)
      qs.remarques << std::make_pair(tr(QStringLiteral("qs_no_pyqt")), theme().error);
    // An up-to-date copy gets no install button, just the uninstall one. When the model or pyqt
    // stands in the way, the button stays visible but disabled, and the remarks above give the
    // reason.
    if (!qsInstalled || qsUpdate) {
      qs.actions << RowButton{QStringLiteral("installQs"),
                              qsInstalled ? QStringLiteral("system_update") : QStringLiteral("file_download"),
                              qsInstalled ? trf(QStringLiteral("rv_update_to"), in.qsAvail.value_or(unknown))
                                          : tr(QStringLiteral("qs_install")),
                              RowButton::Look::filled, !in.busy && !noPyqt && modelOk};
      qs.note = tr(QStringLiteral("qs_reboot_note"));
    }
    if (qsInstalled)
      qs.actions << RowButton{QStringLiteral("uninstallQs"), QStringLiteral("restore"), tr(QStringLiteral("rv_uninstall")),
                              RowButton::Look::danger, !in.busy};
    card.rows << qs;
  }

  LigneLogiciel agent = ligne("agent", "settings_remote", "rvs_ag_title", "rvs_ag_desc");
  if (agentInstalled)
    agent.versionInstallee = agentVersion.value_or(unknown);
  agent.versionProposee = in.agentAvail;
  // A pending update outranks a stopped agent, so an agent that is both shows maj; arrete appears
  // only when there is no update to offer.
  agent.statut = !agentInstalled ? Statut::absent
                 : agentUpdate   ? Statut::maj
                 : active        ? Statut::ajour
                                 : Statut::arrete;
  // A status that says nothing about compatibility counts as compatible, so the button is not
  // blocked before a verdict exists.
  const bool compatible = !isFalse(s, "compatible");
  // Unlike the qs row, this button is present in every state: install when absent, update when a
  // newer version is offered, otherwise reinstall. Reinstalling is the muted look because it is
  // not the expected next step.
  RowButton install{QStringLiteral("install"),
                    agentInstalled ? QStringLiteral("system_update") : QStringLiteral("file_download"),
                    !agentInstalled ? tr(QStringLiteral("rv_install"))
                    : agentUpdate   ? trf(QStringLiteral("rv_update_to"), in.agentAvail.value_or(unknown))
                                    : tr(QStringLiteral("rv_reinstall")),
                    agentInstalled && !agentUpdate ? RowButton::Look::muted : RowButton::Look::filled,
                    !in.busy && compatible};
  agent.actions << install;
  if (agentInstalled)
    agent.actions << RowButton{QStringLiteral("uninstall"), QStringLiteral("delete"), tr(QStringLiteral("rv_uninstall")),
                               RowButton::Look::danger, !in.busy};
  // The running state is enough to show the cloud switch, even if the status does not report an
  // installation.
  agent.interrupteur = agentInstalled || active;
  card.rows << agent;

  LigneLogiciel remote = ligne("remote", "screen_share", "rvs_rc_title", "rvs_rc_desc");
  remote.sansVersions = true;
  // Over USB the state is besoinAgent even with a running agent, because ready is false there; the
  // note added below gives the actual reason.
  remote.statut = ready ? Statut::pret : Statut::besoinAgent;
  remote.actions << RowButton{QStringLiteral("openScreen"), QStringLiteral("screen_share"), tr(QStringLiteral("rvs_rc_open")),
                              RowButton::Look::filled, !in.busy && ready};
  if (in.usbSerial)
    remote.note = tr(QStringLiteral("rvs_rc_usb"));
  card.rows << remote;

  card.footer = isDoduz;
  // Busy is the only thing that disables these buttons. An incompatible device can still send a
  // report, under a different label.
  if (isDoduz) {
    card.footerButtons << RowButton{QStringLiteral("reboot"), QStringLiteral("replay"), tr(QStringLiteral("qs_reboot")),
                                    RowButton::Look::text, !in.busy}
                       << RowButton{QStringLiteral("poweroff"), QStringLiteral("power_settings_new"),
                                    tr(QStringLiteral("qs_poweroff")), RowButton::Look::danger, !in.busy}
                       << RowButton{QStringLiteral("report"), QStringLiteral("cloud_upload"),
                                    tr(compatible ? QStringLiteral("rv_send_report") : QStringLiteral("rv_send_report_incompat")),
                                    RowButton::Look::text, !in.busy};
  }
  return card;
}

// Picks one verdict from the first test that matches, then adds details, incompatibility reason
// and token independently of it.
BannerModel statusBanner(const QVariantMap& s, const std::optional<QString>& token)
{
  BannerModel b;
  const QColor error = theme().error;
  // The order runs from the most basic obstacle to the normal state, and a missing "reachable" key
  // counts as unreachable. For example, reachable and installed both true with no "active" key
  // gives the orange inactive banner.
  if (!isTrue(s, "reachable")) {
    b = {error, QStringLiteral("cloud_off"), tr(QStringLiteral("rv_unreachable")), {}, {}, {}};
  } else if (isFalse(s, "compatible")) {
    b = {error, QStringLiteral("block"), tr(QStringLiteral("rv_incompatible")), {}, {}, {}};
  } else if (!isTrue(s, "installed")) {
    b = {doduz_colours::bannerGreen, QStringLiteral("done_all"), tr(QStringLiteral("rv_compatible_ready")), {}, {}, {}};
  } else if (!isTrue(s, "active")) {
    b = {doduz_colours::orange, QStringLiteral("error_outline"), tr(QStringLiteral("rv_installed_inactive")), {}, {}, {}};
  } else {
    QString text = tr(QStringLiteral("rv_installed_active"));
    // The final full stop is added after the version, so version 1.4 ends the sentence with "
    // (v1.4).".
    if (const auto v = optText(s.value(QStringLiteral("version"))))
      text += QStringLiteral(" (v") + *v + ')';
    b = {doduz_colours::bannerGreen, QStringLiteral("check_circle"), text + '.', {}, {}, {}};
  }
  // Kept outside the chain above so that an incompatible device still shows what it is.
  if (isTrue(s, "reachable")) {
    const QString key = s.value(QStringLiteral("variantKey")).toString();
    // A key other than the three below leaves this empty, and the part is then dropped from the
    // line.
    QString variant;
    if (key == QLatin1String("simple"))
      variant = tr(QStringLiteral("rv_variant_simple"));
    else if (key == QLatin1String("max"))
      variant = tr(QStringLiteral("rv_variant_max"));
    else if (key == QLatin1String("unknown"))
      variant = tr(QStringLiteral("rv_variant_unknown"));
    // Empty parts are skipped before joining, so a missing value leaves no doubled separator: a
    // model and an os alone give two parts with one dot between them.
    QStringList parts;
    for (const QString& part : {s.value(QStringLiteral("model")).toString(), variant, s.value(QStringLiteral("arch")).toString(),
                                s.value(QStringLiteral("os")).toString(), s.value(QStringLiteral("ram")).toString()})
      if (!part.isEmpty())
        parts << part;
    b.details = parts.join(QStringLiteral("  ·  "));
  }
  // This does not depend on reachability, so the reason can also appear below an unreachable
  // verdict. A code not listed here leaves the text empty, and makeBanner() then shows no reason
  // line.
  if (isFalse(s, "compatible")) {
    const QString code = s.value(QStringLiteral("incompatCode")).toString();
    const QString dash = QStringLiteral(" — ");
    if (code == QLatin1String("not_doduz"))
      b.incompat = tr(QStringLiteral("rv_incompat_not_doduz"));
    else if (code == QLatin1String("arch"))
      b.incompat = tr(QStringLiteral("rv_incompat_arch")) + dash + s.value(QStringLiteral("arch")).toString();
    else if (code == QLatin1String("os"))
      b.incompat = tr(QStringLiteral("rv_incompat_os")) + dash + s.value(QStringLiteral("os")).toString();
    else if (code == QLatin1String("py3"))
      b.incompat = tr(QStringLiteral("rv_incompat_py3"));
    else if (code == QLatin1String("systemd"))
      b.incompat = tr(QStringLiteral("rv_incompat_systemd"));
  }
  // An empty token is treated as none, which keeps the token line and its copy button out of the
  // banner.
  if (token && !token->isEmpty())
    b.token = token;
  return b;
}

QString maskedToken(const QString& token)
{
  // The length shows nothing either.
  Q_UNUSED(token);
  return QString(12, QChar(0x2022));
}

// The verdict line is always built; details, reason and token each add a line only when the model
// has them. The returned frame belongs to parent through Qt's object tree.
QWidget* makeBanner(const BannerModel& m, QWidget* parent)
{
  auto* box = new QFrame(parent);
  box->setObjectName(QStringLiteral("statusBanner"));
  box->setStyleSheet(QStringLiteral("QFrame#statusBanner { background: %1; border: 1px solid %2; border-radius: 8px; }")
                         .arg(rgba(m.colour, 0.12), rgba(m.colour, 0.50)));
  box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(12, 10, 12, 10);
  column->setSpacing(6);
  // Shared by the texts below. Setting it replaces the sheet from textLabel(), so it carries the
  // colour along with the background and border.
  const QString plain = QStringLiteral("background: transparent; border: none; color: %1;");
  auto* head = new QHBoxLayout;
  auto* icon = iconLabel(m.icon, m.colour, 20, box);
  icon->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  head->addWidget(icon);
  auto* verdict = textLabel(m.verdict, 13, m.colour, box);
  verdict->setObjectName(QStringLiteral("verdict"));
  verdict->setStyleSheet(plain.arg(m.colour.name()));
  head->addWidget(verdict, 1);
  column->addLayout(head);
  if (!m.details.isEmpty()) {
    auto* line = new QHBoxLayout;
    auto* chip = iconLabel(QStringLiteral("memory"), theme().onSurfaceVariant, 16, box);
    chip->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    line->addWidget(chip);
    auto* details = textLabel(m.details, 12, theme().onSurfaceVariant, box);
    details->setObjectName(QStringLiteral("details"));
    QFont f = details->font();
    f.setWeight(QFont::Light);
    details->setFont(f);
    details->setStyleSheet(plain.arg(theme().onSurfaceVariant.name()));
    line->addWidget(details, 1);
    column->addLayout(line);
  }
  if (!m.incompat.isEmpty()) {
    auto* reason = textLabel(m.incompat, 12, m.colour, box);
    reason->setObjectName(QStringLiteral("incompat"));
    reason->setStyleSheet(plain.arg(m.colour.name()));
    column->addWidget(reason);
  }
  if (m.token) {
    auto* line = new QHBoxLayout;
    // The label receives just the mask, so the real token cannot be read or selected from it.
    auto* text = new QLabel(QStringLiteral("Token : ") + maskedToken(*m.token), box);
    text->setObjectName(QStringLiteral("tokenLine"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(11);
    text->setFont(mono);
    text->setStyleSheet(plain.arg(theme().onSurface.name()));
    line->addWidget(text);
    auto* copy = new QPushButton(materialIcon(QStringLiteral("content_copy"), theme().primary), tr(QStringLiteral("rv_token_copy")), box);
    copy->setObjectName(QStringLiteral("copyToken"));
    copy->setProperty("role", "text");
    // The button keeps its own copy of the token, since the model may be gone by the time of the
    // click. The clipboard gets the full value, not the mask.
    QObject::connect(copy, &QPushButton::clicked, copy, [copy, token = *m.token] {
      QApplication::clipboard()->setText(token);
      SnackBar::show(copy, tr(QStringLiteral("rv_token_copied")));
    });
    line->addWidget(copy);
    line->addStretch(1);
    column->addLayout(line);
  }
  return box;
}

namespace {

// The agent's cloud switch under its row.
QWidget* cloudSwitch(const CardHandlers& h, QWidget* rowBox)
{
  const ColourScheme& t = theme();
  auto* sw = new QWidget(rowBox);
  auto* sl = new QHBoxLayout(sw);
  sl->setContentsMargins(0, 0, 0, 0);
  sl->addWidget(iconLabel(QStringLiteral("cloud_upload"), t.onSurface, 18, sw), 0, Qt::AlignTop);
  auto* st = new QVBoxLayout;
  st->setSpacing(0);
  st->addWidget(textLabel(tr(QStringLiteral("rvcloud_title")), 12.5, t.onSurface, sw));
  // cloudEnabled is an optional, and this tests whether it holds a value, not whether that value
  // is true: a switch known to be off still gets the normal subtitle.
  auto* sub = textLabel(tr(h.cloudEnabled ? QStringLiteral("rvcloud_sub") : QStringLiteral("rvcloud_sub_unknown")), 11,
                        t.onSurfaceVariant, sw);
  sub->setObjectName(QStringLiteral("cloudSubtitle"));
  st->addWidget(sub);
  sl->addLayout(st, 1);
  auto* toggle = new QCheckBox(sw);
  toggle->setObjectName(QStringLiteral("cloudSwitch"));
  // An unknown state is drawn as off; the subtitle is what tells the two apart.
  toggle->setChecked(h.cloudEnabled.value_or(false));
  toggle->setEnabled(!h.cloudBusy);
  // The switch shows the requested position only once the agent took it.
  QObject::connect(toggle, &QCheckBox::clicked, toggle, [toggle, onCloud = h.onCloud, shown = h.cloudEnabled.value_or(false)](bool on) {
    // Qt has already flipped the box when clicked arrives, so it is put back first. With shown
    // false, a click gives on = true, the box returns to unchecked and onCloud(true) is called.
    // setChecked() does not emit clicked, so this does not loop, and the new position appears when
    // the card is rebuilt with a new cloudEnabled.
    toggle->setChecked(shown);
    if (onCloud)
      onCloud(on);
  });
  sl->addWidget(toggle, 0, Qt::AlignVCenter);
  return sw;
}

// One piece of software: its name, state, versions, actions and remarks.
QWidget* softwareRow(const LigneLogiciel& row, const CardHandlers& h, QWidget* box)
{
  const ColourScheme& t = theme();
  auto* rowBox = new QWidget(box);
  rowBox->setObjectName(QStringLiteral("row_") + row.id);
  auto* rc = new QVBoxLayout(rowBox);
  rc->setContentsMargins(0, 0, 0, 0);
  rc->setSpacing(6);
  auto* top = new QHBoxLayout;
  top->addWidget(iconLabel(row.icone, t.onSurface, 22, rowBox), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(textLabel(row.titre, 14.5, t.onSurface, rowBox, true));
  auto* desc = textLabel(row.description, 12, t.onSurfaceVariant, rowBox);
  texts->addWidget(desc);
  top->addLayout(texts, 1);
  top->addWidget(pillWidget(pastilleOf(row.statut), rowBox), 0, Qt::AlignTop);
  rc->addLayout(top);

  auto* body = new QVBoxLayout;
  // The left margin places the body to the right of the 22-pixel icon, below the title and not
  // below the icon.
  body->setContentsMargins(32, 0, 0, 0);
  body->setSpacing(6);
  auto* line = new QWidget(rowBox);
  auto* flow = new FlowLayout(line, 12, 6);
  flow->setContentsMargins(0, 0, 0, 0);
  if (!row.sansVersions) {
    // An offered "?" is turned into no value and shows as a dash, whereas an installed "?" is
    // shown as such.
    const std::optional<QString> offered =
        row.versionProposee && *row.versionProposee != QLatin1String("?") ? row.versionProposee : std::nullopt;
    // Both versions and the arrow sit in one widget, so the flow layout moves them as a unit and
    // wraps between them and the buttons, not inside the pair.
    auto* cells = new QWidget(line);
    auto* cl = new QHBoxLayout(cells);
    cl->setContentsMargins(0, 0, 8, 0);
    auto* inst = versionCell(tr(QStringLiteral("rvs_v_inst")), row.versionInstallee, t.onSurface, cells);
    inst->setObjectName(QStringLiteral("installedCell"));
    cl->addWidget(inst);
    cl->addWidget(iconLabel(QStringLiteral("arrow_forward"), t.onSurfaceVariant, 16, cells));
    // The amber matches the maj pill, so the highlighted number is the one an update would bring.
    auto* prop = versionCell(tr(QStringLiteral("rvs_v_prop")), offered,
                             row.statut == Statut::maj ? doduz_colours::amber : t.onSurface, cells);
    prop->setObjectName(QStringLiteral("offeredCell"));
    cl->addWidget(prop);
    flow->addWidget(cells);
  }
  for (const RowButton& b : row.actions)
    flow->addWidget(buttonOf(b, h.onAction, line));
  body->addWidget(line);
  for (const auto& [text, colour] : row.remarques) {
    auto* remark = textLabel(text, 12, colour, rowBox);
    remark->setObjectName(QStringLiteral("remark"));
    body->addWidget(remark);
  }
  if (row.note) {
    auto* note = textLabel(*row.note, 11.5, t.onSurfaceVariant, rowBox);
    note->setObjectName(QStringLiteral("note"));
    body->addWidget(note);
  }
  if (row.interrupteur)
    body->addWidget(cloudSwitch(h, rowBox));
  rc->addLayout(body);
  return rowBox;
}

}  // namespace

// Stacks the header, the rows and the optional footer in a frame owned by parent. Row and footer
// buttons share h.onAction, so action ids must stay unique across the whole card.
QWidget* makeCard(const SoftwareCard& card, const CardHandlers& h, QWidget* parent)
{
  const ColourScheme& t = theme();
  auto* box = new QFrame(parent);
  box->setObjectName(QStringLiteral("softwareCard"));
  box->setStyleSheet(QStringLiteral("QFrame#softwareCard { background: %1; border-radius: 12px; }").arg(t.surfaceContainer.name()));
  // Maximum in height keeps the card at its content's height when the surrounding layout has room
  // to spare.
  box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(16, 12, 16, 12);
  column->setSpacing(10);

  auto* head = new QHBoxLayout;
  head->addWidget(textLabel(tr(QStringLiteral("rvs_title")), 15, t.onSurface, box, true), 1);
  auto* headPill = pillWidget(card.header, box);
  headPill->setObjectName(QStringLiteral("headerPill"));
  // pillWidget() tied its sheet to the name "pastille". After the rename the selector has to
  // follow, or the header pill would lose its background and border.
  headPill->setStyleSheet(headPill->styleSheet().replace(QStringLiteral("#pastille"), QStringLiteral("#headerPill")));
  head->addWidget(headPill);
  column->addLayout(head);

  // Makes a new line on each call because a widget can hold only one place in a layout. The theme
  // reference is used only while this function runs.
  auto divider = [box, &t] {
    auto* line = new QFrame(box);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(t.outlineVariant.name()));
    return line;
  };

  for (const LigneLogiciel& row : card.rows) {
    column->addWidget(divider());
    column->addWidget(softwareRow(row, h, box));
  }

  if (card.footer) {
    column->addWidget(divider());
    auto* foot = new QWidget(box);
    foot->setObjectName(QStringLiteral("footer"));
    auto* flow = new FlowLayout(foot, 8, 4);
    flow->setContentsMargins(0, 0, 0, 0);
    auto* label = textLabel(tr(QStringLiteral("rvs_doduz")), 12, t.onSurfaceVariant, foot);
    // The caption has to stay on one line so that it takes its place in the flow beside the
    // buttons.
    label->setWordWrap(false);
    flow->addWidget(label);
    for (const RowButton& b : card.footerButtons)
      flow->addWidget(buttonOf(b, h.onAction, foot));
    column->addWidget(foot);
  }
  return box;
}

}  // namespace quarlis::app
