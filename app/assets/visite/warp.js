// The tour page's own script: the panorama viewer on CFG, the top view on
// MAP, and measuring on the panoramas' depth files. Everything it loads comes
// from the tour folder itself.
(function () {
  'use strict';

  const TEXTS = {
    fr: { dist: 'Distance', area: 'Surface', clear: 'Effacer', nodepth: 'Pas de profondeur ici',
          pick: 'Cliquez deux points', pickArea: 'Cliquez les sommets, double-clic pour fermer', map: 'Plan de la visite' },
    en: { dist: 'Distance', area: 'Area', clear: 'Clear', nodepth: 'No depth here',
          pick: 'Click two points', pickArea: 'Click the corners, double-click to close', map: 'Tour map' },
    de: { dist: 'Abstand', area: 'Fläche', clear: 'Löschen', nodepth: 'Hier keine Tiefe',
          pick: 'Zwei Punkte anklicken', pickArea: 'Ecken anklicken, Doppelklick zum Schließen', map: 'Rundgangsplan' },
    es: { dist: 'Distancia', area: 'Superficie', clear: 'Borrar', nodepth: 'Sin profundidad aquí',
          pick: 'Haga clic en dos puntos', pickArea: 'Haga clic en los vértices, doble clic para cerrar', map: 'Plano de la visita' },
    it: { dist: 'Distanza', area: 'Superficie', clear: 'Cancella', nodepth: 'Nessuna profondità qui',
          pick: 'Fare clic su due punti', pickArea: 'Fare clic sui vertici, doppio clic per chiudere', map: 'Pianta della visita' },
  };
  const lang = new URLSearchParams(location.search).get('lang');
  const T = TEXTS[lang] || TEXTS.fr;
  if (TEXTS[lang]) document.documentElement.lang = lang;

  const viewer = pannellum.viewer('pano', CFG);
  const depthCache = {};
  const state = { mode: null, points: [], results: [] };
  const readout = document.getElementById('readout');
  const marks = document.getElementById('marks');

  // Rotation of q = (w, x, y, z), panorama frame to cloud frame.
  function quatR(q) {
    const [w, x, y, z] = q;
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
            [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
            [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]];
  }
  function mul(R, v) { return R.map(row => row[0] * v[0] + row[1] * v[1] + row[2] * v[2]); }

  // The RVDP raster: "RVDP", width and height (u16 LE), then millimetres.
  function loadDepth(name) {
    if (!name) return Promise.resolve(null);
    if (!depthCache[name]) {
      depthCache[name] = fetch(encodeURI(name)).then(r => (r.ok ? r.arrayBuffer() : null)).then(buf => {
        if (!buf || buf.byteLength < 8) return null;
        const dv = new DataView(buf);
        if (String.fromCharCode(dv.getUint8(0), dv.getUint8(1), dv.getUint8(2), dv.getUint8(3)) !== 'RVDP') return null;
        const w = dv.getUint16(4, true), h = dv.getUint16(6, true);
        if (buf.byteLength < 8 + 2 * w * h) return null;
        return { w, h, mm: new Uint16Array(buf.slice(8, 8 + 2 * w * h)) };
      }).catch(() => null);
    }
    return depthCache[name];
  }

  // Nearest depth around a pixel, so that a click between two points still lands.
  function depthAt(d, u, v) {
    for (let r = 0; r <= 3; r++) {
      let best = 0;
      for (let dv = -r; dv <= r; dv++) {
        for (let du = -r; du <= r; du++) {
          const vv = v + dv, uu = ((u + du) % d.w + d.w) % d.w;
          if (vv < 0 || vv >= d.h) continue;
          const m = d.mm[vv * d.w + uu];
          if (m && (!best || m < best)) best = m;
        }
      }
      if (best) return best / 1000;
    }
    return 0;
  }

  // Cloud-frame point seen at (pitch, yaw) of the current scene, or null.
  async function pointAt(pitch, yaw) {
    const scene = CFG.scenes[viewer.getScene()];
    if (!scene) return null;
    const depth = await loadDepth(scene._d);
    if (!depth) return null;
    const p = pitch * Math.PI / 180, y = yaw * Math.PI / 180;
    const c = [-Math.cos(p) * Math.sin(y), Math.sin(p), Math.cos(p) * Math.cos(y)];
    const u = Math.floor((y / (2 * Math.PI) + 0.5) * depth.w);
    const v = Math.floor((p / -Math.PI + 0.5) * depth.h);
    const range = depthAt(depth, Math.min(u, depth.w - 1), Math.min(v, depth.h - 1));
    if (!range) return null;
    const w = mul(quatR(scene._q), c.map(x => x * range));
    return [w[0] + scene._p3[0], w[1] + scene._p3[1], w[2] + scene._p3[2]];
  }

  function dist(a, b) { return Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }
  // Area of a planar polygon in space (Newell's normal).
  function area(pts) {
    let nx = 0, ny = 0, nz = 0;
    for (let i = 0; i < pts.length; i++) {
      const a = pts[i], b = pts[(i + 1) % pts.length];
      nx += (a[1] - b[1]) * (a[2] + b[2]);
      ny += (a[2] - b[2]) * (a[0] + b[0]);
      nz += (a[0] - b[0]) * (a[1] + b[1]);
    }
    return Math.hypot(nx, ny, nz) / 2;
  }
  function fmt(v, unit) { return v.toLocaleString(document.documentElement.lang, { maximumFractionDigits: 2 }) + ' ' + unit; }

  function show(text) { readout.textContent = text; }

  function drawMarks() {
    const ns = 'http://www.w3.org/2000/svg';
    marks.innerHTML = '';
    for (const m of state.points) {
      const c = document.createElementNS(ns, 'circle');
      c.setAttribute('r', '5'); c.setAttribute('fill', '#ffeb3b'); c.setAttribute('stroke', '#000');
      c.dataset.pitch = m.pitch; c.dataset.yaw = m.yaw;
      marks.appendChild(c);
    }
    placeMarks();
  }
  // Keeps the marks on their spots while the view turns.
  function placeMarks() {
    const canvas = document.querySelector('#pano canvas');
    if (!canvas) return;
    const W = canvas.clientWidth, H = canvas.clientHeight;
    const hfov = viewer.getHfov() * Math.PI / 180, focal = 1 / Math.tan(hfov / 2);
    const vp = viewer.getPitch() * Math.PI / 180, vy = viewer.getYaw() * Math.PI / 180;
    for (const c of marks.children) {
      const p = c.dataset.pitch * Math.PI / 180, y = c.dataset.yaw * Math.PI / 180 - vy;
      const z = Math.sin(p) * Math.sin(vp) + Math.cos(p) * Math.cos(y) * Math.cos(vp);
      if (z <= 0) { c.setAttribute('visibility', 'hidden'); continue; }
      const x = Math.cos(p) * Math.sin(y) / z * focal;
      const yy = (Math.sin(p) * Math.cos(vp) - Math.cos(p) * Math.cos(y) * Math.sin(vp)) / z * focal;
      c.setAttribute('visibility', 'visible');
      c.setAttribute('cx', String((x + 1) / 2 * W));
      c.setAttribute('cy', String(H / 2 - yy * W / 2));
    }
  }

  function setMode(mode) {
    state.mode = state.mode === mode ? null : mode;
    state.points = [];
    document.getElementById('m_dist').classList.toggle('on', state.mode === 'dist');
    document.getElementById('m_area').classList.toggle('on', state.mode === 'area');
    show(state.mode === 'dist' ? T.pick : state.mode === 'area' ? T.pickArea : '');
    drawMarks();
  }

  async function measureClick(event) {
    if (!state.mode) return;
    const [pitch, yaw] = viewer.mouseEventToCoords(event);
    const point = await pointAt(pitch, yaw);
    if (!point) { show(T.nodepth); return; }
    state.points.push({ pitch, yaw, point });
    drawMarks();
    if (state.mode === 'dist' && state.points.length === 2) {
      const d = dist(state.points[0].point, state.points[1].point);
      state.results.push({ kind: 'dist', value: d });
      show(T.dist + ' : ' + fmt(d, 'm'));
      state.points = [];
    } else if (state.mode === 'area' && state.points.length >= 3) {
      show(T.area + ' : ' + fmt(area(state.points.map(p => p.point)), 'm²'));
    }
  }

  // A click is a press and a release at the same place: a drag turns the view.
  let down = null;
  const pano = document.getElementById('pano');
  pano.addEventListener('mousedown', e => { down = [e.clientX, e.clientY]; }, true);
  pano.addEventListener('mouseup', e => {
    if (down && Math.abs(e.clientX - down[0]) < 4 && Math.abs(e.clientY - down[1]) < 4) measureClick(e);
    down = null;
  }, true);
  pano.addEventListener('dblclick', () => {
    if (state.mode === 'area' && state.points.length >= 3) {
      const a = area(state.points.map(p => p.point));
      state.results.push({ kind: 'area', value: a });
      show(T.area + ' : ' + fmt(a, 'm²'));
      state.points = [];
      drawMarks();
    }
  });

  document.getElementById('m_dist').textContent = T.dist;
  document.getElementById('m_area').textContent = T.area;
  document.getElementById('m_clear').textContent = T.clear;
  document.getElementById('m_dist').onclick = () => setMode('dist');
  document.getElementById('m_area').onclick = () => setMode('area');
  document.getElementById('m_clear').onclick = () => { state.results = []; setMode(null); state.mode = null; show(''); };

  // Top view: the minimap image when there is one, else the trajectory and
  // nodes fitted into the canvas; a click on a node goes there.
  const map = document.getElementById('map');
  map.title = T.map;
  const ctx = map.getContext('2d');
  let bgImage = null;
  if (MAP.bg) { bgImage = new Image(); bgImage.src = MAP.bg.img; }
  const frame = (function () {
    const pts = MAP.traj.concat(Object.values(MAP.nodes));
    if (MAP.bg) {
      const b = MAP.bg, wm = b.w * b.res, hm = b.h * b.res, s = Math.min(map.width / wm, map.height / hm);
      return { s, x0: b.x0, y1: b.y0 + hm, ox: (map.width - wm * s) / 2, oy: (map.height - hm * s) / 2 };
    }
    let minx = Infinity, maxx = -Infinity, miny = Infinity, maxy = -Infinity;
    for (const [x, y] of pts) { minx = Math.min(minx, x); maxx = Math.max(maxx, x); miny = Math.min(miny, y); maxy = Math.max(maxy, y); }
    const wm = Math.max(maxx - minx, 1), hm = Math.max(maxy - miny, 1), s = Math.min(map.width / wm, map.height / hm) * 0.88;
    return { s, x0: minx, y1: maxy, ox: (map.width - wm * s) / 2, oy: (map.height - hm * s) / 2 };
  })();
  function toMap([x, y]) { return [frame.ox + (x - frame.x0) * frame.s, frame.oy + (frame.y1 - y) * frame.s]; }
  let lastMapKey = '';
  function drawMap() {
    const current = viewer.getScene(), yaw = viewer.getYaw();
    const key = current + '|' + Math.round(yaw) + '|' + (bgImage ? bgImage.complete : '');
    if (key === lastMapKey) return;
    lastMapKey = key;
    ctx.clearRect(0, 0, map.width, map.height);
    if (bgImage && bgImage.complete && bgImage.naturalWidth) {
      const b = MAP.bg;
      ctx.drawImage(bgImage, frame.ox, frame.oy, b.w * b.res * frame.s, b.h * b.res * frame.s);
    }
    if (MAP.traj.length > 1) {
      ctx.strokeStyle = 'rgba(255, 193, 7, 0.8)'; ctx.lineWidth = 1.5; ctx.beginPath();
      MAP.traj.forEach((p, i) => { const [x, y] = toMap(p); if (i) ctx.lineTo(x, y); else ctx.moveTo(x, y); });
      ctx.stroke();
    }
    for (const [id, p] of Object.entries(MAP.nodes)) {
      const [x, y] = toMap(p);
      ctx.fillStyle = id === current ? '#f44336' : '#2196f3';
      ctx.beginPath(); ctx.arc(x, y, id === current ? 6 : 4, 0, 2 * Math.PI); ctx.fill();
      if (id === current && CFG.scenes[id]) {
        // Viewing direction: the panorama's heading turned by the view's yaw (yaw grows clockwise).
        const a = (CFG.scenes[id]._cap - yaw) * Math.PI / 180;
        ctx.strokeStyle = '#f44336'; ctx.lineWidth = 2; ctx.beginPath(); ctx.moveTo(x, y);
        ctx.lineTo(x + 16 * Math.cos(a), y - 16 * Math.sin(a)); ctx.stroke();
      }
    }
  }
  map.addEventListener('click', e => {
    const r = map.getBoundingClientRect();
    const mx = (e.clientX - r.left) * map.width / r.width, my = (e.clientY - r.top) * map.height / r.height;
    let best = null, bestD = 12;
    for (const [id, p] of Object.entries(MAP.nodes)) {
      const [x, y] = toMap(p), d = Math.hypot(x - mx, y - my);
      if (d < bestD) { best = id; bestD = d; }
    }
    if (best && best !== viewer.getScene()) viewer.loadScene(best);
  });

  viewer.on('scenechange', () => { state.points = []; drawMarks(); drawMap(); });
  (function follow() { placeMarks(); drawMap(); requestAnimationFrame(follow); })();

  window.__tour = { viewer, state, pointAt, texts: T };
})();
