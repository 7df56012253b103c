// Runs before the editor's own scripts: no service worker, saves through the
// viewer's server, then, once the editor's scene exists, the splat stood
// upright, a top view, the crop panel and the scan path controls.
(function () {
  'use strict';
  var T = {
    crop_keep_inside: {{@crop_keep_inside}}, ground_only: {{@ground_only}}, ground_only_hint: {{@ground_only_hint}},
    top_view: {{@top_view}}, top_view_hint: {{@top_view_hint}}, flip_splat: {{@flip_splat}},
    flip_splat_hint: {{@flip_splat_hint}}, xmin: {{@xmin}}, xmax: {{@xmax}}, ymin: {{@ymin}}, ymax: {{@ymax}},
    zbottom: {{@zbottom}}, ztop: {{@ztop}}, move_box: {{@move_box}}, crop: {{@crop}}, undo: {{@undo}},
    export: {{@export}}, show_box: {{@show_box}}, cropping: {{@cropping}}, restoring: {{@restoring}},
    exporting: {{@exporting}}, crop_failed: {{@crop_failed}}, replay_path: {{@replay_path}},
    land_start: {{@land_start}}, path_to_keyframes: {{@path_to_keyframes}}
  };

  // One line after the other, so that the server keeps their order.
  var chain = Promise.resolve();
  function log(msg) {
    var url = '/log?msg=' + encodeURIComponent(msg);
    chain = chain.then(function () { return fetch(url); }).catch(function () {});
  }
  function errText(e) { return e && e.message ? e.message : String(e); }

  // 1. No service worker.
  try {
    Object.defineProperty(navigator, 'serviceWorker', { get: function () { return undefined; }, configurable: true });
  } catch (_) {}

  // 2. Keys: the editor's own handlers see every key; the hooks change nothing.
  window.__keepKeys = function () {};
  window.__clearKeys = function () {};

  // 3. Toasts.
  var toastBox = null, toastTimer = null;
  function toast(text, ok) {
    if (!document.body) return;
    if (!toastBox) {
      toastBox = document.createElement('div');
      toastBox.id = 'shimToast';
      toastBox.style.cssText = 'position:fixed;top:12px;left:50%;transform:translateX(-50%);z-index:100000;' +
        'padding:8px 14px;border-radius:8px;font:13px system-ui,sans-serif;color:#fff;display:none;max-width:70%';
      document.body.appendChild(toastBox);
    }
    ok = ok !== false;
    toastBox.textContent = text;
    toastBox.style.background = ok ? 'rgba(20,110,60,.92)' : 'rgba(150,30,40,.95)';
    toastBox.style.display = 'block';
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { toastBox.style.display = 'none'; }, ok ? 6000 : 12000);
  }

  // 4. Saves land beside the splat through the server. The browser's own
  // picker would ask the embedded view, which answers nothing, so this one
  // always stands in.
  function bytesOf(data) {
    if (data instanceof Blob) return data.arrayBuffer().then(function (b) { return new Uint8Array(b); });
    if (data instanceof ArrayBuffer) return Promise.resolve(new Uint8Array(data));
    if (ArrayBuffer.isView(data)) return Promise.resolve(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
    return Promise.resolve(new TextEncoder().encode(String(data)));
  }
  function makeWritable(name) {
    var pos = 0, pieces = [], locked = false;
    var w = {
      write: function (data) {
        if (data && typeof data === 'object' && !(data instanceof Blob) && !(data instanceof ArrayBuffer) &&
            !ArrayBuffer.isView(data)) {
          if (data.type === 'seek') { pos = data.position || 0; return Promise.resolve(); }
          if (data.type === 'truncate') return Promise.resolve();
          if ('data' in data) {
            var at = typeof data.position === 'number' ? data.position : pos;
            return bytesOf(data.data).then(function (b) { pieces.push([at, b.slice()]); pos = at + b.length; });
          }
        }
        return bytesOf(data).then(function (b) { pieces.push([pos, b.slice()]); pos += b.length; });
      },
      seek: function (p) { pos = p || 0; return Promise.resolve(); },
      truncate: function () { return Promise.resolve(); },
      close: function () { return locked ? Promise.resolve() : w._send(); },
      _send: function () {
        var end = 0;
        pieces.forEach(function (p) { end = Math.max(end, p[0] + p[1].length); });
        var buf = new Uint8Array(end);
        pieces.forEach(function (p) { buf.set(p[1], p[0]); });
        toast('Enregistrement de « ' + name + ' »…', true);
        return fetch('/save?name=' + encodeURIComponent(name), { method: 'POST', body: buf })
          .then(function (r) {
            return r.text().then(function (t) {
              if (!r.ok) throw new Error(t);
              toast('💾 Enregistré : ' + t, true);
              return t;
            });
          }, function (e) { throw new Error(errText(e)); })
          .catch(function (e) { toast('⚠ Échec : ' + errText(e), false); throw new Error(errText(e)); });
      },
      getWriter: function () {
        locked = true;
        return {
          write: function (d) { return w.write(d); },
          close: function () { locked = false; return w._send(); },
          releaseLock: function () { locked = false; },
          ready: Promise.resolve()
        };
      }
    };
    return w;
  }
  window.showSaveFilePicker = function (opts) {
    var name = (opts && opts.suggestedName) || 'export.bin';
    return Promise.resolve({
      kind: 'file',
      name: name,
      createWritable: function () { return Promise.resolve(makeWritable(name)); }
    });
  };

  // Vectors and rotations of the editor's engine.
  var scene = null, app = null, splatEntity = null, Vec3 = null, QuatClass = null;
  window.__landed = false;
  function vec(x, y, z) { return Vec3 ? new Vec3(x, y, z) : { x: x, y: y, z: z }; }
  function splats() {
    try { return scene.events.invoke('scene.allSplats') || []; } catch (_) { return []; }
  }
  function toWorld(x, y, z) {
    if (!splatEntity) return vec(x, y, z);
    return splatEntity.getWorldTransform().transformPoint(vec(x, y, z), vec(0, 0, 0));
  }
  function render() { try { scene.forceRender = true; } catch (_) {} }
  function setPose(pos, target, duration) {
    scene.events.fire('camera.setPose', { position: pos, target: target }, duration || 0);
  }
  function rotate(el, rot) {
    var e = el.entity;
    if (el.move) el.move(e.getLocalPosition().clone(), rot, e.getLocalScale().clone());
    else e.setLocalRotation(rot);
  }

  function upright(sign) {
    try {
      var list = splats(), n = 0;
      list.forEach(function (el) {
        if (!el || !el.entity) return;
        var rot = new QuatClass().setFromEulerAngles(sign < 0 ? -90 : 90, 0, 180);
        rotate(el, rot);
        splatEntity = el.entity;
        n++;
      });
      render();
      log('redressement : ' + n + ' splat(s), entité=' + !!splatEntity + ', rotation appliquée');
      return n;
    } catch (e) {
      log('redressement ÉCHEC : ' + errText(e));
      return 0;
    }
  }

  function getBounds() {
    return fetch('/bounds').then(function (r) { return r.json(); });
  }

  window.__topView = function (duration) {
    return getBounds().then(function (b) {
      if (!b || !splatEntity) return;
      var lo = [Infinity, Infinity, Infinity], hi = [-Infinity, -Infinity, -Infinity];
      [b.xmin, b.xmax].forEach(function (x) {
        [b.ymin, b.ymax].forEach(function (y) {
          [b.zmin, b.zmax].forEach(function (z) {
            var p = toWorld(x, y, z);
            lo = [Math.min(lo[0], p.x), Math.min(lo[1], p.y), Math.min(lo[2], p.z)];
            hi = [Math.max(hi[0], p.x), Math.max(hi[1], p.y), Math.max(hi[2], p.z)];
          });
        });
      });
      var c = [(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2];
      var span = Math.max(hi[0] - lo[0], hi[2] - lo[2], 0.001), h = 0.6 * span;
      setPose(vec(c[0], hi[1] + h, c[2] - 0.02 * h), vec(c[0], c[1], c[2]), duration || 0);
      render();
      var cx = (b.xmin + b.xmax) / 2, cy = (b.ymin + b.ymax) / 2;
      log('vue de dessus : emprise ' + span.toFixed(1) + ', hauteur ' + h.toFixed(1) +
          ' · monde Y du côté z min ' + toWorld(cx, cy, b.zmin).y.toFixed(1) + ', z max ' +
          toWorld(cx, cy, b.zmax).y.toFixed(1) + ' · sol (zground) ' + (b.zground || 0).toFixed(3));
    }).catch(function (e) { log('vue de dessus : ' + errText(e)); });
  };

  window.__flipSplat = function () {
    try {
      splats().forEach(function (el) {
        if (!el || !el.entity) return;
        var rot = new QuatClass().mul2(new QuatClass().setFromEulerAngles(180, 0, 0), el.entity.getLocalRotation());
        rotate(el, rot);
      });
      render();
      setTimeout(function () { window.__topView(0.4); }, 300);
      log('splat retourné');
    } catch (e) { log('retourner : ' + errText(e)); }
  };

  function placementLoop() {
    var tries = 0;
    var timer = setInterval(function () {
      tries++;
      var n = 0;
      if (window.__UPRIGHT === 1 || window.__UPRIGHT === -1) n = upright(window.__UPRIGHT);
      else {
        try {
          var el = splats().find(function (s) { return s && s.entity && s.entity.getWorldTransform; });
          if (el) { splatEntity = el.entity; n = 1; }
        } catch (e) { log('entité splat ÉCHEC : ' + errText(e)); }
      }
      if (n > 0 || tries >= 41) {
        clearInterval(timer);
        try {
          scene.events.fire('camera.setControlMode', 'fly');
          scene.events.fire('camera.setFlySpeed', 4);
        } catch (_) {}
        if (n > 0) setTimeout(function () { window.__topView(0); }, 400);
      }
    }, 250);
  }

  // The control column at the lower left.
  var column = null, touched = Date.now();
  function touch() { touched = Date.now(); }
  function button(label, title, onclick) {
    var b = document.createElement('button');
    b.textContent = label;
    if (title) b.title = title;
    b.style.cssText = 'font:12px system-ui,sans-serif;margin:2px;padding:3px 7px;border-radius:5px;border:1px solid #556;' +
      'background:#2a3142;color:#eef;cursor:pointer';
    b.onclick = onclick;
    return b;
  }
  function ensureColumn() {
    if (column) return column;
    column = document.createElement('div');
    column.id = 'shimColumn';
    column.style.cssText = 'position:fixed;left:8px;bottom:8px;max-height:58vh;overflow-y:auto;z-index:99999;' +
      'background:rgba(20,24,34,.9);color:#eef;font:12px system-ui,sans-serif;padding:6px 8px;border-radius:8px;width:280px';
    column.addEventListener('pointerenter', touch);
    column.addEventListener('input', touch);
    column.addEventListener('change', touch);
    document.body.appendChild(column);
    return column;
  }

  // Crop panel.
  var base = null, off = { x: 0, y: 0, z: 0 };
  window.__cur = null;
  function recompute() {
    var c = {};
    [['x', 'xmin', 'xmax'], ['y', 'ymin', 'ymax'], ['z', 'zmin', 'zmax']].forEach(function (a) {
      var lo = Math.min(base[a[1]], base[a[2]]), hi = Math.max(base[a[1]], base[a[2]]);
      c[a[1]] = lo + off[a[0]];
      c[a[2]] = hi + off[a[0]];
    });
    window.__cur = c;
  }
  function row(panel, label, lo, hi, value, mpu, set) {
    var wrap = document.createElement('div');
    wrap.style.cssText = 'display:grid;grid-template-columns:52px 1fr 60px;gap:4px;align-items:center';
    var l = document.createElement('span');
    l.textContent = label;
    var s = document.createElement('input');
    s.type = 'range';
    var n = document.createElement('input');
    n.type = 'number';
    n.step = '0.1';
    n.style.width = '58px';
    var r = { lo: lo, hi: hi };
    function show(v) {
      s.min = r.lo; s.max = r.hi; s.step = (r.hi - r.lo) / 300 || 0.001;
      s.value = v;
      n.value = (v * mpu).toFixed(1);
    }
    show(value);
    s.oninput = function () { set(+s.value); n.value = (+s.value * mpu).toFixed(1); recompute(); };
    s.onchange = function () {
      var v = +s.value, w = r.hi - r.lo;
      if (v <= r.lo + 0.02 * w) r.lo -= 0.4 * w;
      else if (v >= r.hi - 0.02 * w) r.hi += 0.4 * w;
      show(v);
    };
    n.onchange = function () {
      var v = parseFloat(n.value) / mpu;
      if (!isFinite(v)) return;
      if (v < r.lo) r.lo = v;
      if (v > r.hi) r.hi = v;
      set(v);
      show(v);
      recompute();
    };
    wrap.appendChild(l); wrap.appendChild(s); wrap.appendChild(n);
    panel.appendChild(wrap);
    return { set: function (v) { if (v < r.lo) r.lo = v; if (v > r.hi) r.hi = v; set(v); show(v); recompute(); },
             range: r };
  }

  function buildCrop(b) {
    var col = ensureColumn();
    var mpu = b.mpu || 1;
    var ex = b.xmax - b.xmin, ey = b.ymax - b.ymin, ez = b.zmax - b.zmin;
    base = { xmin: b.xmin - ex, xmax: b.xmax + ex, ymin: b.ymin - ey, ymax: b.ymax + ey, zmin: b.zmin - ez, zmax: b.zmax + ez };
    off = { x: 0, y: 0, z: 0 };
    recompute();
    var panel = document.createElement('div');
    panel.id = 'shimCrop';
    var title = document.createElement('b');
    title.textContent = T.crop_keep_inside;
    panel.appendChild(title);
    panel.appendChild(document.createElement('br'));
    var rows = {};
    panel.appendChild(button('🪵 ' + T.ground_only, T.ground_only_hint, function () {
      var top = b.zmin + 2.5 / mpu;
      rows.oz.set(0);
      rows.zmin.set(b.zmin - ez);
      rows.zmax.set(top);
      showBox();
    }));
    var line = document.createElement('div');
    line.appendChild(button('⬇ ' + T.top_view, T.top_view_hint, function () { window.__topView(0.4); }));
    line.appendChild(button('↕ ' + T.flip_splat, T.flip_splat_hint, function () { window.__flipSplat(); }));
    panel.appendChild(line);
    function bound(key) { return function (v) { base[key] = v; }; }
    rows.xmin = row(panel, T.xmin, b.xmin - ex, b.xmax + ex, base.xmin, mpu, bound('xmin'));
    rows.xmax = row(panel, T.xmax, b.xmin - ex, b.xmax + ex, base.xmax, mpu, bound('xmax'));
    rows.ymin = row(panel, T.ymin, b.ymin - ey, b.ymax + ey, base.ymin, mpu, bound('ymin'));
    rows.ymax = row(panel, T.ymax, b.ymin - ey, b.ymax + ey, base.ymax, mpu, bound('ymax'));
    rows.zmin = row(panel, T.zbottom, b.zmin - ez, b.zmax + ez, base.zmin, mpu, bound('zmin'));
    rows.zmax = row(panel, T.ztop, b.zmin - ez, b.zmax + ez, base.zmax, mpu, bound('zmax'));
    var h = document.createElement('div');
    h.textContent = T.move_box;
    h.style.marginTop = '4px';
    panel.appendChild(h);
    rows.ox = row(panel, 'X', -ex, ex, 0, mpu, function (v) { off.x = v; });
    rows.oy = row(panel, 'Y', -ey, ey, 0, mpu, function (v) { off.y = v; });
    rows.oz = row(panel, 'Haut.', -ez, ez, 0, mpu, function (v) { off.z = v; });
    window.__offRows = rows;
    var bar = document.createElement('div');
    var bCrop = button(T.crop, '', null), bUndo = button(T.undo, '', null), bExport = button(T.export, '', null);
    bCrop.id = 'shimCropButton'; bUndo.id = 'shimUndo'; bExport.id = 'shimExport';
    function run(query, label) {
      bCrop.disabled = bUndo.disabled = true;
      bCrop.textContent = label;
      fetch('/clean?' + query).then(function (r) {
        return r.text().then(function (t) {
          if (!r.ok) throw new Error(t);
          location.reload();
        });
      }).catch(function (e) {
        bCrop.disabled = bUndo.disabled = false;
        bCrop.textContent = T.crop;
        alert(T.crop_failed + ' ' + errText(e));
      });
    }
    bCrop.onclick = function () {
      var c = window.__cur, q = new URLSearchParams();
      ['xmin', 'xmax', 'ymin', 'ymax', 'zmin', 'zmax'].forEach(function (k) { q.set(k, c[k]); });
      run(q.toString(), T.cropping);
    };
    bUndo.onclick = function () { run('reset=1', T.restoring); };
    bExport.onclick = function () {
      bExport.disabled = true;
      bExport.textContent = T.exporting;
      fetch('/export').then(function (r) {
        return r.text().then(function (t) {
          if (!r.ok) throw new Error(t);
          bExport.textContent = '✅ ' + t.split(/[\/\\]/).pop();
          setTimeout(function () { bExport.textContent = T.export; }, 4000);
        });
      }).catch(function (e) {
        bExport.textContent = '⚠ ' + errText(e);
        setTimeout(function () { bExport.textContent = T.export; }, 5000);
      }).then(function () { bExport.disabled = false; });
    };
    bar.appendChild(bCrop); bar.appendChild(bUndo); bar.appendChild(bExport);
    bar.appendChild(button(T.show_box, '', showBox));
    panel.appendChild(bar);
    col.appendChild(panel);
    preview();
  }

  function corners(c) {
    var out = [];
    [c.xmin, c.xmax].forEach(function (x) {
      [c.ymin, c.ymax].forEach(function (y) {
        [c.zmin, c.zmax].forEach(function (z) { out.push(toWorld(x, y, z)); });
      });
    });
    return out;
  }
  function showBox() {
    touch();
    try {
      var cs = corners(window.__cur), m = { x: 0, y: 0, z: 0 };
      cs.forEach(function (p) { m.x += p.x / 8; m.y += p.y / 8; m.z += p.z / 8; });
      var half = 0;
      cs.forEach(function (p) { half = Math.max(half, Math.hypot(p.x - m.x, p.y - m.y, p.z - m.z)); });
      var d = Math.max(2.2 * half, 8);
      var pose = scene.events.invoke('camera.getPose');
      var cp = pose && pose.position ? pose.position : { x: m.x, y: m.y, z: m.z + 1 };
      var dir = [cp.x - m.x, cp.y - m.y, cp.z - m.z], l = Math.hypot(dir[0], dir[1], dir[2]) || 1;
      setPose(vec(m.x + d * dir[0] / l, m.y + d * dir[1] / l + 0.25 * d, m.z + d * dir[2] / l), vec(m.x, m.y, m.z), 0.4);
    } catch (e) { log('voir cadre : ' + errText(e)); }
  }

  function preview() {
    var grip = document.createElement('div');
    grip.id = 'shimGrip';
    grip.style.cssText = 'position:fixed;width:22px;height:22px;margin:-11px 0 0 -11px;border-radius:50%;z-index:99998;' +
      'background:rgba(26,255,217,.85);border:2px solid #033;cursor:move;display:none';
    document.body.appendChild(grip);
    var reported = false, failed = false, drag = null;
    try {
      var sc = app.scene, layer = sc.layers.getLayerByName('Gizmo') || sc.layers.getLayerByName('World') || sc.defaultDrawLayer;
      var Colour = sc.ambientLight.constructor, colour = new Colour(0.1, 1, 0.85, 1);
      app.on('update', function () {
        var c = window.__cur;
        if (!c) return;
        try {
          var m = splatEntity ? splatEntity.getWorldTransform() : null;
          var cam = scene.camera.mainCamera.getPosition();
          var w = toWorld((c.xmin + c.xmax) / 2, (c.ymin + c.ymax) / 2, (c.zmin + c.zmax) / 2);
          var eps = Math.max(0.01, 0.0015 * Math.hypot(cam.x - w.x, cam.y - w.y, cam.z - w.z));
          [0, eps, -eps].forEach(function (e) {
            sc.immediate.drawWireAlignedBox(vec(c.xmin - e, c.ymin - e, c.zmin - e), vec(c.xmax + e, c.ymax + e, c.zmax + e),
                                            colour, false, layer, m);
          });
          render();
          if (!reported) { reported = true; log('cadre : tracé couche ' + layer.name); }
          var s = scene.camera.worldToScreen(w, vec(0, 0, 0));
          var on = Date.now() - touched < 30000 && s.z < 1 && s.x > 0 && s.x < 1 && s.y > 0 && s.y < 1;
          grip.style.display = on || drag ? 'block' : 'none';
          if (on) {
            var rect = document.body.getBoundingClientRect();
            grip.style.left = (s.x * innerWidth) + 'px';
            grip.style.top = (s.y * innerHeight) + 'px';
          }
        } catch (e) {
          if (!failed) { failed = true; log('cadre ÉCHEC : ' + errText(e)); }
        }
      });
    } catch (e) { log('aperçu indisponible : ' + errText(e)); }
    grip.addEventListener('pointerdown', function (ev) {
      ev.preventDefault();
      ev.stopPropagation();
      try {
        var c = window.__cur, mc = scene.camera.mainCamera;
        var w = toWorld((c.xmin + c.xmax) / 2, (c.ymin + c.ymax) / 2, (c.zmin + c.zmax) / 2);
        var R = mc.right, U = mc.up;
        var s0 = scene.camera.worldToScreen(w, vec(0, 0, 0));
        var sr = scene.camera.worldToScreen(vec(w.x + R.x, w.y + R.y, w.z + R.z), vec(0, 0, 0));
        var su = scene.camera.worldToScreen(vec(w.x + U.x, w.y + U.y, w.z + U.z), vec(0, 0, 0));
        var ppuX = Math.hypot((sr.x - s0.x) * innerWidth, (sr.y - s0.y) * innerHeight);
        var ppuY = Math.hypot((su.x - s0.x) * innerWidth, (su.y - s0.y) * innerHeight);
        if (ppuX < 0.001 || ppuY < 0.001) return;
        drag = { x: ev.clientX, y: ev.clientY, ppuX: ppuX, ppuY: ppuY, R: vec(R.x, R.y, R.z), U: vec(U.x, U.y, U.z),
                 off: { x: off.x, y: off.y, z: off.z } };
        grip.setPointerCapture(ev.pointerId);
        touch();
      } catch (e) { log('poignée : ' + errText(e)); }
    });
    grip.addEventListener('pointermove', function (ev) {
      if (!drag) return;
      var a = (ev.clientX - drag.x) / drag.ppuX, b = -(ev.clientY - drag.y) / drag.ppuY;
      var dw = vec(drag.R.x * a + drag.U.x * b, drag.R.y * a + drag.U.y * b, drag.R.z * a + drag.U.z * b);
      var df = dw;
      if (splatEntity) {
        var inv = splatEntity.getWorldTransform().clone().invert();
        df = inv.transformVector(dw, vec(0, 0, 0));
      }
      window.__offRows.ox.set(drag.off.x + df.x);
      window.__offRows.oy.set(drag.off.y + df.y);
      window.__offRows.oz.set(drag.off.z + df.z);
      touch();
    });
    grip.addEventListener('pointerup', function () { drag = null; });
  }

  // Scan path controls.
  var wp = [];
  function parsePath(text) {
    var out = [];
    String(text).split('\n').forEach(function (l) {
      var w = l.trim().split(/\s+/);
      if (w.length < 3) return;
      var nums = w.map(Number);
      if (nums.some(function (n) { return !isFinite(n); }) || w.some(function (s) { return s === ''; })) return;
      out.push(nums);
    });
    return out;
  }
  function poseAt(i) {
    i = Math.max(0, Math.min(wp.length - 1, i));
    var p = wp[i], n = wp[Math.min(i + 1, wp.length - 1)];
    var dx = n[0] - p[0], dy = n[1] - p[1], l = Math.hypot(dx, dy);
    if (l > 0) { dx /= l; dy /= l; }
    return { position: toWorld(p[0], p[1], p[2]), target: toWorld(p[0] + 3 * dx, p[1] + 3 * dy, p[2]) };
  }
  function buildPath() {
    var col = ensureColumn();
    var box = document.createElement('div');
    box.id = 'shimPath';
    var s = document.createElement('input');
    s.type = 'range'; s.min = 0; s.max = wp.length - 1; s.value = 0; s.title = T.replay_path;
    s.style.width = '100%';
    s.oninput = function () { var p = poseAt(+s.value); setPose(p.position, p.target, 0.2); };
    box.appendChild(s);
    box.appendChild(button('👁 ' + T.land_start, '', function () {
      var xs = wp.map(function (p) { return p[0]; }), ys = wp.map(function (p) { return p[1]; });
      var diag = Math.hypot(Math.max.apply(null, xs) - Math.min.apply(null, xs), Math.max.apply(null, ys) - Math.min.apply(null, ys));
      var r = Math.max(0.001, 0.08 * diag);
      var p0 = wp[0], p1 = wp[1], dx = p1[0] - p0[0], dy = p1[1] - p0[1], l = Math.hypot(dx, dy) || 1;
      setPose(toWorld(p0[0] - r * dx / l, p0[1] - r * dy / l, p0[2] + 0.5 * r), toWorld(p0[0], p0[1], p0[2]), 0.6);
      window.__landed = true;
    }));
    box.appendChild(button('🎬 ' + T.path_to_keyframes, '', function () {
      var keep = scene.events.invoke('camera.getPose');
      var step = Math.max(1, Math.floor(wp.length / 60));
      scene.events.fire('timeline.frames', Math.ceil(wp.length / step) * 30 + 30);
      var k = 0;
      for (var i = 0; i < wp.length; i += step, k++) {
        var p = poseAt(i);
        scene.events.fire('camera.addPose', { name: 'trajet_' + k, frame: 30 * k, position: p.position, target: p.target });
      }
      if (keep) setPose(keep.position, keep.target, 0);
      toast('🎬 ' + k + ' keyframes posees - onglet Chronologie (en bas) : ▶ lecture, menu Rendu : export video', true);
    }));
    col.insertBefore(box, col.firstChild);
  }

  // Eye-height landing when no path view was asked for. The quantiles are the
  // file's coordinates: they go through the splat's own transform like every
  // other pose here, so that the camera stands on the floor of the splat as it
  // is shown (an upright one has its height along the world's y), not under it.
  function land() {
    if (window.__landed) return;
    try {
      var el = splats()[0];
      if (!el || !el.splatData || !el.entity) return;
      var X = el.splatData.getProp('x'), Y = el.splatData.getProp('y'), Z = el.splatData.getProp('z');
      if (!X || !Y || !Z || !X.length) return;
      var n = Math.max(1, Math.floor(X.length / 30000)), xs = [], ys = [], zs = [];
      for (var i = 0; i < X.length; i += n) { xs.push(X[i]); ys.push(Y[i]); zs.push(Z[i]); }
      var num = function (a, b) { return a - b; };
      xs.sort(num); ys.sort(num); zs.sort(num);
      var q = function (a, p) { return a[Math.max(0, Math.min(a.length - 1, Math.floor(p * a.length)))]; };
      var ground = q(zs, 0.06);
      var eye = ground + Math.max(0.35 * (q(zs, 0.5) - ground), 0.06 * (q(zs, 0.94) - ground));
      var m = el.entity.getWorldTransform();
      var at = function (x, y, z) { return m.transformPoint(vec(x, y, z), vec(0, 0, 0)); };
      setPose(at(q(xs, 0.25), q(ys, 0.25), eye), at(q(xs, 0.5), q(ys, 0.5), eye), 0.6);
    } catch (_) {}
  }

  function boot() {
    log('shim démarré · UPRIGHT=' + window.__UPRIGHT + ' · app=' + !!scene.app + ' · drawWireAlignedBox=' +
        !!(scene.app && scene.app.scene && scene.app.scene.immediate && scene.app.scene.immediate.drawWireAlignedBox));
    addEventListener('error', function (e) {
      log('ERREUR ' + e.message + ' @ ' + (e.filename || '?') + ':' + (e.lineno || '?'));
    });
    app = scene.app;
    try {
      var p = app.root.getPosition();
      Vec3 = p.constructor;
    } catch (_) {
      try { Vec3 = scene.events.invoke('camera.getPose').position.constructor; } catch (_) { Vec3 = null; }
    }
    try { QuatClass = app.root.getLocalRotation().constructor; } catch (_) {}
    placementLoop();
    getBounds().then(function (b) { if (b && typeof b === 'object') buildCrop(b); })
      .catch(function (e) { log('bornes : ' + errText(e)); });
    fetch('/walkpath').then(function (r) { return r.ok ? r.text() : ''; }).then(function (t) {
      wp = parsePath(t);
      if (wp.length >= 2) buildPath();
    }).catch(function () {});
    setTimeout(land, 1600);
  }

  var poll = setInterval(function () {
    if (window.scene && window.scene.events && document.body) {
      clearInterval(poll);
      scene = window.scene;
      try { boot(); } catch (e) { log('ERREUR ' + errText(e)); }
    }
  }, 600);
})();
