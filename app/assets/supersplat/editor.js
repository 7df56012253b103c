// A small splat editor on the PlayCanvas engine, in place of a SuperSplat
// build: it loads the splat named by the `load` query, shows the name given
// by `filename`, and offers what the viewer's shim drives (the global
// `scene` with its events, camera and entity, fly mode, a timeline with
// camera keyframes) and a PLY export through the save-file picker.
import * as pc from './playcanvas.mjs';

const params = new URLSearchParams(location.search);
const loadUrl = params.get('load') || '/splat.ply';
const filename = params.get('filename') || loadUrl.split('/').pop();
const $ = (id) => document.getElementById(id);
$('nom').textContent = filename;
document.title = filename + ' — Éditeur de splat';

// Events: fire() calls listeners, invoke() asks the one answering function.
class Events {
  constructor() { this.listeners = new Map(); this.functions = new Map(); }
  on(name, fn) {
    if (!this.listeners.has(name)) this.listeners.set(name, []);
    this.listeners.get(name).push(fn);
  }
  fire(name, ...args) { for (const fn of this.listeners.get(name) || []) fn(...args); }
  function(name, fn) { this.functions.set(name, fn); }
  invoke(name, ...args) {
    const fn = this.functions.get(name);
    return fn ? fn(...args) : undefined;
  }
}

const canvas = $('vue');
const app = new pc.Application(canvas, {
  mouse: new pc.Mouse(canvas),
  keyboard: new pc.Keyboard(window),
  graphicsDeviceOptions: { antialias: false, preserveDrawingBuffer: true },
});
app.setCanvasFillMode(pc.FILLMODE_FILL_WINDOW);
app.setCanvasResolution(pc.RESOLUTION_AUTO);
addEventListener('resize', () => app.resizeCanvas());
app.scene.ambientLight = new pc.Color(0.4, 0.4, 0.4);
app.start();

const events = new Events();
const scene = { app, events, camera: null, forceRender: false, timeline: { frames: 180, keys: [] } };
window.scene = scene;

// Camera: a pose (position, target) moved over a duration; orbit or fly.
const camEntity = new pc.Entity('camera');
camEntity.addComponent('camera', { clearColor: new pc.Color(0.125, 0.14, 0.19), fov: 60, nearClip: 0.01, farClip: 10000 });
app.root.addChild(camEntity);
const pose = { position: new pc.Vec3(0, 2, 6), target: new pc.Vec3(0, 0, 0) };
let anim = null, controlMode = 'orbit', flySpeed = 1;
function applyPose() {
  camEntity.setPosition(pose.position);
  camEntity.lookAt(pose.target);
}
applyPose();
function setPose(p, duration) {
  const to = { position: new pc.Vec3(p.position.x, p.position.y, p.position.z),
               target: new pc.Vec3(p.target.x, p.target.y, p.target.z) };
  if (!(duration > 0)) {
    anim = null;
    pose.position.copy(to.position);
    pose.target.copy(to.target);
    applyPose();
    return;
  }
  anim = { from: { position: pose.position.clone(), target: pose.target.clone() }, to, t: 0, duration };
}
const camera = {
  mainCamera: camEntity,
  // Screen coordinates from 0 to 1 and a depth below 1 in front of the camera.
  worldToScreen(point, out) {
    const cam = camEntity.camera;
    const vp = new pc.Mat4().mul2(cam.projectionMatrix, cam.viewMatrix);
    const v = new pc.Vec4(point.x, point.y, point.z, 1);
    vp.transformVec4(v, v);
    const o = out || new pc.Vec3();
    if (v.w <= 0) return o.set(0.5, 0.5, 2);
    return o.set((v.x / v.w + 1) / 2, (1 - v.y / v.w) / 2, (v.z / v.w + 1) / 2);
  },
};
scene.camera = camera;
events.function('camera.getPose', () => ({ position: pose.position.clone(), target: pose.target.clone() }));
events.on('camera.setPose', (p, duration) => setPose(p, duration));
events.on('camera.setControlMode', (m) => { controlMode = m; majOutils(); });
events.on('camera.setFlySpeed', (s) => { flySpeed = s; });

// Timeline: frame count and camera keyframes.
const tImage = $('tImage');
function majChrono() {
  tImage.max = scene.timeline.frames;
  $('tInfo').textContent = scene.timeline.frames + ' images · ' + scene.timeline.keys.length + ' clés';
  $('tCles').innerHTML = scene.timeline.keys
    .map((k) => '<i style="left:' + (100 * k.frame / Math.max(1, scene.timeline.frames)) + '%"></i>').join('');
}
events.on('timeline.frames', (n) => { scene.timeline.frames = n; majChrono(); });
events.on('camera.addPose', (k) => {
  scene.timeline.keys = scene.timeline.keys.filter((o) => o.frame !== k.frame);
  scene.timeline.keys.push({ name: k.name, frame: k.frame, position: k.position.clone ? k.position.clone() : k.position,
                             target: k.target.clone ? k.target.clone() : k.target });
  scene.timeline.keys.sort((a, b) => a.frame - b.frame);
  majChrono();
});
function poseAtFrame(f) {
  const keys = scene.timeline.keys;
  if (!keys.length) return null;
  let i = 0;
  while (i + 1 < keys.length && keys[i + 1].frame <= f) i++;
  const a = keys[i], b = keys[Math.min(i + 1, keys.length - 1)];
  const t = b.frame > a.frame ? Math.min(1, Math.max(0, (f - a.frame) / (b.frame - a.frame))) : 0;
  const lerp = (p, q) => new pc.Vec3().lerp(new pc.Vec3(p.x, p.y, p.z), new pc.Vec3(q.x, q.y, q.z), t);
  return { position: lerp(a.position, b.position), target: lerp(a.target, b.target) };
}
let playing = false, frame = 0;
tImage.oninput = () => { frame = +tImage.value; const p = poseAtFrame(frame); if (p) setPose(p, 0); };
$('bLecture').onclick = () => { playing = !playing; $('bLecture').textContent = playing ? '⏸' : '▶'; };
majChrono();

