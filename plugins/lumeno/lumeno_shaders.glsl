Shaders of the point renderer (OpenGL 4.5 core). Entries start at their
"@@ name" line. The CPU reference (cloud_shading.h, cpu_backend.cpp and,
for the colour passes, color_params.cpp) computes the same; keep them in
step. The two colour kernels are each compiled after colorCommon.

@@ cloudVertex
#version 450 core
layout(location = 0) in vec4 position;  // x, y, z, time
layout(location = 1) in vec4 rgbScore;  // stored sRGB colour, score

layout(std140, binding = 1) uniform RenderParams {
  mat4 mvp;
  vec4 options;  // height base z, height range, height colours on, point size
  vec4 cut;      // mode, upper, lower, on-the-spot size numerator
  vec4 up;
  vec4 tone;     // black, white, gamma, saturation (0: off)
} params;

layout(std140, binding = 2) uniform InteriorParams {
  vec4 e1;
  vec4 e2;
  vec4 grid;  // a0, b0, cell, on
  uvec4 dims;
} interior;

// One byte a cell: 1 inside, 0 outside.
layout(binding = 3) uniform usamplerBuffer interiorMask;

out vec3 vRgb;
flat out float vVisible;

vec3 previewRGB(vec3 c)
{
  float l = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
  if (l <= 0.00001) return c;
  float target = pow(l, 0.72);
  float peak = max(c.r, max(c.g, c.b));
  float gain = min(target / l, 1.0 / max(peak, 0.00001));
  return c * gain;
}

vec3 toneRGB(vec3 c, vec4 t)
{
  float y = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
  if (y <= 1.0 / 255.0) return c;
  float v = clamp((y - t.x) / max(t.y - t.x, 0.001), 0.0, 1.0);
  v = pow(v, t.z);
  v = v + 0.5 * (v * v * (3.0 - 2.0 * v) - v);
  vec3 o = c * (v / y);
  o = v + (o - v) * t.w;
  float m = max(o.r, max(o.g, o.b));
  if (m > 1.0) o = v + (o - v) * clamp((1.0 - v) / max(m - v, 0.001), 0.0, 1.0);
  return clamp(o, 0.0, 1.0);
}

void main()
{
  vec4 clip = params.mvp * vec4(position.xyz, 1.0);
  float size = params.options.w;
  if (params.cut.w > 0.0) size = clamp(params.cut.w / max(clip.w, 0.05), 1.0, params.options.w);
  float pz = params.cut.x > 1.5 ? dot(position.xyz, params.up.xyz) : position.z;
  float visible = params.cut.w > 0.0 ? 2.0 : 1.0;
  if (params.cut.x > 0.5 && (pz > params.cut.y || pz < params.cut.z)) visible = 0.0;
  if (interior.grid.w > 0.5) {
    int gx = int(floor((dot(position.xyz, interior.e1.xyz) - interior.grid.x) / interior.grid.z));
    int gy = int(floor((dot(position.xyz, interior.e2.xyz) - interior.grid.y) / interior.grid.z));
    if (gx >= 0 && gx < int(interior.dims.x) && gy >= 0 && gy < int(interior.dims.y) &&
        texelFetch(interiorMask, gy * int(interior.dims.x) + gx).r == 0u)
      visible = 0.0;
  }
  vec3 rgb;
  if (rgbScore.w <= 0.0)
    rgb = vec3(0.52, 0.55, 0.58);
  else if (params.tone.w > 0.0)
    rgb = toneRGB(rgbScore.rgb, params.tone);
  else
    rgb = previewRGB(rgbScore.rgb);
  if (params.options.z > 0.5) {
    float h = clamp((position.z - params.options.x) / max(params.options.y, 0.1), 0.0, 1.0);
    rgb = clamp(vec3(1.5 - abs(4.0 * h - 3.0), 1.5 - abs(4.0 * h - 2.0), 1.5 - abs(4.0 * h - 1.0)), 0.0, 1.0);
  }
  vRgb = rgb;
  vVisible = visible;
  // Rows are read back bottom first: y is flipped so that row 0 is the top.
  gl_Position = visible > 0.5 ? vec4(clip.x, -clip.y, clip.z, clip.w) : vec4(2.0, 2.0, 2.0, 1.0);
  gl_PointSize = size;
}

@@ cloudFragment
#version 450 core
in vec3 vRgb;
flat in float vVisible;
layout(location = 0) out vec4 colour;

