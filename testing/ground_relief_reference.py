# The ground relief raster (app/home/ground_relief.cpp) re-implemented with numpy and
# scipy.ndimage, step by step, as the independent check of the C++ one
# (app/home/ground_relief_test.cpp) and its benchmark's peer.
# Arguments: positions (little-endian float32 x, y, z), "1" to classify,
# the output file (seven float64: w, h, gsd, minX, maxY, filled, range, then
# the RGBA rows), and optionally "time" to print the seconds of the
# computation (after loading) on standard output.
# NaN cells go through the minimum and maximum filters as infinities that
# they pass over; the 32-bit grids of the C++ raster are kept as float32.
import sys, math, time, numpy as np
from scipy import ndimage as ndi
pos = np.fromfile(sys.argv[1], dtype='<f4').reshape(-1, 3)
start = time.perf_counter()
classify = sys.argv[2] == '1'
out = open(sys.argv[3], 'wb')
maxPx = 4000
def rnd(v): return int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)
def done(header, rgba=b''):
    if len(sys.argv) > 4 and sys.argv[4] == 'time': print(time.perf_counter() - start)
    out.write(np.array(header, '<f8').tobytes()); out.write(rgba); out.close(); sys.exit(0)
if len(pos) <= 99: done([0] * 7)
x = pos[:, 0].astype(np.float64); y = pos[:, 1].astype(np.float64); z = pos[:, 2]
minX, maxX, minY, maxY = x.min(), x.max(), y.min(), y.max()
W, H = maxX - minX, maxY - minY
side = lambda e, c: math.ceil(e / c) + 1
gsd = max(max(W, H) / maxPx, 0.05)
if side(W, gsd) > maxPx or side(H, gsd) > maxPx: gsd = max(W, H) / maxPx
nx, ny = side(W, gsd), side(H, gsd)
c = max(2 * gsd, 0.1)
cx, cy = side(W, c), side(H, c)
cells = cx * cy
cell = (np.clip(np.floor((maxY - y) / c), 0, cy - 1).astype(np.int64) * cx
        + np.clip(np.floor((x - minX) / c), 0, cx - 1).astype(np.int64))