// The splat.
let splat = null;
const asset = new pc.Asset(filename, 'gsplat', { url: loadUrl, filename: 'splat.ply' });
app.assets.add(asset);
asset.ready(() => {
  const entity = new pc.Entity('splat');
  entity.addComponent('gsplat', { asset });
  app.root.addChild(entity);
  const data = asset.resource.gsplatData || asset.resource.splatData;
  splat = {
    entity,
    splatData: data,
    move(position, rotation, scale) {
      if (position) entity.setLocalPosition(position);
      if (rotation) entity.setLocalRotation(rotation);
      if (scale) entity.setLocalScale(scale);
      scene.forceRender = true;
    },
  };
  $('etat').textContent = data.numSplats + ' splats';
});
asset.on('error', (e) => { $('etat').textContent = 'échec : ' + e; });
app.assets.load(asset);
events.function('scene.allSplats', () => (splat ? [splat] : []));

// Mouse and keys: orbit about the target, or fly.
let drag = null;
canvas.addEventListener('pointerdown', (e) => { drag = [e.clientX, e.clientY]; });
addEventListener('pointerup', () => { drag = null; });
addEventListener('pointermove', (e) => {
  if (!drag) return;
  const dx = e.clientX - drag[0], dy = e.clientY - drag[1];
  drag = [e.clientX, e.clientY];
  anim = null;
  const off = new pc.Vec3().sub2(pose.position, pose.target);
  const r = off.length() || 1;
  let yaw = Math.atan2(off.x, off.z) - dx * 0.005;
  let pitch = Math.asin(Math.max(-1, Math.min(1, off.y / r))) + dy * 0.005;
  pitch = Math.max(-1.5, Math.min(1.5, pitch));
  const dir = new pc.Vec3(Math.sin(yaw) * Math.cos(pitch), Math.sin(pitch), Math.cos(yaw) * Math.cos(pitch));
  if (controlMode === 'fly') pose.target.copy(pose.position).sub(dir.mulScalar(r));
  else pose.position.copy(pose.target).add(dir.mulScalar(r));
  applyPose();
});
canvas.addEventListener('wheel', (e) => {
  e.preventDefault();
  const off = new pc.Vec3().sub2(pose.position, pose.target).mulScalar(e.deltaY < 0 ? 0.9 : 1.1);
  pose.position.copy(pose.target).add(off);
  applyPose();
}, { passive: false });
const held = new Set();
addEventListener('keydown', (e) => held.add(e.code));
addEventListener('keyup', (e) => held.delete(e.code));
addEventListener('blur', () => held.clear());

app.on('update', (dt) => {
  if (anim) {
    anim.t += dt;
    const t = Math.min(1, anim.t / anim.duration);
    pose.position.lerp(anim.from.position, anim.to.position, t);
    pose.target.lerp(anim.from.target, anim.to.target, t);
    applyPose();
    if (t >= 1) anim = null;
  }
  if (controlMode === 'fly' && held.size) {
    const f = camEntity.forward, r = camEntity.right, m = new pc.Vec3();
    if (held.has('KeyW')) m.add(f);
    if (held.has('KeyS')) m.sub(f);
    if (held.has('KeyD')) m.add(r);
    if (held.has('KeyA')) m.sub(r);
    if (m.lengthSq() > 0) {
      m.normalize().mulScalar(flySpeed * dt * (held.has('ShiftLeft') ? 4 : 1));
      pose.position.add(m);
      pose.target.add(m);
      applyPose();
    }
  }
  if (playing) {
    frame = (frame + 30 * dt) % Math.max(1, scene.timeline.frames);
    tImage.value = frame;
    const p = poseAtFrame(frame);
    if (p) setPose(p, 0);
  }
  scene.forceRender = false;
});

function majOutils() {
  $('bOrbite').classList.toggle('on', controlMode !== 'fly');
  $('bVol').classList.toggle('on', controlMode === 'fly');
}
$('bOrbite').onclick = () => events.fire('camera.setControlMode', 'orbit');
$('bVol').onclick = () => events.fire('camera.setControlMode', 'fly');
majOutils();

// PLY export of the splat as loaded, through the save-file picker.
function plyBytes(data) {
  const props = data.getElement('vertex').properties.filter((p) => p.storage);
  const n = data.numSplats;
  const head = 'ply\nformat binary_little_endian 1.0\nelement vertex ' + n + '\n' +
    props.map((p) => 'property float ' + p.name + '\n').join('') + 'end_header\n';
  const h = new TextEncoder().encode(head);
  const body = new DataView(new ArrayBuffer(n * props.length * 4));
  for (let i = 0, o = 0; i < n; i++)
    for (const p of props) { body.setFloat32(o, p.storage[i], true); o += 4; }
  return { head: h, body: new Uint8Array(body.buffer) };
}
$('bExport').onclick = async () => {
  if (!splat) return;
  try {
    const name = filename.replace(/\.ply$/i, '') + '-edit.ply';
    const handle = await window.showSaveFilePicker({ suggestedName: name });
    const w = await handle.createWritable();
    const { head, body } = plyBytes(splat.splatData);
    await w.write({ type: 'write', position: head.length, data: body });
    await w.write({ type: 'write', position: 0, data: head });
    await w.close();
    $('etat').textContent = 'exporté : ' + handle.name;
  } catch (e) {
    $('etat').textContent = 'export : ' + (e && e.message ? e.message : e);
  }
};
