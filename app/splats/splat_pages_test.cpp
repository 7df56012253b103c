// The splat viewer's three pages in headless Chromium against the viewer's
// own server (on a thread of its own, its scale question answered here), on
// splat files from the test writer. One browser run serves every case: the
// server's /log, the requests the pages make and page.evaluate are the
// oracles; the counts a crop keeps are counted here from the splats written.
// QUARLIS_TEST_PAGES_ONLY=<part> (walk, keys, scaled, upright, view,
// viewPlain, editor) runs one part and prints the browser's answer.
#include "app/core/loc.h"
#include "app/splats/splat_server.h"
#include "testing/build_paths.h"
#include "testing/chromium.h"
#include "testing/splat_ply.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QThread>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace quarlis::app {
namespace {

using quarlis::testing::Splat;
using quarlis::testing::TempDir;

// A splat server on its own thread while the browser runs on this one.
class Served {
 public:
  // The state is filled in before the server is built on it. The server is created here, handed to
  // the running thread and made to listen there; the blocking call means that `listening` and the
  // port are settled when the constructor returns.
  Served(const std::string& path, QString answer = QStringLiteral("0,5"))
  {
    state.path = QString::fromStdString(path);
    // Stands in for the person who would type the length: it notes the distance asked about and
    // replies at once, before returning. The default answer has a decimal comma, so the page's
    // scale depends on that being read as 0.5.
    state.askScale = [this, answer](double d, std::function<void(std::optional<QString>)> reply) {
      asked.push_back(d);
      reply(answer);
    };
    thread.start();
    server = new SplatServer(state, QString::fromStdString(quarlis::testing::sourcePath("app/assets")));
    server->moveToThread(&thread);
    // Called through the event loop because the server now belongs to the other thread, where its
    // sockets have to be created.
    QMetaObject::invokeMethod(server, [this] { listening = server->listen(); }, Qt::BlockingQueuedConnection);
  }
  ~Served()
  {
    // The server is deleted in the thread it lives in, while that thread still runs its event
    // loop. Quitting first would leave the blocking call waiting forever.
    QMetaObject::invokeMethod(server, [this] { delete server; }, Qt::BlockingQueuedConnection);
    thread.quit();
    // A QThread must have finished before it is destroyed, and the temporary directory below is
    // removed only once nothing on the thread can still use it.
    thread.wait();
    if (!state.tempDir.isEmpty())
      QDir(state.tempDir).removeRecursively();
  }
  std::string url(const QString& page) const { return server->url(page).toString(QUrl::FullyEncoded).toStdString(); }

