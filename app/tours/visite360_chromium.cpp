/*
 * Drives a served tour page in headless Chromium and checks what it reports. TourServing runs the
 * tour server on its own thread, leaving the test's thread free to block on the browser.
 * tourViewOf turns world points into page directions, runTourPage passes them with the address to
 * the script and parses the JSON it prints, and expectTourPageWorks checks the parts common to the
 * tours. The server must stay up for the whole run.
 */
#include "app/tours/visite360_chromium.h"

#include "app/common/loopback_server.h"
#include "app/tours/visite360.h"
#include "app/tours/visite360_page.h"

#include "testing/chromium.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>

namespace quarlis::app {

// Functions sent to context_ run on the thread it lives in, so the move is what puts the server's
// work there.
TourServing::TourServing()
{
  thread_.start();
  context_.moveToThread(&thread_);
}

TourServing::~TourServing()
{
  // Must come before quit(): the blocking call needs a running event loop to answer it, and the
  // server has to be closed on its own thread. wait() then makes sure the thread has ended before
  // the members are destroyed.
  onServer([] { Visite360::arreter(); });
  thread_.quit();
  thread_.wait();
}

QString TourServing::servir(const QString& folder)
{
  QString address;
  // Capturing by reference is sound because the call blocks until the function has run.
  onServer([&] { address = Visite360::servir(folder); });
  return address;
}

QByteArray TourServing::token()
{
  QByteArray t;
  // Needs a served folder: serveur() is null before servir.
  onServer([&] { t = Visite360::serveur()->token(); });
  return t;
}

// The transposed rotation brings the world offset into the node's own axes, where z is forward.
// With no rotation, p at the origin and target (1, 0, 1), pitch is 0 and yaw is atan2(-1, 1), that
// is -45 degrees. The target must differ from p, as the offset's length divides.
TourView tourViewOf(const std::array<double, 3>& p, const std::array<double, 4>& q, const std::array<double, 3>& target)
{
  const auto v = Visite360Page::mulT(Visite360Page::quatR(q), {target[0] - p[0], target[1] - p[1], target[2] - p[2]});
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {std::asin(v[1] / n) * 180 / M_PI, std::atan2(-v[0], v[2]) * 180 / M_PI};
}

namespace {

// Takes the address, the screenshot prefix and the pairs as JSON text. To measure, it turns the
// view to each direction and clicks the middle of the panorama, so the click lands on that
// direction. For hot spots it reloads the starting scene before each click, because the previous
// click left it; the k-th element on the page is taken for the k-th entry of the scene's list.
// Requests to the page's own origin, and data and blob URLs, do not count as outside.
const char* kScript = R"(
const [address, shots, pairs] = [args[0], args[1], JSON.parse(args[2])];
const origin = new URL(address).origin;
const out = {};
const page = await helpers.newPage(1000, 700);
page.consoleErrors = [];
page.on('console', (m) => { if (m.type() === 'error') page.consoleErrors.push(m.text()); });
const loaded = (s) => helpers.until(page, (s) => window.__tour.viewer.getScene() === s && window.__tour.viewer.isLoaded(), s);
await helpers.section(out, 'load', async (o) => {
  o.status = (await page.goto(address)).status();
  await helpers.until(page, () => window.__tour && window.__tour.viewer.isLoaded && window.__tour.viewer.isLoaded());
  o.scene = await page.evaluate(() => window.__tour.viewer.getScene());
  o.scenes = await page.evaluate(() => Object.keys(CFG.scenes));
  o.texts = await page.evaluate(() => ['m_dist', 'm_area', 'm_clear'].map((id) => document.getElementById(id).textContent));
  o.lang = await page.evaluate(() => document.documentElement.lang);
  await helpers.sleep(500);
  await page.screenshot({ path: shots + 'first_scene.png' });
  await (await page.$('#map')).screenshot({ path: shots + 'top_view.png' });
});
await helpers.section(out, 'measure', async (o) => {
  await page.click('#m_dist');
  const click = async ([pitch, yaw]) => {
    await page.evaluate((p, y) => window.__tour.viewer.lookAt(p, y, 60, false), pitch, yaw);
    await helpers.sleep(150);
    const box = await (await page.$('#pano')).boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await helpers.sleep(300);
  };
  for (const pair of pairs) {
    await click(pair[0]);
    await click(pair[1]);
  }
  await helpers.until(page, (n) => window.__tour.state.results.length >= n, pairs.length);
  o.results = await page.evaluate(() => window.__tour.state.results.map((r) => r.value));
  o.readout = await page.evaluate(() => document.getElementById('readout').textContent);
});
await helpers.section(out, 'hotspots', async (o) => {
  o.visits = [];
  for (const from of await page.evaluate(() => Object.keys(CFG.scenes))) {
    await page.evaluate((s) => window.__tour.viewer.loadScene(s), from);
    await loaded(from);
    const targets = await page.evaluate(() => CFG.scenes[window.__tour.viewer.getScene()].hotSpots.map((h) => h.sceneId));
    for (let i = 0; i < targets.length; i++) {
      await page.evaluate((s) => window.__tour.viewer.loadScene(s), from);
      await loaded(from);
      await helpers.sleep(200);
      await page.evaluate((k) => document.querySelectorAll('#pano .pnlm-hotspot-base')[k].click(), i);
      await loaded(targets[i]);
      o.visits.push(from + '>' + targets[i]);
    }
  }
});
out.outside = page.requests.filter((u) => !u.startsWith(origin + '/') && !u.startsWith('data:') && !u.startsWith('blob:' + origin + '/'));
out.requests = page.requests.length;
out.errors = page.errors.concat(page.consoleErrors);
return out;
)";

}  // namespace