void main()
{
  if (vVisible < 0.5) discard;
  // Round dots; on-the-spot points keep the whole square so that they join.
  if (vVisible < 1.5 && length(gl_PointCoord - vec2(0.5)) > 0.5) discard;
  colour = vec4(vRgb, 1.0);
}

@@ colorCommon
#version 450 core
layout(local_size_x = 256) in;

struct Point {
  vec4 position;  // x, y, z, time (negative: none)
  vec4 rgbScore;  // colour in 0..1, score (0 none, 10 given with the point)
};

layout(std430, binding = 0) buffer Points { Point points[]; };
// Bit patterns of the nearest distance seen through each cell.
layout(std430, binding = 1) buffer Depth { uint depth[]; };

layout(std140, binding = 2) uniform ColorParams {
  vec4 row0;
  vec4 row1;
  vec4 row2;
  vec4 row3;
  vec4 intrinsics;  // photo: fx, fy, cx, cy; X4: white-balance gains
  vec4 k;           // photo: k1..k4; X4: learned mask, occlusion abs, rel, circle radius
  vec4 dimensions;  // calibration width, height, picture width, height
  uvec4 config;     // chunk point count, grid width, grid height, rotation code
  vec4 limits;      // photo: maxTheta; X4: averaging, 1, half width, lens field in degrees
  vec4 timing;      // picture instant
} params;

struct Projected {
  vec2 pixel;
  float depth;
  float score;
  bool valid;
};

bool finite(float x) { return !isnan(x) && !isinf(x); }

Projected projectPoint(vec4 position)
{
  Projected none = Projected(vec2(0.0), 0.0, 0.0, false);
  vec4 q = vec4(position.xyz, 1.0);
  float w = dot(params.row3, q);
  if (!finite(w) || abs(w) < 1e-8) return none;
  vec3 c = vec3(dot(params.row0, q), dot(params.row1, q), dot(params.row2, q)) / w;
  if (!finite(c.x) || !finite(c.y) || !finite(c.z)) return none;
  if (params.limits.y > 0.5) {
    float d = length(c);
    vec3 v = vec3(-c.x / d, -c.y / d, c.z / d);
    bool learned = params.k.x > 0.5;
    bool rear = learned ? v.z < 0.0 : v.z < -0.05;
    if (!rear && (learned ? v.z < 0.0 : v.z < 0.05)) return none;
    if (rear && !learned) return none;
    float az = abs(v.z);
    float h = length(v.xy);
    if (h == 0.0) h = 1.0;
    float r = acos(clamp(az, 0.0, 1.0)) / 3.14159265 / (params.limits.w / 360.0);
    if (params.k.w > 0.0 ? r > params.k.w : r > 0.85) return none;
    float S = params.limits.z;
    float a = (r * v.x / h * 0.5 + 0.5) * S;
    float u = rear ? 2.0 * S - a : a;
    float vv = (r * v.y / h * 0.5 + 0.5) * S;
    if (!finite(u) || !finite(vv) || u < 0.0 || vv < 0.0) return none;
    if (rear ? u >= 2.0 * S : u >= S) return none;
    if (vv >= params.dimensions.w) return none;
    return Projected(vec2(u - 0.5, vv - 0.5), d, max(0.0001, az * az / (1.0 + 0.15 * d)), true);
  }
  if (c.z <= 0.001) return none;
  float rho = length(c.xy);
  float theta = atan(rho, c.z);
  if (params.limits.x > 0.0 && theta > params.limits.x) return none;
  float t2 = theta * theta;
  vec4 kk = params.k;
  float td = theta * (1.0 + t2 * (kk.x + t2 * (kk.y + t2 * (kk.z + t2 * kk.w))));
  vec2 m = rho > 1e-7 ? c.xy * td / rho : vec2(0.0);
  float u = params.intrinsics.x * m.x + params.intrinsics.z;
  float v = params.intrinsics.y * m.y + params.intrinsics.w;
  if (!finite(u) || !finite(v) || u < 0.0 || v < 0.0 || u > params.dimensions.x - 1.0 || v > params.dimensions.y - 1.0)
    return none;
  vec2 pixel;
  if (params.config.w == 1u) {
    float sx = (u + 0.5) * params.dimensions.w / params.dimensions.x - 0.5;
    float sy = (v + 0.5) * params.dimensions.z / params.dimensions.y - 0.5;
    pixel = vec2(params.dimensions.z - 1.0 - sy, sx);
  } else {
    pixel = vec2((u + 0.5) * params.dimensions.z / params.dimensions.x - 0.5,
                 (v + 0.5) * params.dimensions.w / params.dimensions.y - 0.5);
  }
  if (pixel.x < -0.5 || pixel.y < -0.5 || pixel.x > params.dimensions.z - 0.5 || pixel.y > params.dimensions.w - 0.5)
    return none;
  float depth = length(c);
  float along = c.z / depth;
  return Projected(pixel, depth, max(0.0001, along * along / (1.0 + 0.15 * depth)), true);
}