  SplatViewState state;
  SplatServer* server = nullptr;
  QThread thread;
  bool listening = false;
  // The distances passed to askScale, in order. The tests read them after the browser has exited,
  // when no page is left to ask.
  std::vector<double> asked;
};

// An opacity of 3 is a logit and shows as about 0.95. The three scales are equal, so the splat is
// round and needs no particular rotation.
Splat at(double x, double y, double z, float opacity = 3)
{
  Splat s;
  s.x = float(x), s.y = float(y), s.z = float(z);
  s.opacity = opacity;
  s.dc[0] = 0.8f, s.dc[1] = -0.3f, s.dc[2] = 0.2f;
  s.scale[0] = s.scale[1] = s.scale[2] = -3.5f;
  return s;
}

// A 20 × 20 floor lying in the file's x-y plane (the page stands it up):
// four ground splats in each of the walk page's 48 × 48 cells, one obstacle
// splat half a unit up in every cell except, when `clearing`, the 5 × 5
// cells of columns 28-32, rows 18-22; 700 splats on two opposite corners
// pin the 5 % and 95 % quantiles at ±10, so the extent is 20 units.
std::vector<Splat> room(bool clearing)
{
  // 48 cells over 20 units make a cell about 0.4167 wide. With the clearing the room holds 9216
  // ground splats, 2279 obstacles and 1400 corner splats, 12895 in all; without it there are 25
  // obstacles more.
  const double cell = 20.0 / 48;
  std::vector<Splat> out;
  for (int c = 0; c < 48; ++c)
    for (int r = 0; r < 48; ++r) {
      // Column c runs along x, row r along the page's z, which is −y here.
      const double x0 = -10 + c * cell, z0 = -10 + r * cell;
      // The quarter points keep the ground splats well inside their cell, so that rounding cannot
      // count one in the neighbouring cell.
      for (double a : {0.25, 0.75})
        for (double b : {0.25, 0.75})
          out.push_back(at(x0 + a * cell, -(z0 + b * cell), 0));
      // The cells left free form a block centred on column 30, row 20. Moving it changes the start
      // cell and the heading that the walk test expects.
      if (!(clearing && c >= 28 && c <= 32 && r >= 18 && r <= 22))
        out.push_back(at(x0 + 0.5 * cell, -(z0 + 0.5 * cell), 0.5));
    }
  // Five percent of some 12900 splats is about 646, fewer than the 700 placed on each corner, so
  // both quantiles fall among the corner splats. A room with many more splats would need more of
  // them to keep the extent at 20.
  for (int i = 0; i < 700; ++i) {
    out.push_back(at(-10, -10, 0));
    out.push_back(at(10, 10, 0));
  }
  return out;
}

// Markers above the walker's eye, to pick: two 2 units apart, a right
// triangle with legs 3 and 4.
const double kMarks[5][3] = {{3, 7, 1.5}, {5, 7, 1.5}, {1, 5, 1.5}, {4, 5, 1.5}, {1, 9, 1.5}};

// The view page's scene: a small floor scene and three markers floating
// above it, 1.5 and 4 units apart.
const double kViewMarks[3][3] = {{9, -2, 6}, {10.5, -2, 6}, {13, -2, 6}};
// The editor's splats come from this scene too, with another count and without the markers.
quarlis::testing::FloorScene viewScene()
{
  quarlis::testing::FloorScene s;
  s.sx = 20, s.sy = 16, s.sz = 4;
  return s;
}

// The i-th element of a JSON array, or undefined.
QJsonValue el(const QJsonValue& v, qsizetype i)
{
  // A value that is no array turns into an empty one, so a part the browser never filled in gives
  // undefined here instead of a crash. Converted, undefined becomes 0 or an empty string.
  const QJsonArray a = v.toArray();
  return i >= 0 && i < a.size() ? a[i] : QJsonValue(QJsonValue::Undefined);
}

void writeText(const std::string& path, const std::string& text) { quarlis::testing::writeFile(path, text); }

// Runs in the browser driver with the configuration as its one argument; what it returns is
// printed as JSON and becomes `result`. Each section fills its own key, but they share the
// variable `page`: walk and view open a fresh tab, keys, scaled and upright go on in the current
// one, and viewPlain empties the request list it takes over from view. Sections also change the
// files served: the editor rewrites its path file, walk stores a scale, and the crops switch the
// server to a cleaned copy. A new section should therefore have a server and directory of its own.
const char* kScript = R"JS(
const fs = require('fs');
const [cfgText] = args;
const cfg = JSON.parse(cfgText);
const out = {};
const only = (name) => !cfg.only || cfg.only.split(',').includes(name);
let page = await helpers.newPage(800, 600);
// A fresh tab for each kind of page: the browser keeps few WebGL contexts.
const freshPage = async () => {
  await page.close();
  page = await helpers.newPage(800, 600);
  await page.evaluateOnNewDocument(() => {
    addEventListener('webglcontextlost', () => { window.__glLost = (window.__glLost || 0) + 1; }, true);
  });
};
const logOf = () => page.evaluate(() => fetch('/log').then((r) => r.text()));
const marche = (expr) => page.evaluate(expr);
const clickAt = async (p) => { await page.mouse.click(p[0], p[1]); await helpers.sleep(150); };

// --- editor and shim ----------------------------------------------------------
const editorWait = async () => {
  await helpers.until(page, () => window.scene && window.scene.events.invoke('scene.allSplats').length > 0 &&
                                  document.getElementById('shimCrop'), null, 60000);
  await helpers.sleep(2000);
};
const editorReady = async (url) => {
  await page.setViewport({ width: 900, height: 640 });
  await page.goto(url);
  await editorWait();
};
if (only('editor')) await helpers.section(out, 'editor', async (o) => {
  await freshPage();
  fs.writeFileSync(cfg.editor.pathFile, Array.from({ length: 119 }, (_, i) => i * 0.1 + ' 1 0.5').join('\n'));
  // The first load keeps the ground landing: the top view's bounds (the
  // second request, after the crop panel's) never come. Which of the two
  // placed the camera last otherwise depends on how fast the splat loads.
  await page.setRequestInterception(true);
  let boundsAsked = 0;
  const noTopView = (r) => { if (r.url().includes('/bounds') && ++boundsAsked === 2) r.abort(); else r.continue(); };
  page.on('request', noTopView);
  await editorReady(cfg.editor.url);
  o.rotation = await page.evaluate(() => {
    const e = window.scene.events.invoke('scene.allSplats')[0].entity;
    const Q = e.getLocalRotation().constructor, want = new Q().setFromEulerAngles(90, 0, 180), q = e.getLocalRotation();
    return Math.abs(q.x * want.x + q.y * want.y + q.z * want.z + q.w * want.w);
  });
  o.fly = await page.$eval('#bVol', (e) => e.classList.contains('on'));
  o.splats = await page.evaluate(() => window.scene.events.invoke('scene.allSplats')[0].splatData.numSplats);
  const keys = async () => {
    await page.$$eval('#shimPath button', (b) => b[1].click());
    return page.evaluate(() => [window.scene.timeline.keys.length, window.scene.timeline.frames,
                                window.scene.timeline.keys.map((k) => k.frame).slice(0, 3),
                                document.getElementById('shimToast').textContent]);
  };
  o.keys = [await keys()];
  // The editor keeps its drawing buffer: wait until the splat shows from
  // the landing (or from the editor's own start when the splat loaded too
  // late for a landing).
  o.drawn = true;
  await helpers.until(page, () => {
    const c = document.getElementById('vue'), t = document.createElement('canvas');
    t.width = 64; t.height = 64;
    const g = t.getContext('2d');
    g.drawImage(c, 0, 0, 64, 64);
    const d = g.getImageData(0, 0, 64, 64).data, seen = new Set();
    for (let i = 0; i < d.length; i += 4) seen.add(d[i] << 16 | d[i + 1] << 8 | d[i + 2]);
    return seen.size > 20;
  }, null, 30000).catch(() => { o.drawn = false; });
  o.camera = await page.evaluate(() => {
    const p = window.scene.events.invoke('camera.getPose');
    return [p.position.x, p.position.y, p.position.z, p.target.x, p.target.y, p.target.z];
  });
  // What the editor's drawing stands on, for the failure's message.
  if (!o.drawn) o.drawState = await page.evaluate(async () => {
    const s = window.scene, a = s.app, gd = a.graphicsDevice, f0 = a.frame;
    await new Promise((r) => setTimeout(r, 1000));
    const el = s.events.invoke('scene.allSplats')[0], inst = el && el.entity.gsplat && el.entity.gsplat.instance;
    const pose = s.events.invoke('camera.getPose');
    return { framesInASecond: a.frame - f0, contextLost: !!gd.contextLost, glLost: gd.gl ? gd.gl.isContextLost() : null,
             lostEvents: window.__glLost || 0, visibility: document.visibilityState,
             size: [gd.width, gd.height, gd.canvas.clientWidth, gd.canvas.clientHeight],
             instancing: inst && inst.meshInstance ? inst.meshInstance.instancingCount : null,
             camera: pose ? [pose.position.x, pose.position.y, pose.position.z, pose.target.x, pose.target.y, pose.target.z] : null };
  });
  // The path slider moves the camera to a point.
  o.slider = await page.$eval('#shimPath input', (e) => [e.min, e.max, e.title]);
  await page.screenshot({ path: cfg.shots + '/splat_editor_page.png' });
  for (const n of [120, 30]) {
    fs.writeFileSync(cfg.editor.pathFile, Array.from({ length: n }, (_, i) => i * 0.1 + ' 1 0.5').join('\n') + '\n1 2\nx 1 2\n');
    await editorReady(cfg.editor.url);
    o.keys.push(await keys());
  }
  // Ground only, then Crop: six values, and the page reloads on the cleaned copy.
  await page.$$eval('#shimCrop button', (b) => b[0].click());
  const seen = page.requests.length;
  const nav = page.waitForNavigation({ timeout: 60000 * helpers.patience });
  await page.click('#shimCropButton');
  await nav;
  o.crop = page.requests.slice(seen).find((u) => u.includes('/clean?'));
  await editorWait();
  o.cropped = await page.evaluate(() => window.scene.events.invoke('scene.allSplats')[0].splatData.numSplats);
  await page.click('#shimExport');
  await helpers.until(page, () => /✅|⚠/.test(document.getElementById('shimExport').textContent), null, 20000);
  o.exportLabel = await page.$eval('#shimExport', (e) => e.textContent);
  // Undo: the source again.
  const nav2 = page.waitForNavigation({ timeout: 60000 * helpers.patience });
  await page.click('#shimUndo');
  await nav2;
  await editorWait();
  o.undone = await page.evaluate(() => window.scene.events.invoke('scene.allSplats')[0].splatData.numSplats);
  // A save written at 10 then at 0.
  o.saved = await page.evaluate(async () => {
    const h = await window.showSaveFilePicker({ suggestedName: 'essai (1).bin' });
    const w = await h.createWritable();
    await w.write({ type: 'write', position: 10, data: new Uint8Array([1, 2, 3]) });
    await w.write({ type: 'write', position: 0, data: 'abc' });
    const path = await w.close().then(() => 'ok', (e) => 'échec ' + e.message);
    return [path, document.getElementById('shimToast').textContent];
  });
  o.log = await logOf();
  o.requests = page.requests.slice();
  o.errors = page.errors.slice();
});
// --- walk page ----------------------------------------------------------------
const walkReady = async (url, clear) => {
  await page.goto(url);
  await helpers.until(page, () => window.__marche && window.__marche.etat.nSplats != null &&
                                  window.__marche.etat.points, null, 60000);
  if (clear) await helpers.until(page, () => window.__marche.etat.degage, null, 20000);
  await helpers.sleep(300);
};
const screenPos = (p) => page.evaluate((p) => window.__marche.ecran(p), p);
const pageOf = (m) => [m[0], m[2], -m[1]];  // upright 1: (x, y, z) → (x, z, −y)

if (only('walk')) await helpers.section(out, 'walk', async (o) => {
  // Not the editor's tab: it intercepts requests, which it cannot stop.
  await freshPage();
  await walkReady(cfg.walk.room, true);
  await helpers.until(page, () => /splats/.test(document.getElementById('status').textContent), null, 20000);
  o.state = await marche(() => window.__marche.etat);
  o.status = await page.$eval('#status', (e) => e.textContent);
  o.upright = await page.evaluate(() => window.__UPRIGHT);
  // Face the markers (−z, level) before picking them.
  await marche(() => { window.__marche.regard.yaw = 0; window.__marche.regard.pitch = 0; });
  await helpers.sleep(300);
  // Distance: two picks 2 units apart; Escape drops a first pick.
  await page.click('#bMes');
  for (const m of [0, 1]) await clickAt(await screenPos(pageOf(cfg.marks[m])));
  o.scaleShown = await page.$eval('#bEch', (e) => e.style.display !== 'none');
  await clickAt(await screenPos(pageOf(cfg.marks[0])));
  o.beforeEscape = await marche(() => window.__marche.etat.enCours);
  await page.keyboard.press('Escape');
  o.afterEscape = await marche(() => [window.__marche.etat.enCours, window.__marche.etat.mode]);
  // Area: a right triangle closed by a fourth pick on its first vertex.
  await page.click('#bSurf');
  for (const m of [2, 3, 4, 2]) await clickAt(await screenPos(pageOf(cfg.marks[m])));
  o.areaState = await marche(() => [window.__marche.mesures.length, window.__marche.etat.enCours]);
  o.labels = await marche(() => window.__marche.libelles());
  // The scale: the last distance measured becomes 0.5 m by the host's answer.
  await page.click('#bEch');
  await helpers.until(page, () => window.__marche.etat.MPUv != null, null, 10000);
  o.scaled = await marche(() => [window.__marche.etat.MPUv, window.__marche.libelles()]);
  o.scaleHidden = await page.$eval('#bEch', (e) => e.style.display === 'none');
  await page.screenshot({ path: cfg.shots + '/splat_walk_page.png' });
  await page.click('#bPts');
  await helpers.sleep(400);
  o.pointsButton = await page.$eval('#bPts', (e) => e.textContent);
  await page.screenshot({ path: cfg.shots + '/splat_walk_points.png' });
  o.log = await logOf();
  o.errors = page.errors.slice();
});

if (only('keys')) await helpers.section(out, 'keys', async (o) => {
  await walkReady(cfg.walk.closed, false);
  o.state = await marche(() => window.__marche.etat);
  const z = () => marche(() => window.__marche.camera.position.z);
  const send = (type, code) => page.evaluate((t, c) => document.dispatchEvent(new KeyboardEvent(t, { code: c, bubbles: true })), type, code);
  // No keep-alive yet: a key whose key-up was lost walks on.
  await send('keydown', 'KeyW');
  await helpers.sleep(1500);
  const z1 = await z();
  // It walks on at the next frames (a loaded machine draws few a second).
  await helpers.until(page, (z1) => window.__marche.camera.position.z < z1, z1, 20000).catch(() => {});
  const z2 = await z();
  await send('keyup', 'KeyW');
  await helpers.sleep(300);
  const z3 = await z();
  await helpers.sleep(500);
  o.withoutKeepAlive = [z1, z2, z3, await z()];
  // With the host's keep-alive: walks while it runs, stops 1.2 s after.
  await send('keydown', 'KeyW');
  for (let i = 0; i < 5; i++) {
    await page.evaluate(() => window.__keepKeys(['KeyW']));
    await helpers.sleep(500);
  }
  const k1 = await z();
  await helpers.sleep(2200);
  const k2 = await z();
  await helpers.sleep(800);
  o.withKeepAlive = [k1, k2, await z()];
  o.held = await marche(() => window.__marche.etat.position);
  // F never lowers the eye below one step.
  for (let i = 0; i < 40; i++) await send('keydown', 'KeyF');
  o.lowest = await marche(() => [window.__marche.etat.hauteur, window.__marche.etat.pas]);
  o.log = await logOf();
});

if (only('scaled')) await helpers.section(out, 'scaled', async (o) => {
  await walkReady(cfg.walk.scaled, true);
  await helpers.until(page, () => /splats/.test(document.getElementById('status').textContent), null, 20000);
  o.state = await marche(() => window.__marche.etat);
  o.status = await page.$eval('#status', (e) => e.textContent);
  o.log = await logOf();
});

if (only('upright')) await helpers.section(out, 'upright', async (o) => {
  o.cases = [];
  for (const url of cfg.walk.upright) {
    await walkReady(url, false);
    o.cases.push(await page.evaluate(() => [window.__UPRIGHT, window.__marche.etat.position, window.__marche.etat.yaw]));
  }
});

// --- view page -----------------------------------------------------------------
const viewReady = async (url) => {
  await page.setViewport({ width: 1024, height: 700 });
  await page.goto(url);
  await helpers.until(page, () => (window.__viewer && window.__vue && window.__vue.N > 0) ||
                                  document.getElementById('erreurs').textContent, null, 60000);
  await helpers.sleep(500);
};
const vue = (expr, arg) => page.evaluate(expr, arg);
const measure = async (o, a, b) => {
  await vue(() => window.__vue.viser([11, -12, 6], [11, 0, 6]));
  await helpers.sleep(300);
  for (const m of [a, b]) {
    const p = await vue((m) => window.__vue.ecran(m), cfg.viewMarks[m]);
    await clickAt(p);
  }
  return page.$eval('#mRes', (e) => e.innerText);
};
const slide = (id, v) => page.$eval('#' + id, (e, v) => { e.value = v; e.dispatchEvent(new Event('input')); }, v);
const applyOnce = async () => {
  const seen = page.requests.length;
  const nav = page.waitForNavigation({ timeout: 60000 * helpers.patience });
  await page.click('#cAppliquer');
  // The message is read where it is seen: the page reloads the cleaned file
  // right after showing it, and a second look may meet the navigation.
  const msg = await (await helpers.until(page, () => {
    const text = document.getElementById('cMsg').textContent;
    return /—|⚠/.test(text) ? text : '';
  }, null, 60000)).jsonValue();
  const clean = page.requests.slice(seen).find((u) => u.includes('/clean'));
  if (!/⚠/.test(msg)) await nav;
  await helpers.until(page, () => window.__vue && window.__vue.N > 0, null, 60000);
  return { msg, clean, n: await vue(() => window.__vue.N) };
};

if (only('view')) await helpers.section(out, 'view', async (o) => {
  await freshPage();
  await viewReady(cfg.view.scaled);
  o.errorsText = await page.$eval('#erreurs', (e) => e.textContent);
  o.help = await page.$eval('#aide', (e) => e.textContent);
  o.figures = await vue(() => [window.__vue.N, window.__vue.zMin, window.__vue.zMax, window.__vue.apercu]);
  // SwiftShader draws slowly: draw until the middle of the view shows
  // splats (read back in the same task, before the buffer is presented).
  await helpers.until(page, () => window.__viewer.splatRenderReady, null, 30000);
  for (let i = 0; i < 30; i++) {
    const seen = await vue(() => {
      const v = window.__viewer, gl = v.renderer.getContext();
      v.render();
      const w = gl.drawingBufferWidth, h = gl.drawingBufferHeight, px = new Uint8Array(4 * 128 * 64);
      gl.readPixels(Math.floor(w / 2) - 64, Math.floor(h * 0.3), 128, 64, gl.RGBA, gl.UNSIGNED_BYTE, px);
      const set = new Set();
      for (let k = 0; k < px.length; k += 4) set.add(px[k] << 16 | px[k + 1] << 8 | px[k + 2]);
      return set.size;
    });
    if (seen > 50) break;
    await helpers.sleep(500);
  }
  await page.screenshot({ path: cfg.shots + '/splat_view_page.png' });
  await page.click('#bMesure');
  o.m75 = await measure(o, 0, 1);
  await page.click('#mEffacer');
  o.m200 = await measure(o, 0, 2);
  await page.click('#bMesure');
  // The floor never passes the ceiling.
  await slide('cPlafond', 200);
  await slide('cPlancher', 500);
  o.heights = await vue(() => [+document.getElementById('cPlancher').value, +document.getElementById('cPlafond').value]);
  await slide('cPlafond', 1000);
  await slide('cPlancher', 0);
  // An untouched Apply keeps every splat.
  o.untouched = await applyOnce();
  // Reset brings the source back.
  const nav = page.waitForNavigation({ timeout: 60000 * helpers.patience });
  await page.click('#cReinit');
  await nav;
  await helpers.until(page, () => window.__vue && window.__vue.N > 0, null, 60000);
  o.afterReset = await vue(() => window.__vue.N);
  // Apply with a height band and a least opacity.
  await slide('cPlafond', 800);
  await slide('cPlancher', 300);
  await slide('cOpac', 40);
  o.sliders = await applyOnce();
  o.figuresAfter = await vue(() => [window.__vue.zMin, window.__vue.zMax]);
  await page.click('#cExporter');
  await helpers.until(page, () => document.getElementById('cMsg').textContent.length > 0 &&
                                  !/…/.test(document.getElementById('cMsg').textContent), null, 20000);
  o.exported = await page.$eval('#cMsg', (e) => e.textContent);
  // Path stepping: the first press goes to point 0.
  await page.keyboard.press('ArrowRight');
  const first = await vue(() => window.__trajet.ici);
  await page.keyboard.press('ArrowRight');
  o.steps = [first, await vue(() => window.__trajet.ici), await vue(() => window.__WALK_SPEED)];
  o.requests = page.requests.slice();
  o.errors = page.errors.slice();
});

if (only('viewPlain')) await helpers.section(out, 'viewPlain', async (o) => {
  page.requests.length = 0;
  await viewReady(cfg.view.plain);
  o.help = await page.$eval('#aide', (e) => e.textContent);
  await page.click('#bMesure');
  o.m = await measure(o, 0, 1);
  o.requests = page.requests.slice();
  o.errors = page.errors.slice();
});

return out;
)JS";