QJsonObject runTourPage(const QString& address, const QString& shots, const QString& prefix,
                        const std::vector<std::pair<TourView, TourView>>& pairs, std::string& error)
{
  QJsonArray views;
  // Each pair becomes [[pitch, yaw], [pitch, yaw]], the shape the script unpacks as pair[0] and
  // pair[1].
  for (const auto& [a, b] : pairs)
    views.append(QJsonArray{QJsonArray{a.pitch, a.yaw}, QJsonArray{b.pitch, b.yaw}});
  // The script only appends a file name to the second argument: "/tmp/s" and "a_" give
  // "/tmp/s/a_first_scene.png".
  const auto run = quarlis::testing::runChromium(
      kScript, {address.toStdString(), (shots + "/" + prefix).toStdString(),
                QJsonDocument(views).toJson(QJsonDocument::Compact).toStdString()});
  // `error` is written only here; after a successful run it keeps what the caller had in it.
  if (run.exitCode != 0) {
    error = run.err;
    return {};
  }
  // Output that is not a JSON object gives an empty one, which expectTourPageWorks then rejects at
  // the status check.
  return QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
}

void expectTourPageWorks(const QJsonObject& r)
{
  // A failed part is reported with its own text, which explains the failures that follow from it
  // below.
  for (const char* part : {"load", "measure", "hotspots"})
    EXPECT_FALSE(r[part].toObject().contains("error")) << part << ": " << r[part]["error"].toString().toStdString();
  EXPECT_EQ(r["load"]["status"].toInt(), 200);
  // ecrire names the first kept node "n0" and makes it the first scene.
  EXPECT_EQ(r["load"]["scene"].toString(), "n0");
  EXPECT_EQ(r["load"]["lang"].toString(), "de");
  EXPECT_EQ(r["load"]["texts"].toArray(), (QJsonArray{"Abstand", "Fläche", "Löschen"}));
  EXPECT_TRUE(r["outside"].toArray().isEmpty()) << QJsonDocument(r["outside"].toArray()).toJson().toStdString();
  EXPECT_TRUE(r["errors"].toArray().isEmpty()) << QJsonDocument(r["errors"].toArray()).toJson().toStdString();
}

}  // namespace quarlis::app
