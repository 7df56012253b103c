// The path tour's page. It reads only the files beside it, through script
// elements (visite.js, then one sNNN.d.js per station) and images, so that it
// works opened straight from the disk, with no server and no network.
#include "engine/exports/tour_export.h"

namespace talvex::TourExport {

namespace {

// montrer() takes a new number from jeton, loads a station's raster and photo together, and
// ignores the result if a later call has raised jeton meanwhile, so quick stepping ends on the
// last station asked for. Magnifier and click share choisir(), so the depth shown is the one
// picked. It searches 7 x 7 cells, skips those under 80 cm, and takes the closest to the cursor
// among those within 6 % plus 8 cm of the nearest: with 4 m nearest, up to 4.32 m. This keeps a
// background seen past an edge from winning.
constexpr std::string_view kPage = R"page(<!DOCTYPE html>
<html lang="fr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Visite virtuelle</title>
<style>
  html, body { margin: 0; background: #15171a; color: #e8e8e8; font: 14px/1.4 system-ui, sans-serif; }
  header { display: flex; flex-wrap: wrap; align-items: center; gap: 8px; padding: 8px 12px; background: #202328; }
  header h1 { font-size: 17px; margin: 0 12px 0 0; }
  button { background: #2f343b; color: #e8e8e8; border: 1px solid #444a52; border-radius: 4px; padding: 4px 10px; cursor: pointer; }
  button:hover { background: #3a4048; }
  #info { margin-left: 8px; color: #b8c4d0; }
  main { display: flex; gap: 12px; padding: 12px; align-items: flex-start; }
  #vue { position: relative; flex: 0 1 auto; min-width: 0; }
  #photo { display: block; max-width: 100%; height: auto; cursor: crosshair; background: #000; }
  #mesure { margin-top: 8px; min-height: 1.4em; padding: 6px 10px; background: #202328; border-radius: 4px; }
  #loupe { position: absolute; width: 220px; height: 220px; border-radius: 50%; border: 2px solid #e8e8e8;
           pointer-events: none; display: none; overflow: hidden; box-shadow: 0 2px 10px #000a; }
  #aide { margin-top: 6px; color: #9aa4ae; }
  .proche { color: #ff3030; } .loin { color: #3070ff; }
  #carte { flex: 0 0 auto; background: #1c1f23; border-radius: 4px; cursor: pointer; }
</style>
</head>
<body>
<header>
  <h1>Visite virtuelle</h1>
  <button id="prec">◀ Station</button>
  <button id="suiv">Station ▶</button>
  <button id="effacer">Effacer la mesure</button>
  <button id="points">Afficher les points du scan</button>
  <span id="info"></span>
</header>
<main>
  <div id="vue">
    <canvas id="photo" width="1" height="1"></canvas>
    <canvas id="loupe" width="220" height="220"></canvas>
    <div id="mesure"></div>
    <div id="aide">Survol : loupe · clic : un point · deux clics : distance · <span class="proche">proche</span> → <span class="loin">loin</span></div>
  </div>
  <canvas id="carte" width="230" height="640"></canvas>
</main>
<script>
"use strict";
(function () {
  const photo = document.getElementById("photo"), ctx = photo.getContext("2d");
  const loupe = document.getElementById("loupe"), lctx = loupe.getContext("2d");
  const carte = document.getElementById("carte"), cctx = carte.getContext("2d");
  const info = document.getElementById("info"), mesure = document.getElementById("mesure");
  const boutonPoints = document.getElementById("points");
  let M = null, courante = 0, image = null, depth = null, picks = [], montrerPoints = false;
  let derniere = null, jeton = 0;

  // Each station's depth script calls __d with the Base64 of its raster:
  // 16-bit little-endian centimetres. Its load event follows right after, and
  // takes the raster (chargerScript's result).
  window.__d = function (b64) {
    const bin = atob(b64), n = bin.length >> 1, a = new Uint16Array(n);
    for (let i = 0; i < n; i++) a[i] = bin.charCodeAt(2 * i) | (bin.charCodeAt(2 * i + 1) << 8);
    derniere = a;
  };

  function chargerScript(src) {
    return new Promise(function (ok, ko) {
      const s = document.createElement("script");
      s.src = src;
      derniere = null;
      s.onload = function () { const d = derniere; derniere = null; s.remove(); ok(d); };
      s.onerror = function () { s.remove(); ko(new Error(src)); };
      document.head.appendChild(s);
    });
  }
  function chargerImage(src) {
    return new Promise(function (ok, ko) {
      const im = new Image();
      im.onload = function () { ok(im); };
      im.onerror = function () { ko(new Error(src)); };
      im.src = src;
    });
  }

  function couleur(d) {
    const t = Math.min(Math.max(Math.log(d / 0.5) / Math.log(80), 0), 1);
    return "hsl(" + (240 * t) + ",95%,55%)";
  }

  // Cloud position of depth cell (x, y) at d metres.
  function position(x, y, d) {
    const s = M.stations[courante], D = M.depthSize, fk = M.f * D / M.size;
    const c = [(x + 0.5 - D / 2) / fk * d, (y + 0.5 - D / 2) / fk * d, d], r = s.r;
    return [s.p[0] + r[0] * c[0] + r[3] * c[1] + r[6] * c[2],
            s.p[1] + r[1] * c[0] + r[4] * c[1] + r[7] * c[2],
            s.p[2] + r[2] * c[0] + r[5] * c[1] + r[8] * c[2]];
  }

  // The depth cells near photo pixel (u, v) and the one picked there.
  function candidats(u, v) {
    const D = M.depthSize, k = D / M.size, cu = Math.round(u * k), cv = Math.round(v * k);
    const cells = [];
    for (let y = cv - 3; y <= cv + 3; y++)
      for (let x = cu - 3; x <= cu + 3; x++) {
        if (x < 0 || y < 0 || x >= D || y >= D) continue;
        const cm = depth[y * D + x];
        if (cm >= 80) cells.push({ x: x, y: y, d: cm / 100 });
      }
    return cells;
  }
  function choisir(u, v) {
    const cells = candidats(u, v);
    if (!cells.length) return null;
    const k = M.depthSize / M.size;
    let dmin = Infinity;
    for (const c of cells) dmin = Math.min(dmin, c.d);
    let best = null, bestDist = Infinity;
    for (const c of cells) {
      if (c.d > dmin * 1.06 + 0.08) continue;
      const dist = Math.hypot(c.x - u * k, c.y - v * k);
      if (dist < bestDist) { best = c; bestDist = dist; }
    }
    const p = position(best.x, best.y, best.d);
    return { x: best.x, y: best.y, d: best.d, p: p,
             u: (best.x + 0.5) / k, v: (best.y + 0.5) / k };
  }

  function dessiner() {
    if (!image) return;
    ctx.drawImage(image, 0, 0);
    if (montrerPoints) {
      const D = M.depthSize, s = M.size / D;
      for (let y = 0; y < D; y++)
        for (let x = 0; x < D; x++) {
          const cm = depth[y * D + x];
          if (cm < 80) continue;
          ctx.fillStyle = couleur(cm / 100);
          ctx.fillRect(Math.round((x + 0.5) * s) - 1, Math.round((y + 0.5) * s) - 1, 3, 3);
        }
    }
    if (picks.length === 2) {
      ctx.save();
      ctx.setLineDash([8, 6]);
      ctx.strokeStyle = "#ffe14d";
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.moveTo(picks[0].u, picks[0].v);
      ctx.lineTo(picks[1].u, picks[1].v);
      ctx.stroke();
      ctx.restore();
    }
    for (const p of picks) {
      ctx.strokeStyle = "#ffe14d";
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.arc(p.u, p.v, 7, 0, 2 * Math.PI);
      ctx.stroke();
    }
  }

  function f2(v) { return v.toFixed(2); }
  function afficherMesure() {
    if (picks.length === 1) {
      const p = picks[0].p;
      mesure.textContent = "Point : x " + f2(p[0]) + " · y " + f2(p[1]) + " · z " + f2(p[2]) + " m";
    } else if (picks.length === 2) {
      const a = picks[0].p, b = picks[1].p;
      const d = Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
      let t = "Distance : " + (d < 1 ? (d * 100).toFixed(1) + " cm" : d.toFixed(3) + " m");
      const da = picks[0].d, db = picks[1].d;
      if (Math.abs(da - db) > Math.max(1, 0.3 * Math.min(da, db)))
        t += " — attention : les deux points sont à des profondeurs très différentes (vérifier à la loupe)";
      mesure.textContent = t;
    } else {
      mesure.textContent = "";
    }
  }

  // Map: the walk fitted in a 16-pixel margin, equal scales, y up.
  function cadre() {
    let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
    const pts = M.trajet.concat(M.stations.map(function (s) { return [s.p[0], s.p[1]]; }));
    for (const p of pts) { x0 = Math.min(x0, p[0]); x1 = Math.max(x1, p[0]); y0 = Math.min(y0, p[1]); y1 = Math.max(y1, p[1]); }
    if (!isFinite(x0)) { x0 = y0 = 0; x1 = y1 = 0.1; }
    const w = Math.max(x1 - x0, 0.1), h = Math.max(y1 - y0, 0.1), m = 16;
    const s = Math.min((carte.width - 2 * m) / w, (carte.height - 2 * m) / h);
    const ox = (carte.width - w * s) / 2, oy = (carte.height - h * s) / 2;
    return function (x, y) { return [ox + (x - x0) * s, carte.height - oy - (y - y0) * s]; };
  }
  function dessinerCarte() {
    const proj = cadre();
    cctx.clearRect(0, 0, carte.width, carte.height);
    cctx.strokeStyle = "#7f8a96";
    cctx.lineWidth = 1.5;
    cctx.beginPath();
    M.trajet.forEach(function (p, i) {
      const q = proj(p[0], p[1]);
      if (i) cctx.lineTo(q[0], q[1]); else cctx.moveTo(q[0], q[1]);
    });
    cctx.stroke();
    M.stations.forEach(function (s, i) {
      const q = proj(s.p[0], s.p[1]);
      cctx.fillStyle = i === courante ? "#ffe14d" : "#4da3ff";
      cctx.beginPath();
      cctx.arc(q[0], q[1], i === courante ? 6 : 3.5, 0, 2 * Math.PI);
      cctx.fill();
    });
  }

  function montrer(i) {
    const n = M.stations.length;
    if (!n) { info.textContent = "Aucune station"; return; }
    courante = ((i % n) + n) % n;
    const s = M.stations[courante], mon = ++jeton;
    picks = [];
    afficherMesure();
    Promise.all([chargerScript(s.n + ".d.js"), chargerImage(s.n + ".jpg")]).then(function (r) {
      if (mon !== jeton) return;
      if (!r[0] || r[0].length !== M.depthSize * M.depthSize) throw new Error(s.n + ".d.js");
      depth = r[0];
      image = r[1];
      photo.width = M.size;
      photo.height = M.size;
      dessiner();
      dessinerCarte();
      info.textContent = "Station " + (courante + 1) + " / " + n + " · t+" + Number(s.t).toFixed(2) + " s";
    }).catch(function (e) {
      if (mon === jeton) info.textContent = "Station " + (courante + 1) + " illisible (" + e.message + ")";
    });
  }

  function pixel(e) {
    const r = photo.getBoundingClientRect();
    return [(e.clientX - r.left) * M.size / r.width, (e.clientY - r.top) * M.size / r.height, r];
  }

  function majLoupe(e) {
    if (!image || !depth) return;
    const [u, v, r] = pixel(e), Z = 4, L = loupe.width, half = L / (2 * Z);
    lctx.imageSmoothingEnabled = false;
    lctx.fillStyle = "#000";
    lctx.fillRect(0, 0, L, L);
    lctx.drawImage(image, u - half, v - half, 2 * half, 2 * half, 0, 0, L, L);
    const D = M.depthSize, k = D / M.size;
    for (let y = Math.floor((v - half) * k); y <= Math.ceil((v + half) * k); y++)
      for (let x = Math.floor((u - half) * k); x <= Math.ceil((u + half) * k); x++) {
        if (x < 0 || y < 0 || x >= D || y >= D) continue;
        const cm = depth[y * D + x];
        if (cm < 80) continue;
        lctx.fillStyle = couleur(cm / 100);
        lctx.fillRect(((x + 0.5) / k - u + half) * Z - 2.5, ((y + 0.5) / k - v + half) * Z - 2.5, 5, 5);
      }
    const p = choisir(u, v);
    if (p) {
      lctx.strokeStyle = "#ffe14d";
      lctx.lineWidth = 2;
      lctx.beginPath();
      lctx.arc((p.u - u + half) * Z, (p.v - v + half) * Z, 9, 0, 2 * Math.PI);
      lctx.stroke();
    }
    lctx.strokeStyle = "#ffffffcc";
    lctx.lineWidth = 1;
    lctx.beginPath();
    lctx.moveTo(L / 2, 0); lctx.lineTo(L / 2, L); lctx.moveTo(0, L / 2); lctx.lineTo(L, L / 2);
    lctx.stroke();
    const label = p ? "à " + f2(p.d) + " m" : "aucun point ici";
    lctx.font = "bold 14px system-ui, sans-serif";
    lctx.fillStyle = "#000a";
    lctx.fillRect(L / 2 - 60, L - 44, 120, 22);
    lctx.fillStyle = "#fff";
    lctx.textAlign = "center";
    lctx.fillText(label, L / 2, L - 28);
    loupe.dataset.label = label;
    // Beside the cursor, inside the view.
    const x = e.clientX - r.left, y = e.clientY - r.top;
    let lx = x + 24, ly = y - L / 2;
    if (lx + L > r.width) lx = x - 24 - L;
    ly = Math.min(Math.max(ly, 0), Math.max(r.height - L, 0));
    loupe.style.left = Math.max(lx, 0) + "px";
    loupe.style.top = ly + "px";
    loupe.style.display = "block";
  }

  photo.addEventListener("mousemove", majLoupe);
  photo.addEventListener("mouseleave", function () { loupe.style.display = "none"; });
  photo.addEventListener("click", function (e) {
    if (!depth) return;
    const [u, v] = pixel(e), p = choisir(u, v);
    if (!p) return;
    if (picks.length >= 2) picks = [];
    picks.push(p);
    afficherMesure();
    dessiner();
  });
  carte.addEventListener("click", function (e) {
    const r = carte.getBoundingClientRect();
    const x = (e.clientX - r.left) * carte.width / r.width, y = (e.clientY - r.top) * carte.height / r.height;
    const proj = cadre();
    let best = -1, bd = Infinity;
    M.stations.forEach(function (s, i) {
      const q = proj(s.p[0], s.p[1]), d = Math.hypot(q[0] - x, q[1] - y);
      if (d < bd) { bd = d; best = i; }
    });
    if (best >= 0) montrer(best);
  });
  document.getElementById("prec").addEventListener("click", function () { montrer(courante - 1); });
  document.getElementById("suiv").addEventListener("click", function () { montrer(courante + 1); });
  document.getElementById("effacer").addEventListener("click", function () { picks = []; afficherMesure(); dessiner(); });
  boutonPoints.addEventListener("click", function () {
    montrerPoints = !montrerPoints;
    boutonPoints.textContent = montrerPoints ? "Masquer les points du scan" : "Afficher les points du scan";
    dessiner();
  });
  document.addEventListener("keydown", function (e) {
    if (!M) return;
    if (e.key === "ArrowLeft" || e.key === "ArrowUp") { montrer(courante - 1); e.preventDefault(); }
    else if (e.key === "ArrowRight" || e.key === "ArrowDown") { montrer(courante + 1); e.preventDefault(); }
  });

  chargerScript("visite.js").then(function () {
    M = window.M_DATA;
    montrer(0);
  }).catch(function () { info.textContent = "visite.js introuvable"; });
})();
</script>
</body>
</html>
)page";

}  // namespace

// The view points into a string literal, so it stays valid for the whole run and callers need not
// copy it. The test compares index.html with it byte for byte, so the page has no placeholders to
// fill in: everything that varies between tours reaches it through visite.js and the station
// files.
std::string_view viewerHTML() { return kPage; }

}  // namespace talvex::TourExport