// The browser runs once for the suite, in SetUpTestSuite, and each test only reads its part of the
// stored answer. The tests can thus run in any order or alone, though the browser run comes first
// in either case.
class SplatPages : public ::testing::Test {
 protected:
  // The order matters: the splat files and their side files are written first, then the servers
  // are started on them, then the configuration is built from the servers' ports, and the browser
  // comes last.
  static void SetUpTestSuite()
  {
    dir = new TempDir;
    namespace fs = std::filesystem;
    // Each server gets a directory to itself because scales, paths, exports and saves lie beside
    // the splat file. The scale that the walk page stores in room/ would otherwise reach another
    // case.
    for (const char* sub : {"room", "closed", "scaled", "up1", "upm1", "up0", "vue1", "vue2", "edit"})
      fs::create_directories(dir->file(sub));
    // The markers are added to the copy with the clearing only. They hang at 1.5 with the eye at
    // 0.7, and they count in roomCount, which the page's log has to repeat: 12895 and 5 make
    // 12900.
    auto roomSplats = room(true);
    for (const auto& m : kMarks)
      roomSplats.push_back(at(m[0], m[1], m[2]));
    quarlis::testing::writeSplatPly(dir->file("room/a.ply"), roomSplats);
    roomCount = roomSplats.size();
    closedCount = room(false).size();
    quarlis::testing::writeSplatPly(dir->file("closed/b.ply"), room(false));
    quarlis::testing::writeSplatPly(dir->file("scaled/c.ply"), room(true));
    // Half a metre to the unit, the same content the walk page writes when a scale is set there.
    // The room's own directory starts without this file, since that case is about setting it.
    writeText(dir->file("scaled/c.scale"), "0.5");
    // Path points are in the file's own axes. Turned upright, (1, 2, 0) and (1, 3, 0) become (1,
    // 0, -2) and (1, 0, -3), so the walker starts at z = -2 and faces -z.
    writeText(dir->file("scaled/c.path.txt"), "1 2 0\n1 3 0\n");
    // Three scenes for the three answers of the upright test: the ordinary floor gives 1, the one
    // turned over gives -1, and the one 400 high gives 0.
    quarlis::testing::FloorScene flat, over, tall;
    over.turnedOver = true;
    tall.sz = 400;
    quarlis::testing::writeSplatPly(dir->file("up1/u.ply"), quarlis::testing::floorScene(800, flat));
    quarlis::testing::writeSplatPly(dir->file("upm1/u.ply"), quarlis::testing::floorScene(800, over));
    quarlis::testing::writeSplatPly(dir->file("up0/u.ply"), quarlis::testing::floorScene(800, tall));
    // The first two share a path so that their expected positions differ only by the direction of
    // the turn.
    for (const char* sub : {"up1", "upm1"})
      writeText(dir->file(std::string(sub) + "/u.path.txt"), "1 2 3\n1 3 3\n");
    // A path along x, the axis all three turns leave alone, so the expected heading depends only
    // on the walker facing along it.
    writeText(dir->file("up0/u.path.txt"), "0 0 0\n1 0 0\n");
    viewSplats = quarlis::testing::floorScene(3000, viewScene());
    // A logit of 6 is an opacity of about 0.998, so the opacity slider never removes a marker; the
    // height band may. At z = 6 the markers can also set the top of the range the sliders are laid
    // over.
    for (const auto& m : kViewMarks)
      viewSplats.push_back(at(m[0], m[1], m[2], 6));
    quarlis::testing::writeSplatPly(dir->file("vue1/v.ply"), viewSplats);
    writeText(dir->file("vue1/v.scale"), "0.5");
    // A square with sides of 2 units, so each of the three steps is 2 and so is their median, from
    // which the walking speed is expected.
    writeText(dir->file("vue1/v.path.txt"), "2 2 1\n4 2 1\n4 4 1\n2 4 1\n");
    // The same splats with neither scale nor path beside them, so what differs from vue1 on the
    // page comes from the side files.
    quarlis::testing::writeSplatPly(dir->file("vue2/w.ply"), viewSplats);
    editSplats = quarlis::testing::floorScene(2000, viewScene());
    quarlis::testing::writeSplatPly(dir->file("edit/e.ply"), editSplats);

    // The position in this list is the server's name from here on: 0 room, 1 closed, 2 scaled, 3
    // to 5 upright, 6 view with scale, 7 view without, 8 editor. The configuration below and the
    // tests index it by number, so a new server belongs at the end.
    servers.push_back(new Served(dir->file("room/a.ply")));
    servers.push_back(new Served(dir->file("closed/b.ply")));
    servers.push_back(new Served(dir->file("scaled/c.ply")));
    for (const char* sub : {"up1", "upm1", "up0"})
      servers.push_back(new Served(dir->file(std::string(sub) + "/u.ply")));
    servers.push_back(new Served(dir->file("vue1/v.ply")));
    servers.push_back(new Served(dir->file("vue2/w.ply")));
    servers.push_back(new Served(dir->file("edit/e.ply")));
    // A failed assertion here leaves the function before `result` is set, and SetUp then fails
    // each test instead of letting it read a null pointer.
    for (Served* s : servers)
      ASSERT_TRUE(s->listening);
    // expectDrawn looks for the pictures in this same directory. It is made beforehand because the
    // script only writes files into it.
    const QString shots = QString::fromStdString(quarlis::testing::binaryPath("screenshots"));
    QDir().mkpath(shots);

    QJsonObject cfg;
    // Needs no capture, as `servers` is a static member. The index must follow the order of the
    // pushes above.
    auto u = [](int i, const char* page) { return QString::fromStdString(servers[size_t(i)]->url(QLatin1String(page))); };
    cfg["walk"] = QJsonObject{{"room", u(0, "/marche")},
                              {"closed", u(1, "/marche")},
                              {"scaled", u(2, "/marche")},
                              {"upright", QJsonArray{u(3, "/marche"), u(4, "/marche"), u(5, "/marche")}}};
    QJsonArray marks, viewMarks;
    for (const auto& m : kMarks)
      marks.append(QJsonArray{m[0], m[1], m[2]});
    for (const auto& m : kViewMarks)
      viewMarks.append(QJsonArray{m[0], m[1], m[2]});
    cfg["marks"] = marks;
    cfg["viewMarks"] = viewMarks;
    cfg["view"] = QJsonObject{{"scaled", u(6, "/")}, {"plain", u(7, "/")}};
    // The slash inside the load parameter is percent-encoded so that it stays part of the value.
    // The path file itself is not written here: the script does so before each load of the editor,
    // with 119, 120 and 30 points.
    cfg["editor"] = QJsonObject{{"url", u(8, "/ss/?load=%2Fsplat.ply&filename=e.ply")},
                                {"pathFile", QString::fromStdString(dir->file("edit/e.path.txt"))}};
    cfg["shots"] = shots;
    // Unset, this is an empty string, which the script takes as "run every part". Several names
    // may be given, separated by commas.
    cfg["only"] = qEnvironmentVariable("QUARLIS_TEST_PAGES_ONLY");
    // Blocks this thread until the browser has finished. The servers answer meanwhile on their own
    // threads, without which the pages would wait for a server that never gets its turn.
    const auto run = quarlis::testing::runChromium(
        kScript, {QJsonDocument(cfg).toJson(QJsonDocument::Compact).toStdString()});
    // Kept for the whole suite, so that SetUp can show the browser's output in each test that
    // fails for want of a result.
    runText = run.out + "\n" + run.err;
    if (qEnvironmentVariableIsSet("QUARLIS_TEST_PAGES_ONLY"))
      std::fprintf(stderr, "%s\n", runText.c_str());
    ASSERT_EQ(run.exitCode, 0) << runText;
    // Output that is not JSON gives an empty object rather than a null pointer, so the failure
    // then appears in the single tests.
    result = new QJsonObject(QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object());
  }
  static void TearDownTestSuite()
  {
    // Deleting a server joins its thread, and this comes before the directory is removed, so that
    // no file is taken away while it may still be served.
    for (Served* s : servers)
      delete s;
    servers.clear();
    delete result;
    result = nullptr;
    delete dir;
  }
  void SetUp() override
  {
    ASSERT_NE(result, nullptr) << runText;
  }
  // A part that failed carries an "error" key, which is reported here once with its text. The test
  // still goes on, as a fatal assertion cannot be used in a function that returns a value. A part
  // left out by the environment variable is an empty object without an error; its own expectations
  // then fail.
  static QJsonObject part(const char* name)
  {
    const QJsonObject o = (*result)[QLatin1String(name)].toObject();
    EXPECT_FALSE(o.contains("error")) << o["error"].toString().toStdString();
    return o;
  }
  // The log lines without their time of day.
  static QStringList lines(const QJsonValue& log)
  {
    QStringList out;
    // With the time gone, whole lines can be looked up by equality, as the tests do with indexOf.
    for (const QString& l : log.toString().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
      out << l.mid(9);
    return out;
  }
  // For lines whose ending varies from run to run; the lines known in full are looked up by
  // indexOf. Both give -1 for a missing line, so the comparisons of order below also catch one
  // that was never logged.
  static qsizetype find(const QStringList& lines, const QString& prefix)
  {
    for (qsizetype i = 0; i < lines.size(); ++i)
      if (lines[i].startsWith(prefix))
        return i;
    return -1;
  }

  static inline TempDir* dir = nullptr;
  static inline std::vector<Served*> servers;
  static inline QJsonObject* result = nullptr;
  static inline std::string runText;
  static inline size_t roomCount = 0, closedCount = 0;
  static inline std::vector<Splat> viewSplats, editSplats;
};

void expectOnlyOwnServer(const QJsonValue& requests, int port)
{
  // The closing slash ends the port number: without it, port 4000 would also accept an address on
  // port 40001.
  const QString own = QStringLiteral("http://127.0.0.1:%1/").arg(port);
  // blob: and data: addresses are resolved inside the browser and reach no host.
  for (const QJsonValue& r : requests.toArray())
    EXPECT_TRUE(r.toString().startsWith(own) || r.toString().startsWith(QLatin1String("blob:")) ||
                r.toString().startsWith(QLatin1String("data:")))
        << r.toString().toStdString();
}

// The part of a screenshot between the fractions (x0, y0) and (x1, y1) of
// its size, where only the canvas shows, is not one flat colour.
void expectDrawn(const char* name, double x0, double y0, double x1, double y1, int least = 50)
{
  const QImage image(QString::fromStdString(quarlis::testing::binaryPath(std::string("screenshots/") + name)));
  // Stops here when the picture was never taken or cannot be read, since a null image has no
  // pixels to sample.
  ASSERT_FALSE(image.isNull()) << name;
  QSet<QRgb> colours;
  // Every second pixel both ways is enough to tell a picture from a flat area. At 800 × 600 the
  // walk page's fractions 0.35 to 0.9 and 0.55 to 0.85 cover columns 280 to 719 and rows 330 to
  // 509.
  for (int y = int(image.height() * y0); y < int(image.height() * y1); y += 2)
    for (int x = int(image.width() * x0); x < int(image.width() * x1); x += 2)
      colours.insert(image.pixel(x, y));
  EXPECT_GE(colours.size(), least) << name;
}

TEST_F(SplatPages, WalkPageLoadsMeasuresAndScales)
{
  const QJsonObject o = part("walk");
  const QStringList log = lines(o["log"]);
  // Start-up in order, then the clear spot of the room's open block.
  const qsizetype page = find(log, "marche: page object "), modules = find(log, "marche: modules chargés three r");
  // The full count is part of the line, so a loader that dropped even one splat would make this
  // lookup fail.
  const qsizetype loaded = log.indexOf(QStringLiteral("marche: chargé %1 splats").arg(roomCount));
  const qsizetype points = log.indexOf(QStringLiteral("marche: points %1").arg(roomCount));
  // The cell lies in the open block of columns 28-32 and rows 18-22. Both numbers in brackets are
  // 4 because each cell has four ground splats; the two corner cells hold more, but do not move
  // the median.
  const qsizetype clear = log.indexOf(QStringLiteral("marche: départ dégagé cellule 29,21 (sol 4, médiane 4)"));
  EXPECT_EQ(page, 0) << log.join('\n').toStdString();
  EXPECT_GT(modules, page);
  EXPECT_GT(loaded, modules);
  // The loaded splat and the points are each held only to follow the modules. Which of the two is
  // logged first is left open.
  EXPECT_GT(points, modules);
  EXPECT_GT(clear, points) << log.join('\n').toStdString();
  EXPECT_EQ(o["upright"].toInt(), 1);
  // An extent of 20 units without a scale: eye 0.7, speed 2.4, at the
  // clear cell's centre facing −z.
  const QJsonObject st = o["state"].toObject();
  EXPECT_NEAR(st["ext"].toDouble(), 20, 1e-9);
  // Only the ending is compared, which leaves the count and its formatting in front of it free.
  EXPECT_TRUE(o["status"].toString().endsWith(QStringLiteral(" splats · h 0.700 · v 2.400"))) << o["status"].toString().toStdString();
  const QJsonArray pos = st["position"].toArray();
  ASSERT_GE(pos.size(), 3);
  const double cell = 20.0 / 48;
  // Half a cell is added to reach the centre: 29.5 cells from -10 is about 2.292 in x, and 21.5
  // cells is about -1.042 in z.
  EXPECT_NEAR(pos[0].toDouble(), -10 + 29.5 * cell, 1e-6);
  EXPECT_NEAR(pos[1].toDouble(), 0.7, 1e-6);
  EXPECT_NEAR(pos[2].toDouble(), -10 + 21.5 * cell, 1e-6);
  // The longest clear run from there: 5 cells at 11π/8, the first of two.
  EXPECT_NEAR(st["yaw"].toDouble(), 11 * M_PI / 8, 1e-12);
  // Picks: 2.000 u, then Escape drops a first pick and keeps the mode; the
  // triangle's area, closed by the pick on its first vertex.
  EXPECT_TRUE(o["scaleShown"].toBool());
  // One pick was waiting for its partner before Escape.
  EXPECT_EQ(o["beforeEscape"].toInt(), 1);
  EXPECT_EQ(el(o["afterEscape"], 0).toInt(), 0);
  EXPECT_EQ(el(o["afterEscape"], 1).toString(), "dist");
  // Two finished measures, the distance and the area. The dropped pick left none behind, and the
  // fourth click closed the triangle instead of starting a new one.
  EXPECT_EQ(el(o["areaState"], 0).toInt(), 2);
  EXPECT_EQ(el(o["areaState"], 1).toInt(), 0);
  // The markers 2, 3 and 4 have legs of 3 and 4, so the area is 3 · 4 / 2 = 6. With no scale yet,
  // lengths are in units.
  EXPECT_EQ(o["labels"].toArray(), (QJsonArray{"2.000 u", "6.0000 u²"}));
  EXPECT_GE(log.indexOf(QStringLiteral("marche: mesure dist 2.000 u")), 0);
  EXPECT_GE(log.indexOf(QStringLiteral("marche: mesure surf 6.0000 u²")), 0);
  // The scale: the host was asked about 2 units, answered 0,5 m.
  ASSERT_EQ(servers[0]->asked.size(), 1u);
  // Asked once, and about the distance, though the area was the later measure. Half a metre over 2
  // units is the 0.25 expected below.
  EXPECT_NEAR(servers[0]->asked[0], 2.0, 1e-6);
  EXPECT_EQ(el(el(o["scaled"], 1), 0).toString(), "0.50 m");
  EXPECT_GE(log.indexOf(QStringLiteral("marche: échelle 0.25 m/u")), 0);
  EXPECT_TRUE(o["scaleHidden"].toBool());
  // The scale reaches the disk beside the splat with eight decimals; the comparison is of text, so
  // a change of format fails here too.
  EXPECT_EQ(quarlis::testing::readFile(dir->file("room/a.scale")), "0.25000000");
  // After the click the button offers the way back to the splats.
  EXPECT_EQ(o["pointsButton"].toString(), l10n::tr(QStringLiteral("v3d_walk_splat")));
  EXPECT_TRUE(o["errors"].toArray().isEmpty());
  expectDrawn("splat_walk_page.png", 0.35, 0.55, 0.9, 0.85);
  // The points: one colour on the background.
  expectDrawn("splat_walk_points.png", 0.35, 0.55, 0.9, 0.85, 2);
}

TEST_F(SplatPages, WalkPageKeysAndStartWithoutClearSpot)
{
  const QJsonObject o = part("keys");
  // No clear cell: the centre, facing −z.
  const QJsonObject st = o["state"].toObject();
  // A default QJsonValue is null, not undefined, so the field has to be there and hold null.
  EXPECT_EQ(st["degage"], QJsonValue());
  EXPECT_EQ(lines(o["log"]).filter(QStringLiteral("départ dégagé")).size(), 0);
  EXPECT_NEAR(el(st["position"], 0).toDouble(), 0, 1e-9);
  EXPECT_NEAR(el(st["position"], 2).toDouble(), 0, 1e-9);
  // The yaw is compared exactly because it is the untouched starting value and comes from no
  // calculation with an obstacle or a path.
  EXPECT_EQ(st["yaw"].toDouble(), 0);
  // Without the keep-alive a lost key-up walks on; the key-up stops it.
  const QJsonArray w = o["withoutKeepAlive"].toArray();
  ASSERT_GE(w.size(), 4);
  // Facing -z, walking forward makes z smaller. The second sample is taken as soon as z has
  // dropped, or after a long wait, so a machine that draws few frames does not fail this.
  EXPECT_LT(w[1].toDouble(), w[0].toDouble());
  // The two samples lie half a second apart after the key-up. Exact equality is meant: a walker
  // that still drifted a little would fail.
  EXPECT_EQ(w[3].toDouble(), w[2].toDouble());
  // With it: walks while it runs, then stops about 1.2 s after.
  const QJsonArray k = o["withKeepAlive"].toArray();
  ASSERT_GE(k.size(), 3);
  // The last position without the keep-alive is the starting point of this walk, so a smaller z
  // shows that the key was held while the keep-alive came in.
  EXPECT_LT(k[0].toDouble(), w[3].toDouble());
  // The first of these samples was taken 2.2 s after the keep-alive loop ended, well past the 1.2
  // s after which walking has to stop, and the other 0.8 s later.
  EXPECT_EQ(k[2].toDouble(), k[1].toDouble());
  const QJsonArray lowest = o["lowest"].toArray();
  ASSERT_GE(lowest.size(), 2);
  // Forty presses are far more than it takes to reach the floor value, so the height must have
  // settled on exactly one step.
  EXPECT_NEAR(lowest[0].toDouble(), lowest[1].toDouble(), 1e-12);
  EXPECT_NEAR(lowest[1].toDouble(), 0.08, 1e-12);
}

TEST_F(SplatPages, WalkPageWithScaleAndPath)
{
  const QJsonObject o = part("scaled");
  const QJsonObject st = o["state"].toObject();
  // 0.5 m a unit: eye 3.3 units up, 3.2 units a second.
  EXPECT_NEAR(st["hauteur"].toDouble(), 3.3, 1e-12);
  // The speed is held in units as well: 3.2 units a second at 0.5 m to the unit is the 1.6 m/s
  // that the status shows, and the eye's 3.3 units are its 1.65 m.
  EXPECT_NEAR(st["vitesse"].toDouble(), 3.2, 1e-12);
  EXPECT_TRUE(o["status"].toString().endsWith(QStringLiteral(" splats · 1.65 m · 1.6 m/s"))) << o["status"].toString().toStdString();
  // The path's start, facing along it; the clear spot is searched but
  // does not move the walker.
  const QJsonArray pos = st["position"].toArray();
  ASSERT_GE(pos.size(), 3);
  // The path's first point turned upright is (1, 0, -2), and the eye height is added to its y.
  EXPECT_NEAR(pos[0].toDouble(), 1, 1e-6);
  EXPECT_NEAR(pos[1].toDouble(), 3.3, 1e-6);
  EXPECT_NEAR(pos[2].toDouble(), -2, 1e-6);
  EXPECT_NEAR(st["yaw"].toDouble(), 0, 1e-12);
  // Exactly one such line: the search did run and log its cell, while the position above is still
  // the path's start.
  EXPECT_EQ(lines(o["log"]).filter(QStringLiteral("départ dégagé cellule")).size(), 1);
}

TEST_F(SplatPages, WalkPageStandsTheSplatUp)
{
  const QJsonObject o = part("upright");
  const QJsonArray cases = o["cases"].toArray();
  // The loop below indexes the answers by case, in the order in which the configuration lists the
  // three addresses.
  ASSERT_EQ(cases.size(), 3);
  struct Case {
    int upright;
    double x, z, yaw;
  };
  // Path (1, 2, 3) → (1, 3, 3) turned by −π/2 and +π/2 about x; (0, 0, 0) →
  // (1, 0, 0) turned by π faces +x.
  const Case want[3] = {{1, 1, -2, 0}, {-1, 1, 2, M_PI}, {0, 0, 0, -M_PI / 2}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const QJsonArray c = cases[i].toArray();
    ASSERT_GE(c.size(), 3);
    // The page's own verdict on which way the splat lies. The positions below depend on it, so a
    // wrong verdict shows up here first.
    EXPECT_EQ(c[0].toInt(), want[i].upright);
    EXPECT_NEAR(el(c[1], 0).toDouble(), want[i].x, 1e-5);
    EXPECT_NEAR(el(c[1], 2).toDouble(), want[i].z, 1e-5);
    // Headings that differ by whole turns are the same: the remainder folds -π/2 and 3π/2, or π
    // and -π, to a difference of 0.
    EXPECT_NEAR(std::remainder(c[2].toDouble() - want[i].yaw, 2 * M_PI), 0, 1e-9);
  }
}

// The kept count of the view page's sliders, counted from the splats.
int64_t keptBy(const std::vector<Splat>& splats, const QUrlQuery& q)
{
  // A bound missing from the address means no limit, which the infinite defaults express; an empty
  // query therefore keeps each splat with a comparable height.
  const auto value = [&](const char* k, double otherwise) {
    return q.hasQueryItem(QLatin1String(k)) ? q.queryItemValue(QLatin1String(k)).toDouble() : otherwise;
  };
  const double zmin = value("zmin", -INFINITY), zmax = value("zmax", INFINITY), opmin = value("opmin", 0);
  int64_t kept = 0;
  // The bounds themselves are kept. An opmin of 0 switches the opacity test off, and the negated
  // comparison keeps a splat whose opacity is NaN.
  for (const Splat& s : splats)
    kept += s.z >= zmin && s.z <= zmax && !(opmin > 0 && 1 / (1 + std::exp(-double(s.opacity))) < opmin);
  return kept;
}

TEST_F(SplatPages, ViewPageMeasuresCropsAndSteps)
{
  const QJsonObject o = part("view");
  EXPECT_EQ(o["errorsText"].toString(), QString());
  EXPECT_EQ(o["help"].toString(), l10n::tr(QStringLiteral("v3d_help_path")));
  const QJsonArray fig = o["figures"].toArray();
  ASSERT_GE(fig.size(), 4);
  // 3000 from the scene and the three markers.
  EXPECT_EQ(fig[0].toInt(), int(viewSplats.size()));
  EXPECT_TRUE(fig[3].toBool()) << "no live preview in the splat library's shaders";
  const QString length = l10n::tr(QStringLiteral("v3d_m_length"));
  // Markers 0 and 1 are 1.5 units apart and the scale file says 0.5 m, giving 0.75 m. Markers 0
  // and 2 are 4 units apart and give 2 m, so the change from centimetres to metres is covered as
  // well.
  EXPECT_EQ(o["m75"].toString(), length + QStringLiteral(" : 75 cm"));
  EXPECT_EQ(o["m200"].toString(), length + QStringLiteral(" : 2.00 m"));
  // The ceiling was put at 200 and the floor then at 500: the floor has to stop at the ceiling,
  // and the ceiling must not be pushed up.
  EXPECT_EQ(o["heights"].toArray(), (QJsonArray{200, 200}));
  // Untouched: nothing sent, every splat kept.
  const QJsonObject untouched = o["untouched"].toObject();
  // A slider at its end has to be left out of the address. Sending the end value would still cut,
  // should the page's bounds and the server's be rounded differently.
  const QUrl plain(untouched["clean"].toString());
  EXPECT_EQ(plain.path(), "/clean");
  EXPECT_FALSE(QUrlQuery(plain).hasQueryItem(QStringLiteral("zmin")));
  EXPECT_FALSE(QUrlQuery(plain).hasQueryItem(QStringLiteral("zmax")));
  EXPECT_TRUE(untouched["msg"].toString().startsWith(QStringLiteral("%1 ").arg(viewSplats.size())));
  // The page has reloaded on the cleaned copy by now, so this counts what the server wrote, while
  // the message above is what it reported.
  EXPECT_EQ(untouched["n"].toInt(), int(viewSplats.size()));
  EXPECT_EQ(o["afterReset"].toInt(), int(viewSplats.size()));
  // Sliders: the band of z(t) = zMin − 1 + (zMax − zMin + 2) t / 1000 and
  // opacity 0.4, and exactly the splats that pass them.
  const QJsonObject sliders = o["sliders"].toObject();
  const QUrlQuery q(QUrl(sliders["clean"].toString()));
  // These heights were read before the first Apply. The script resets to the source before moving
  // the sliders, so they are the range the sliders are laid over.
  const double zMin = fig[1].toDouble(), zMax = fig[2].toDouble();
  // The slider runs from 0 to 1000 over the range widened by 1 at both ends. With heights from 0
  // to 6, position 300 is -1 + 8 · 0.3 = 1.4 and position 800 is 5.4.
  const auto z = [&](double t) { return zMin - 1 + (zMax - zMin + 2) * t / 1000; };
  EXPECT_NEAR(q.queryItemValue(QStringLiteral("zmin")).toDouble(), z(300), 1e-9);
  EXPECT_NEAR(q.queryItemValue(QStringLiteral("zmax")).toDouble(), z(800), 1e-9);
  EXPECT_EQ(q.queryItemValue(QStringLiteral("opmin")), "0.4");
  // Counted with the bounds exactly as the page sent them, so a splat close to a limit falls on
  // the same side here as on the server.
  const int64_t kept = keptBy(viewSplats, q);
  // Guards the fixture: a band that kept almost nothing or nearly everything would let a broken
  // filter pass.
  EXPECT_GT(kept, 100);
  EXPECT_LT(kept, int64_t(viewSplats.size()) / 2);
  // The text goes on with the number removed, which is left unchecked; the kept count in front of
  // it is exact.
  EXPECT_TRUE(sliders["msg"].toString().startsWith(QStringLiteral("%1 %2 (−").arg(kept).arg(l10n::tr(QStringLiteral("v3d_splats_kept")))))
      << sliders["msg"].toString().toStdString();
  EXPECT_EQ(sliders["n"].toInt(), kept);
  EXPECT_TRUE(o["exported"].toString().endsWith(QString::fromStdString(dir->file("vue1/v-clean.ply"))))
      << o["exported"].toString().toStdString();
  // Path: the first press goes to point 0, then 1; speed from the median step.
  const QJsonArray steps = o["steps"].toArray();
  ASSERT_GE(steps.size(), 3);
  EXPECT_EQ(steps[0].toInt(), 0);
  EXPECT_EQ(steps[1].toInt(), 1);
  // The median step of 2 units over 1.2, times 4, about 6.67.
  EXPECT_NEAR(steps[2].toDouble(), 2.0 / 1.2 * 4, 1e-9);
  expectOnlyOwnServer(o["requests"], servers[6]->server->port());
  EXPECT_TRUE(o["errors"].toArray().isEmpty());
  // The fractions pick the middle of the view, near where the script itself reads pixels back to
  // wait for the splats.
  expectDrawn("splat_view_page.png", 0.3, 0.52, 0.7, 0.85);
}

TEST_F(SplatPages, ViewPageWithoutScaleOrPath)
{
  const QJsonObject o = part("viewPlain");
  EXPECT_EQ(o["help"].toString(), l10n::tr(QStringLiteral("v3d_help_nopath")));
  // The same two markers as in the 75 cm case, now in units and followed by a warning on a line of
  // its own. The text comes from innerText, so the line break is part of it.
  EXPECT_EQ(o["m"].toString(), l10n::tr(QStringLiteral("v3d_m_length")) + QStringLiteral(" : 1.50 u\n⚠ ") +
                                   l10n::tr(QStringLiteral("v3d_m_uncalibrated")));
  expectOnlyOwnServer(o["requests"], servers[7]->server->port());
  EXPECT_TRUE(o["errors"].toArray().isEmpty());
}

TEST_F(SplatPages, EditorShimBootsCropsAndSaves)
{
  const QJsonObject o = part("editor");
  const QStringList log = lines(o["log"]);
  // The whole line is compared: the shim started, chose the upright turn 1, and found both editor
  // features named in it.
  EXPECT_GE(log.indexOf(QStringLiteral("shim démarré · UPRIGHT=1 · app=true · drawWireAlignedBox=true")), 0)
      << log.join('\n').toStdString();
  EXPECT_GE(log.indexOf(QStringLiteral("redressement : 1 splat(s), entité=true, rotation appliquée")), 0);
  EXPECT_GE(find(log, "vue de dessus : emprise "), 0);
  EXPECT_GE(find(log, "cadre : tracé couche "), 0);
  // The script gives the absolute dot product of two unit quaternions. It is 1 when they are the
  // same rotation, and the absolute value is needed because q and -q turn alike.
  EXPECT_NEAR(o["rotation"].toDouble(), 1, 1e-6);
  EXPECT_TRUE(o["fly"].toBool());
  EXPECT_EQ(o["splats"].toInt(), int(editSplats.size()));
  // Keyframes: 119 points → 119, 120 → 60 (every second point), 30 → 30.
  const QJsonArray keys = o["keys"].toArray();
  ASSERT_EQ(keys.size(), 3);
  // The second column is the timeline's length, 30 frames for each key and 30 more: 119 keys give
  // 3600, 60 give 1830 and 30 give 930. The last two path files also end in a line with two
  // numbers and one with a word, neither of which may become a key.
  const int want[3][2] = {{119, 119 * 30 + 30}, {60, 60 * 30 + 30}, {30, 30 * 30 + 30}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(el(keys[i], 0).toInt(), want[i][0]);
    EXPECT_EQ(el(keys[i], 1).toInt(), want[i][1]);
    // The keys start at frame 0 and stand 30 apart, also when every second path point was dropped.
    EXPECT_EQ(el(keys[i], 2).toArray(), (QJsonArray{0, 30, 60}));
    EXPECT_TRUE(el(keys[i], 3).toString().startsWith(QStringLiteral("🎬 %1 keyframes posees").arg(want[i][0])));
  }
  // The slider is numbered from 0, so its end for the first path file of 119 points is 118.
  EXPECT_EQ(el(o["slider"], 1).toString(), "118");
  // Crop: the six values of the ground-only box, and what the cleaned copy kept.
  const QUrlQuery crop(QUrl(o["crop"].toString()));
  const auto bounds = plyBounds(QString::fromStdString(dir->file("edit/e.ply")));
  ASSERT_TRUE(bounds);
  // Dereferenced without a test, so it may be asked only for names that the bounds hold.
  const auto b = [&](const char* k) { return *splatValue(*bounds, k); };
  const double ex = b("xmax") - b("xmin"), ey = b("ymax") - b("ymin"), ez = b("zmax") - b("zmin");
  // Sideways the box reaches a full extent past the splats on each side, and below as far again;
  // only its top, 2.5 above the lowest splat, cuts. For x from -10 to 10 the box runs from -30 to
  // 30.
  const double want6[6] = {b("xmin") - ex, b("xmax") + ex, b("ymin") - ey, b("ymax") + ey, b("zmin") - ez, b("zmin") + 2.5};
  const char* names[6] = {"xmin", "xmax", "ymin", "ymax", "zmin", "zmax"};
  int64_t kept = 0;
  // Height alone decides, since the box is wider than the splats in x and y.
  for (const Splat& s : editSplats)
    kept += s.z >= want6[4] && s.z <= want6[5];
  for (int i = 0; i < 6; ++i)
    EXPECT_NEAR(crop.queryItemValue(QLatin1String(names[i])).toDouble(), want6[i], 1e-6) << names[i];
  EXPECT_EQ(o["cropped"].toInt(), kept);
  // Shows that the scene does reach above the box, so the equality before it is not met by a crop
  // that removes nothing.
  EXPECT_LT(kept, int64_t(editSplats.size()));
  EXPECT_EQ(o["exportLabel"].toString(), QStringLiteral("✅ e-clean.ply"));
  // Undo has to load the source again and not merely lift the crop from the editor's view.
  EXPECT_EQ(o["undone"].toInt(), int(editSplats.size()));
  // The save: 13 bytes, "abc", zeros, then 1 2 3; the toast names the file.
  const std::string saved = dir->file("edit/essai (1).bin");
  // The write at 10 came first and the one at 0 second, so the file must keep both and fill bytes
  // 3 to 9 with zeros. The length is passed because a plain literal would end at the first zero.
  EXPECT_EQ(quarlis::testing::readFile(saved), std::string("abc\0\0\0\0\0\0\0\x01\x02\x03", 13));
  EXPECT_EQ(el(o["saved"], 0).toString(), "ok");
  // The suggested name has a space and brackets, and has to come through unchanged in both the
  // file and the message.
  EXPECT_EQ(el(o["saved"], 1).toString(), QStringLiteral("💾 Enregistré : ") + QString::fromStdString(saved));
  expectOnlyOwnServer(o["requests"], servers[8]->server->port());
  EXPECT_TRUE(o["errors"].toArray().isEmpty()) << QJsonDocument(o["errors"].toArray()).toJson().toStdString();
  // The camera stands above the splat's floor (the upright splat's height is
  // the world's y), never looking up from under it.
  float floor = editSplats.front().z;
  // The lowest splat is looked up rather than assumed, so the check still holds if the scene
  // changes.
  for (const Splat& s : editSplats)
    floor = std::min(floor, s.z);
  EXPECT_GT(el(o["camera"], 1).toDouble(), floor) << QJsonDocument(o["camera"].toArray()).toJson().toStdString();
  // Entry 1 is the height of the camera and entry 4 that of its target; level is allowed, looking
  // upward is not.
  EXPECT_GE(el(o["camera"], 1).toDouble(), el(o["camera"], 4).toDouble());
  // The script waits for more than 20 colours in a small copy of the canvas. Only when that fails
  // does it collect the drawing state printed here.
  EXPECT_TRUE(o["drawn"].toBool()) << "the editor's canvas stayed blank: "
                                   << QJsonDocument(o["drawState"].toObject()).toJson(QJsonDocument::Compact).constData();
  expectDrawn("splat_editor_page.png", 0.4, 0.15, 0.9, 0.8);
}

}  // namespace
}  // namespace quarlis::app
