// The status banner and the software card from status maps: their values
// for the edge cases that decide what the user may do, and the colours that
// carry a meaning, sampled from the drawn widgets.
#include "app/scanner/doduz_setup_card.h"

#include "app/core/loc.h"
#include "app/widgets/theme.h"
#include "testing/qt/widget_test.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <ostream>

// googletest finds this printer by looking in the namespace of the argument's type. QString is a
// global type, so the function stays outside quarlis::app; moved inside, it would no longer be
// found and a failed comparison would not show the quoted text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quarlis::app {
namespace {

using l10n::tr;
using l10n::trf;

// A reachable Doduz as the probe reports it, with `changes` over it.
QVariantMap doduz(const QVariantMap& changes = {})
{
  QVariantMap s{{"reachable", true},     {"installed", true},    {"active", true},
                {"version", "1.2.0"},     {"isDoduz", true},      {"arch", "aarch64"},
                {"os", "Ubuntu 20.04.6 LTS"}, {"model", "doduz-4f2a"}, {"ram", "4.0 Go"},
                {"cameras", 2},           {"variantKey", "max"},  {"compatible", true},
                {"incompatReason", QVariant()}, {"incompatCode", QVariant()}};
  // A change replaces the value under its key and does not remove the key. A change of "version"
  // to QVariant() therefore gives a status whose version is present but null, which is a different
  // input from a map without a version.
  for (auto it = changes.begin(); it != changes.end(); ++it)
    s[it.key()] = it.value();
  return s;
}

QVariantMap qs(const QVariantMap& changes = {})
{
  QVariantMap q{{"reachable", true}, {"installed", true}, {"version", "2.0.0"}, {"pyqt", true}, {"model", "DIZ7"}};
  for (auto it = changes.begin(); it != changes.end(); ++it)
    q[it.key()] = it.value();
  return q;
}

// Returns a pointer into `card`, so the card must stay alive and unchanged while the row is used.
// A null result means that the row is hidden, which the tests check as an outcome of its own.
const LigneLogiciel* row(const SoftwareCard& card, const QString& id)
{
  for (const LigneLogiciel& r : card.rows)
    if (r.id == id)
      return &r;
  return nullptr;
}

const RowButton* button(const LigneLogiciel& r, const QString& action)
{
  for (const RowButton& b : r.actions)
    if (b.action == action)
      return &b;
  return nullptr;
}

class Card : public ::testing::Test {
 protected:
  // Runs before the test body, which matters because the expected values in the tables are
  // themselves built with tr(), trf() and theme(). They must be read under the same language and
  // theme as the code under test.
  void SetUp() override
  {
    quarlis::testing::useDarkTheme();
    Loc::instance().setLang("en");
  }
};

TEST_F(Card, PlusRecente)
{
  struct Case {
    std::optional<QString> available, installed;
    bool offered;
  };
  // The third pair needs a numeric comparison of the parts: 1.10.0 is newer than 1.9.0 since 10 is
  // above 9, while plain text order would say the opposite. The second row puts "?" and none on
  // either side, and neither gives an offer.
  const Case cases[] = {
      {"1.3.0", "1.2.0", true},  {"1.2.0", "1.2.0", false}, {"1.10.0", "1.9.0", true}, {"1.2.0", "1.3.0", false},
      {"?", "1.2.0", false},     {"1.3.0", "?", false},     {std::nullopt, "1.2.0", false}, {"1.3.0", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.available.value_or("none").toStdString() + " over " + c.installed.value_or("none").toStdString());
    EXPECT_EQ(plusRecente(c.available, c.installed), c.offered);
  }
}

TEST_F(Card, RowsFromStatusMaps)
{
  const QColor error = theme().error;
  struct Case {
    const char* name;
    CardInputs in;
    // Expected: agent row
    std::optional<QString> agentInstalled;
    Statut agentState;
    QString installLabel;
    bool installEnabled;
    // remote-control row
    Statut remoteState;
    bool openEnabled;
    bool usbNote;
    // scanning-program row (none: hidden)
    std::optional<Statut> qsState;
    QList<std::pair<QString, QColor>> qsRemarks;
    // Read just when the row has an install button. For Statut::ajour there is none, so the false
    // written there is not compared.
    bool qsInstallEnabled;
    int updates;
    bool cloudSwitch;
    bool footer;
  };
  // CardInputs is filled by position: status, program status, offered agent, offered program, USB
  // serial, busy. In "two updates" 1.3.0 is offered over agent 1.2.0 and 2.1.0 over program 2.0.0,
  // so both rows are Statut::maj and the count is 2. An agent with a null version shows "?" and is
  // not offered 1.3.0 as an update, just a reinstall. A remark in the error colour goes with a
  // disabled install button; the Max remark does not. The last map holds four keys, and the
  // program row and the footer are hidden although a program status is given.
  const Case cases[] = {
      {"agent without a version file",
       {doduz({{"version", QVariant()}, {"active", false}}), qs(), "1.3.0", "2.0.0", std::nullopt, false},
       "?", Statut::arrete, tr("rv_reinstall"), true, Statut::besoinAgent, false, false,
       Statut::ajour, {}, false, 0, true, true},
      {"offered version unknown",
       {doduz(), qs(), "?", "?", std::nullopt, false},
       "1.2.0", Statut::ajour, tr("rv_reinstall"), true, Statut::pret, true, false,
       Statut::ajour, {}, false, 0, true, true},
      {"two updates",
       {doduz(), qs(), "1.3.0", "2.1.0", std::nullopt, false},
       "1.2.0", Statut::maj, trf("rv_update_to", "1.3.0"), true, Statut::pret, true, false,
       Statut::maj, {}, true, 2, true, true},
      {"Doduz Max",
       {doduz(), qs({{"installed", false}, {"version", QVariant()}, {"model", "JMK6"}}), "1.2.0", "2.0.0", std::nullopt, false},
       "1.2.0", Statut::ajour, tr("rv_reinstall"), true, Statut::pret, true, false,
       Statut::absent, {{tr("qs_model_max"), QColor(0xFF, 0xB3, 0x00)}}, true, 0, true, true},
      {"another model",
       {doduz(), qs({{"installed", false}, {"version", QVariant()}, {"model", "X900"}}), "1.2.0", "2.0.0", std::nullopt, false},
       "1.2.0", Statut::ajour, tr("rv_reinstall"), true, Statut::pret, true, false,
       Statut::absent, {{trf("qs_model_ko", "X900"), error}}, false, 0, true, true},
      {"no model read",
       {doduz(), qs({{"installed", false}, {"version", QVariant()}, {"model", ""}}), "1.2.0", "2.0.0", std::nullopt, false},
       "1.2.0", Statut::ajour, tr("rv_reinstall"), true, Statut::pret, true, false,
       Statut::absent, {{trf("qs_model_ko", "?"), error}}, false, 0, true, true},
      {"no PyQt5",
       {doduz(), qs({{"installed", false}, {"version", QVariant()}, {"pyqt", false}}), "1.2.0", "2.0.0", std::nullopt, false},
       "1.2.0", Statut::ajour, tr("rv_reinstall"), true, Statut::pret, true, false,
       Statut::absent, {{tr("qs_no_pyqt"), error}}, false, 0, true, true},
      {"stopped agent",
       {doduz({{"active", false}}), std::nullopt, "1.2.0", std::nullopt, std::nullopt, false},
       "1.2.0", Statut::arrete, tr("rv_reinstall"), true, Statut::besoinAgent, false, false,
       std::nullopt, {}, false, 0, true, true},
      {"USB with a running agent",
       {doduz(), std::nullopt, "1.2.0", std::nullopt, QString("RAVEN001"), false},
       "1.2.0", Statut::ajour, tr("rv_reinstall"), true, Statut::besoinAgent, false, true,
       std::nullopt, {}, false, 0, true, true},
      {"incompatible architecture",
       {doduz({{"installed", false}, {"active", false}, {"version", QVariant()}, {"arch", "armv7l"}, {"compatible", false},
               {"incompatCode", "arch"}}),
        std::nullopt, "1.2.0", std::nullopt, std::nullopt, false},
       std::nullopt, Statut::absent, tr("rv_install"), false, Statut::besoinAgent, false, false,
       std::nullopt, {}, false, 0, false, true},
      {"busy",
       {doduz(), qs({{"installed", false}, {"version", QVariant()}}), "1.2.0", "2.0.0", std::nullopt, true},
       "1.2.0", Statut::ajour, tr("rv_reinstall"), false, Statut::pret, false, false,
       Statut::absent, {}, false, 0, true, true},
      {"short status after a removal",
       {QVariantMap{{"reachable", true}, {"installed", false}, {"active", false}, {"compatible", true}}, qs(), "1.2.0",
        "2.0.0", std::nullopt, false},
       std::nullopt, Statut::absent, tr("rv_install"), true, Statut::besoinAgent, false, false,
       std::nullopt, {}, false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SoftwareCard card = logiciels(c.in);
    const LigneLogiciel* agent = row(card, "agent");
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->versionInstallee, c.agentInstalled);
    EXPECT_EQ(agent->statut, c.agentState);
    const RowButton* install = button(*agent, "install");
    ASSERT_TRUE(install);
    EXPECT_EQ(install->label, c.installLabel);
    EXPECT_EQ(install->enabled, c.installEnabled);
    EXPECT_EQ(install->look == RowButton::Look::muted, c.installLabel == tr("rv_reinstall"));
    // An agent installed with an unknown version holds "?", which is a value, so it can still be
    // removed. Without an installed version there must be no uninstall button.
    EXPECT_EQ(button(*agent, "uninstall") != nullptr, c.agentInstalled.has_value());
    EXPECT_EQ(agent->interrupteur, c.cloudSwitch);
    const LigneLogiciel* remote = row(card, "remote");
    ASSERT_TRUE(remote);
    EXPECT_TRUE(remote->sansVersions);
    EXPECT_EQ(remote->statut, c.remoteState);
    // Read without a null check: the button has to be in the row even when the screen cannot be
    // opened, and is then disabled rather than left out.
    EXPECT_EQ(button(*remote, "openScreen")->enabled, c.openEnabled);
    EXPECT_EQ(remote->note.has_value(), c.usbNote);
    const LigneLogiciel* program = row(card, "qs");
    ASSERT_EQ(program != nullptr, c.qsState.has_value());
    if (program) {
      EXPECT_EQ(program->statut, *c.qsState);
      EXPECT_EQ(program->remarques, c.qsRemarks);
      const RowButton* qsInstall = button(*program, "installQs");
      // Absent and outdated programs offer an install; an up-to-date one has no such button at
      // all, unlike the agent, which keeps its reinstall.
      EXPECT_EQ(qsInstall != nullptr, *c.qsState != Statut::ajour);
      if (qsInstall) {
        EXPECT_EQ(qsInstall->enabled, c.qsInstallEnabled);
      }
      EXPECT_EQ(program->note.has_value(), *c.qsState != Statut::ajour);
    }
    EXPECT_EQ(card.updates, c.updates);
    EXPECT_EQ(card.header.texte, c.updates ? trf("rvs_n_maj", c.updates) : tr("rvs_all_ok"));
    EXPECT_EQ(card.header.couleur, c.updates ? QColor(0xE0, 0xA0, 0x00) : QColor(0x2E, 0x9E, 0x5B));
    EXPECT_EQ(card.footer, c.footer);
    if (c.footer) {
      ASSERT_EQ(card.footerButtons.size(), 3);
      EXPECT_EQ(card.footerButtons[2].label,
                tr(c.in.status.value("compatible").toBool() ? "rv_send_report" : "rv_send_report_incompat"));
    }
  }
  // The scanning program's update counts in the header even with its row hidden.
  const SoftwareCard hidden = logiciels({doduz({{"isDoduz", false}}), qs(), "1.2.0", "2.1.0", std::nullopt, false});
  EXPECT_EQ(row(hidden, "qs"), nullptr);
  EXPECT_EQ(hidden.updates, 1);
}

TEST_F(Card, Banner)
{
  const QColor error = theme().error;
  const QColor green(0x1F, 0xB6, 0x7A);
  const QString details = "doduz-4f2a  ·  " + tr("rv_variant_max") + "  ·  aarch64  ·  Ubuntu 20.04.6 LTS  ·  4.0 Go";
  struct Case {
    const char* name;
    QVariantMap status;
    std::optional<QString> token;
    QColor colour;
    QString verdict;
    QString details;
    QString incompat;
    bool tokenLine;
  };
  // The first condition that applies gives the verdict: unreachable, then incompatible, then
  // whether the agent is installed and running. A missing `compatible` counts as true, so the
  // two-key map gives the green verdict. An unknown incompatCode still gives the incompatible
  // verdict but leaves the reason empty, and the architecture code adds the value read, here
  // armv7l. The version goes in brackets after the running verdict, which ends with a plain full
  // stop when there is none.
  const Case cases[] = {
      {"unreachable", {{"reachable", false}, {"installed", false}, {"active", false}, {"version", QVariant()}, {"compatible", false}},
       std::nullopt, error, tr("rv_unreachable"), "", "", false},
      {"incompatible architecture",
       doduz({{"installed", false}, {"active", false}, {"arch", "armv7l"}, {"compatible", false}, {"incompatCode", "arch"}}),
       std::nullopt, error, tr("rv_incompatible"),
       "doduz-4f2a  ·  " + tr("rv_variant_max") + "  ·  armv7l  ·  Ubuntu 20.04.6 LTS  ·  4.0 Go",
       tr("rv_incompat_arch") + " — armv7l", false},
      {"not a Doduz", doduz({{"installed", false}, {"compatible", false}, {"incompatCode", "not_doduz"}, {"variantKey", "none"}}),
       std::nullopt, error, tr("rv_incompatible"), "doduz-4f2a  ·  aarch64  ·  Ubuntu 20.04.6 LTS  ·  4.0 Go",
       tr("rv_incompat_not_doduz"), false},
      {"another code", doduz({{"compatible", false}, {"incompatCode", "later"}}), std::nullopt, error, tr("rv_incompatible"),
       details, "", false},
      {"ready", doduz({{"installed", false}, {"active", false}}), std::nullopt, green, tr("rv_compatible_ready"), details, "",
       false},
      {"stopped", doduz({{"active", false}}), std::nullopt, QColor(0xFF, 0x98, 0x00), tr("rv_installed_inactive"), details,
       "", false},
      {"running", doduz(), QString("f00d"), green, tr("rv_installed_active") + " (v1.2.0).", details, "", true},
      {"running, no version", doduz({{"version", QVariant()}, {"variantKey", "simple"}}), QString(""), green,
       tr("rv_installed_active") + ".",
       "doduz-4f2a  ·  " + tr("rv_variant_simple") + "  ·  aarch64  ·  Ubuntu 20.04.6 LTS  ·  4.0 Go", "", false},
      {"short status", {{"reachable", true}, {"installed", false}, {"active", false}, {"compatible", true}}, std::nullopt,
       green, tr("rv_compatible_ready"), "", "", false},
      {"compatible missing", {{"reachable", true}, {"installed", false}}, std::nullopt, green, tr("rv_compatible_ready"), "",
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BannerModel b = statusBanner(c.status, c.token);
    EXPECT_EQ(b.colour, c.colour);
    EXPECT_EQ(b.verdict, c.verdict);
    EXPECT_EQ(b.details, c.details);
    EXPECT_EQ(b.incompat, c.incompat);
    EXPECT_EQ(b.token.has_value(), c.tokenLine);
  }
}

// The colour at the middle of a widget's left edge, one pixel in from its border.
QColor fillOf(QWidget* w, const QImage& shot, QWidget* root)
{
  const QPoint at = w->mapTo(root, QPoint(4, w->height() / 2));
  // The image is in device pixels while widget positions are in logical ones: at a ratio of 2,
  // point (24, 30) is pixel (48, 60).
  return shot.pixelColor(at * shot.devicePixelRatio());
}

// `colour` at `alpha` over `under`, as the toolkit blends it.
QColor over(const QColor& colour, double alpha, const QColor& under)
{
  // The alpha is cut to a whole number of 255ths: 0.15 gives 38, 0.12 gives 30. Adding 127 rounds
  // the division to the nearest value. A channel of 224 over 32 at 0.15 is (224 * 38 + 32 * 217 +
  // 127) / 255 = 61.
  const int a = int(alpha * 255);
  auto mix = [a](int c, int u) { return (c * a + u * (255 - a) + 127) / 255; };
  return QColor(mix(colour.red(), under.red()), mix(colour.green(), under.green()), mix(colour.blue(), under.blue()));
}

bool near(const QColor& a, const QColor& b)
{
  return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 && std::abs(a.blue() - b.blue()) <= 3;
}

TEST_F(Card, ColoursOnScreenAndTheMaskedToken)
{
  const QString token = "9c1f0e7d2b5a4c3e8f6a1b2c3d4e5f60718293a4b5c6d7e8";
  QWidget page;
  page.setObjectName("page");
  page.setAttribute(Qt::WA_StyledBackground);
  const QColor background = theme().surface;
  // The selector names the page alone, so the banner and the card do not take this background. The
  // page needs a known solid colour, because the banner's translucent fill is compared with a
  // blend over it.
  page.setStyleSheet(QString("QWidget#page { background: %1; }").arg(background.name()));
  auto* column = new QVBoxLayout(&page);
  QWidget* banner = makeBanner(statusBanner(doduz(), token), &page);
  column->addWidget(banner);
  CardHandlers handlers;
  QStringList actions;
  handlers.onAction = [&](const QString& a) { actions << a; };
  QWidget* card = makeCard(logiciels({doduz(), qs(), "1.3.0", "2.1.0", std::nullopt, false}), handlers, &page);
  column->addWidget(card);
  page.resize(860, 900);
  page.show();
  QTest::qWait(50);
  const QImage shot = page.grab().toImage();
  quarlis::testing::saveScreenshot(&page, "doduz_setup_card_colours");

  // Banner: green #1FB67A at 12 % over the page.
  EXPECT_TRUE(near(fillOf(banner, shot, &page), over(QColor(0x1F, 0xB6, 0x7A), 0.12, background)))
      << fillOf(banner, shot, &page).name().toStdString();
  // Pills at 15 % over the card: the header's amber (two updates), rows' amber.
  const QColor cardColour = theme().surfaceContainer;
  auto* header = card->findChild<QWidget*>("headerPill");
  ASSERT_TRUE(header);
  EXPECT_TRUE(near(fillOf(header, shot, &page), over(QColor(0xE0, 0xA0, 0x00), 0.15, cardColour)))
      << fillOf(header, shot, &page).name().toStdString();
  int amberPills = 0;
  // The header's pill has its own object name and is not in this list. A match adds 1; the remote
  // row is ready, not outdated, and must not add to the count.
  for (QWidget* pill : card->findChildren<QWidget*>("pastille"))
    amberPills += near(fillOf(pill, shot, &page), over(QColor(0xE0, 0xA0, 0x00), 0.15, cardColour));
  EXPECT_EQ(amberPills, 2);
  // The offered versions in amber.
  int amberVersions = 0;
  // Reads the stylesheet and not the image, since drawn letters blend with what is behind them and
  // give no solid pixel to sample.
  for (QWidget* cell : card->findChildren<QWidget*>("offeredCell"))
    amberVersions += cell->findChild<QLabel*>("version")->styleSheet().contains(QColor(0xE0, 0xA0, 0x00).name());
  EXPECT_EQ(amberVersions, 2);

  // The token: masked on screen, copied whole by its button.
  auto* line = banner->findChild<QLabel*>("tokenLine");
  ASSERT_TRUE(line);
  EXPECT_FALSE(line->text().contains(token));
  EXPECT_TRUE(line->text().startsWith("Token : "));
  // The button works from the full token held by the banner, not from the masked label, so the
  // copied text must equal the original.
  QTest::mouseClick(banner->findChild<QPushButton*>("copyToken"), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), token);
  // The clipboard belongs to the whole desktop session, so the test leaves no value behind in it.
  QApplication::clipboard()->clear();

  // Buttons tell the page their action.
  QTest::mouseClick(card->findChild<QPushButton*>("uninstall"), Qt::LeftButton);
  EXPECT_EQ(actions, QStringList{"uninstall"});
}

}  // namespace
}  // namespace quarlis::app
