Display shaders of the point renderer (OpenGL 4.5 core). Entries start at
their "@@ name" line. The CPU reference (cloud_shading.h, cpu_backend.cpp)
computes the same; keep them in step.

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