counts = np.bincount(cell, minlength=cells)
order = np.lexsort((z, cell))
sc, sz = cell[order], z[order]
first = np.nonzero(np.r_[True, sc[1:] != sc[:-1]])[0]
low1 = np.full(cells, np.inf, np.float32); low1[sc[first]] = sz[first]
low2 = np.full(cells, np.inf, np.float32)
two = first[counts[sc[first]] >= 2]
low2[sc[two]] = sz[two + 1]
filledCounts = np.sort(counts[counts > 0])
if len(filledCounts) <= 49: done([0] * 7)
minCount = max(rnd(0.35 * filledCounts[len(filledCounts) // 2]), 4) if classify else 1
ok = (counts >= minCount) & (counts > 0)
seed = np.where(counts >= 2, low2, low1).astype(np.float32); seed[~ok] = np.nan
if ok.sum() <= 49: done([0] * 7)
def morph(a, r, erode):
    g = a.reshape(cy, cx).astype(np.float64)
    g = np.where(np.isnan(g), np.inf if erode else -np.inf, g)
    f = ndi.minimum_filter1d if erode else ndi.maximum_filter1d
    g = f(f(g, 2 * r + 1, axis=1, mode='nearest'), 2 * r + 1, axis=0, mode='nearest')
    g[np.isinf(g)] = np.nan
    return g.ravel().astype(np.float32)
ground = ok.copy()
if classify:
    r = max(rnd(0.5 / c), 1); rmax = max(rnd(8 / c), r + 1)
    opened = seed.copy()
    while r <= rmax:
        opened = morph(morph(opened, r, True), r, False)
        r *= 2
        t = min(r * c * 0.2 + 0.15, 2.0)
        with np.errstate(invalid='ignore'):
            ground &= ~(~np.isnan(opened) & (seed.astype(np.float64) - opened.astype(np.float64) > t))
g = int(ground.sum())
if g <= 49: done([0] * 7)
filled = g / cells
height = np.where(ground, seed, np.nan).astype(np.float32).reshape(cy, cx)
k3 = np.ones((3, 3))
for _ in range(max(rnd(1.5 / c), 1)):
    known = ~np.isnan(height)
    cnt = ndi.convolve(known.astype(np.float64), k3, mode='constant', cval=0)
    total = ndi.convolve(np.where(known, height, 0).astype(np.float64), k3, mode='constant', cval=0)
    fill = ~known & (cnt >= 3)
    if not fill.any(): break
    height = height.copy(); height[fill] = (total[fill] / cnt[fill]).astype(np.float32)
Hc = height.astype(np.float64)
fx = np.arange(nx) * gsd / c; fy = np.arange(ny) * gsd / c
col = np.clip(np.floor(fx), 0, cx - 1).astype(int); right = np.minimum(col + 1, cx - 1); tx = (fx - col)[None, :]
row = np.clip(np.floor(fy), 0, cy - 1).astype(int); down = np.minimum(row + 1, cy - 1); ty = (fy - row)[:, None]
a = Hc[row[:, None], col[None, :]]; b = Hc[row[:, None], right[None, :]]
d = Hc[down[:, None], col[None, :]]; e = Hc[down[:, None], right[None, :]]
valid = ~(np.isnan(a) | np.isnan(b) | np.isnan(d) | np.isnan(e))
with np.errstate(invalid='ignore'):
    bil = (a * (1 - tx) + b * tx) * (1 - ty) + (d * (1 - tx) + e * tx) * ty
firstKnown = np.where(~np.isnan(a), a, np.where(~np.isnan(b), b, np.where(~np.isnan(d), d, np.where(~np.isnan(e), e, 0))))
surface = np.where(valid, bil, firstKnown).astype(np.float32)
def box(v, r):
    v = ndi.uniform_filter1d(v.astype(np.float64), 2 * r + 1, axis=1, mode='nearest').astype(np.float32)
    return ndi.uniform_filter1d(v.astype(np.float64), 2 * r + 1, axis=0, mode='nearest').astype(np.float32)
rt = max(rnd(3.0 / gsd), 1)
local = (surface - box(box(surface, rt), rt)).astype(np.float32)
L = local.astype(np.float64)
left = np.concatenate([L[:, :1], L[:, :-1]], axis=1); rightN = np.concatenate([L[:, 1:], L[:, -1:]], axis=1)
up = np.concatenate([L[:1], L[:-1]], axis=0); downN = np.concatenate([L[1:], L[-1:]], axis=0)
kx = np.full(nx, 2.0); kx[0] = kx[-1] = 1
ky = np.full(ny, 2.0); ky[0] = ky[-1] = 1
dzdx = (rightN - left) / (kx[None, :] * gsd); dzdy = (up - downN) / (ky[:, None] * gsd)
slope = np.arctan(np.sqrt(dzdx * dzdx + dzdy * dzdy)); aspect = np.arctan2(dzdy, -dzdx)
deg = math.pi / 180
acc = np.zeros_like(slope)
for az in (315, 45, 135, 225):
    acc = acc + np.maximum(0.0, np.sin(slope) * math.cos(45 * deg) * np.cos((360 - az + 90) * deg - aspect)
                           + np.cos(slope) * math.sin(45 * deg))
shade = (acc / 4).astype(np.float32)
rc = max(rnd(4 / gsd), 2)
mean = box(shade, rc); meanSq = box((shade * shade).astype(np.float32), rc)
var = meanSq.astype(np.float64) - mean.astype(np.float64) ** 2
sd = np.maximum(np.where(var > 1e-12, np.sqrt(np.maximum(var, 0)), 0.0), 0.02)
norm = ((shade - mean).astype(np.float64) / (4 * sd) + 0.5).astype(np.float32)
v = np.sort(norm[valid])
if len(v) <= 49: done([0] * 7)
q = lambda s, share: float(s[min(len(s) - 1, int(math.floor(share * len(s))))])
lo, hi = q(v, 0.02), q(v, 0.98)
span = hi - lo
if abs(span) < 1e-9: span = 1
grey = np.floor(np.clip((norm.astype(np.float64) - lo) / span, 0, 1) * 255 + 0.5).astype(np.uint8)
rgba = np.zeros((ny, nx, 4), np.uint8)
rgba[valid, 0] = rgba[valid, 1] = rgba[valid, 2] = grey[valid]; rgba[valid, 3] = 255
lv = np.sort(local[valid])
done([nx, ny, gsd, minX, maxY, filled, q(lv, 0.98) - q(lv, 0.02)], rgba.tobytes())