uint depthIndex(Projected q)
{
  vec2 grid = vec2(params.config.yz);
  vec2 g = clamp((q.pixel + 0.5) * grid / params.dimensions.zw, vec2(0.0), grid - 1.0);
  return uint(g.y) * params.config.y + uint(g.x);
}

@@ cameraDepth
void main()
{
  uint i = gl_GlobalInvocationID.x;
  if (i >= params.config.x) return;
  Projected q = projectPoint(points[i].position);
  if (!q.valid) return;
  atomicMin(depth[depthIndex(q)], floatBitsToUint(q.depth));
}

@@ assignRGB
layout(std430, binding = 3) buffer Colored { uint coloredCount; };
layout(binding = 0) uniform sampler2D camera;
// One byte a texel, 255: never colour from here; a 1 × 1 mask is no mask.
layout(binding = 1) uniform sampler2D rejectMask;

// The four texels the bilinear colour sample mixes.
bool maskedCameraFootprint(vec2 pixel)
{
  ivec2 size = textureSize(rejectMask, 0);
  if (size.x == 1 && size.y == 1) return false;
  ivec2 b = ivec2(floor(pixel));
  for (int dy = 0; dy < 2; ++dy)
    for (int dx = 0; dx < 2; ++dx)
      if (texelFetch(rejectMask, clamp(b + ivec2(dx, dy), ivec2(0), size - 1), 0).r > 0.0) return true;
  return false;
}

void main()
{
  uint i = gl_GlobalInvocationID.x;
  if (i >= params.config.x) return;
  Point point = points[i];
  Projected q = projectPoint(point.position);
  if (!q.valid) return;
  float dt = point.position.w >= 0.0 ? abs(params.timing.x - point.position.w) : 0.75;
  float sc = q.score / (dt + q.depth * 0.01 + 0.1112);
  bool x4 = params.limits.y > 0.5;
  bool average = x4 && params.limits.x > 0.5;
  if (!average && sc <= point.rgbScore.w) return;
  float nearest = uintBitsToFloat(depth[depthIndex(q)]);
  float tolerance = x4 ? params.k.y + params.k.z * nearest : 0.04 + 0.01 * nearest;
  if (q.depth > nearest + tolerance) return;
  if (maskedCameraFootprint(q.pixel)) return;
  vec3 rgb = texture(camera, (q.pixel + 0.5) / params.dimensions.zw).rgb;
  float r = rgb.r * 255.0, g = rgb.g * 255.0, b = rgb.b * 255.0;
  float lum = (rgb.r + rgb.g + rgb.b) * 255.0 / 3.0;
  float spread = (max(rgb.r, max(rgb.g, rgb.b)) - min(rgb.r, min(rgb.g, rgb.b))) * 255.0;
  if (lum > 225.0 && spread < 22.0) return;         // blown-out white sky
  if (b > r + 40.0 && b > 130.0 && lum > 80.0) return;  // blue sky
  if (lum < 15.0) return;                           // black
  if (x4) rgb = clamp(rgb * params.intrinsics.xyz, 0.0, 1.0);
  if (point.rgbScore.w == 0.0) atomicAdd(coloredCount, 1u);
  if (average) {
    if (point.rgbScore.w > 1.0) return;
    float acc = point.rgbScore.w * 4.0;
    float s = max(q.score * q.score, 0.0001);
    vec3 mixed = clamp((point.rgbScore.rgb * acc + rgb * s) / (acc + s), 0.0, 1.0);
    if (!finite(mixed.r) || !finite(mixed.g) || !finite(mixed.b)) return;
    points[i].rgbScore = vec4(mixed, clamp((acc + s) / 4.0, 0.0001, 1.0));
    return;
  }
  points[i].rgbScore = vec4(rgb, sc);
}
