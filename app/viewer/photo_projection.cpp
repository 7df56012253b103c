/*
 * Works out where a photo's pixels fall on a point cloud. The calibration table gives each fisheye
 * camera a fixed step from LiDAR to camera, the trajectory gives the LiDAR's pose over time, and
 * cameraFromWorld joins the first to the inverse of the second; the upright turn and the photo
 * handed to the renderer both start from that matrix. Interpolating a pose needs the list sorted
 * by time, as parsing leaves it. When a cloud is moved, its poses go through the same matrix and
 * can be written back as a trajectory.
 */
#include "app/viewer/photo_projection.h"

#include "engine/core/common/numfmt.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace quarlis::app {

namespace {

std::vector<double> numbers(const QJsonValue& v, const char* what)
{
  if (!v.isArray())
    throw std::runtime_error(std::string("calib.json: ") + what + " n'est pas une liste");
  std::vector<double> out;
  for (const QJsonValue& e : v.toArray()) {
    if (!e.isDouble())
      throw std::runtime_error(std::string("calib.json: ") + what + " non numérique");
    out.push_back(e.toDouble());
  }
  return out;
}

int integer(const QJsonValue& v, const char* what)
{
  if (!v.isDouble())
    throw std::runtime_error(std::string("calib.json: ") + what + " non numérique");
  return int(std::trunc(v.toDouble()));
}

}  // namespace

std::map<QString, PhotoCalib> PhotoCalib::fromJson(const QByteArray& text)
{
  std::map<QString, PhotoCalib> out;
  const QJsonDocument doc = QJsonDocument::fromJson(text);
  if (!doc.isObject() || !doc.object().value(QStringLiteral("camera_info")).isObject())
    return out;
  const QJsonObject info = doc.object().value(QStringLiteral("camera_info")).toObject();
  const QJsonValue outPut = doc.object().value(QStringLiteral("out_put"));
  for (const QString& name : info.keys()) {
    const QJsonValue camera = info.value(name);
    if (!camera.isObject())
      continue;
    // The scanner names its Kannala-Brandt cameras "fisheyeKB"; the
    // calibration tools write the model's own name.
    const QString model = camera.toObject().value(QStringLiteral("camera_model")).toString();
    // This test comes before any parsing that can throw, so a malformed entry for another camera
    // model is skipped instead of failing the whole table.
    if (model != QLatin1String("fisheyeKB") && model != QLatin1String("kannala_brandt"))
      continue;
    if (!outPut.isObject() || !outPut.toObject().value(name).isObject())
      continue;
    const QJsonValue matrix = outPut.toObject().value(name).toObject().value(QStringLiteral("transform_matrix"));
    if (!matrix.isArray() || matrix.toArray().size() < 3)
      continue;
    const QJsonObject c = camera.toObject();
    const std::vector<double> K = numbers(c.value(QStringLiteral("K")), "K");
    if (K.size() < 6)
      throw std::runtime_error("calib.json: K trop court");
    std::vector<double> coeff =
        c.contains(QStringLiteral("coeff")) ? numbers(c.value(QStringLiteral("coeff")), "coeff") : std::vector<double>{};
    coeff.resize(std::max<size_t>(coeff.size(), 4), 0.0);
    int w = integer(c.value(QStringLiteral("image_width")), "image_width");
    int h = integer(c.value(QStringLiteral("image_height")), "image_height");
    // A square size is the scanner's placeholder for its 3000 x 4000 sensor.
    if (w == h) {
      w = 3000;
      h = 4000;
    }
    // Portrait only. The square case must be settled first, since 2000 x 2000 would pass here with
    // its placeholder size.
    if (w > h)
      continue;
    PhotoCalib p;
    p.fx = K[0];
    p.cx = K[2];
    p.fy = K[4];
    p.cy = K[5];
    p.k1 = coeff[0];
    p.k2 = coeff[1];
    p.k3 = coeff[2];
    p.k4 = coeff[3];
    p.imageWidth = w;
    p.imageHeight = h;
    for (int i = 0; i < 3; ++i) {
      const std::vector<double> row = numbers(matrix.toArray().at(i), "transform_matrix");
      if (row.size() < 4)
        throw std::runtime_error("calib.json: transform_matrix trop court");
      for (int k = 0; k < 4; ++k) p.camFromLidar[size_t(4 * i + k)] = row[size_t(k)];
    }
    p.camFromLidar[15] = 1;
    out[name] = p;
  }
  return out;
}

std::array<double, 9> LidarPose::rotation() const
{
  // A zero quaternion falls back to 0, 0, 0, 1, the identity, so the result is a rotation for it
  // too and nothing is divided by zero.
  const double n = std::sqrt(qx * qx + qy * qy + qz * qz + qw * qw);
  const double a = n > 0 ? qx / n : 0, b = n > 0 ? qy / n : 0, c = n > 0 ? qz / n : 0, d = n > 0 ? qw / n : 1;
  return {1 - 2 * (b * b + c * c), 2 * (a * b - c * d),     2 * (a * c + b * d),
          2 * (a * b + c * d),     1 - 2 * (a * a + c * c), 2 * (b * c - a * d),
          2 * (a * c - b * d),     2 * (b * c + a * d),     1 - 2 * (a * a + b * b)};
}

std::vector<LidarPose> LidarPose::parse(const QString& text)
{
  static const QRegularExpression lineBreak(QStringLiteral("\r?\n")), blanks(QStringLiteral("\\s+"));
  std::vector<LidarPose> out;
  for (const QString& raw : text.split(lineBreak)) {
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith('#'))
      continue;
    const QStringList fields = line.split(blanks, Qt::SkipEmptyParts);
    if (fields.size() < 8)
      continue;
    std::vector<double> v;
    for (const QString& f : fields) {
      const auto n = talvex::parseDouble(f.toStdString());
      if (!n || !std::isfinite(*n))
        break;
      v.push_back(*n);
    }
    // The loop stops at the first field that is not a finite number, leaving v shorter than
    // fields. Even a bad ninth field therefore drops the line, although only eight are used.
    if (v.size() != size_t(fields.size()))
      continue;
    out.push_back({v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]});
  }
  // Stable, so poses sharing a time stay in file order; at() relies on the ascending times for its
  // search.
  std::stable_sort(out.begin(), out.end(), [](const LidarPose& a, const LidarPose& b) { return a.t < b.t; });
  return out;
}

std::optional<LidarPose> LidarPose::at(const std::vector<LidarPose>& poses, double t)
{
  if (poses.empty())
    return std::nullopt;
  if (t <= poses.front().t)
    return poses.front();
  if (t >= poses.back().t)
    return poses.back();
  // Here front.t < t < back.t, so there are at least two poses. The loop keeps poses[lo].t <= t <
  // poses[hi].t until the two are neighbours: with times 1, 2, 3 and t = 2, mid is 1 and becomes
  // lo, which gives f = 0 and that pose's own values.
  size_t lo = 0, hi = poses.size() - 1;
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (t < poses[mid].t)
      hi = mid;
    else
      lo = mid;
  }
  const LidarPose &a = poses[lo], &b = poses[hi];
  const double span = b.t - a.t;
  const double f = span > 0 ? std::clamp((t - a.t) / span, 0.0, 1.0) : 0.0;
  // q and -q are one rotation: blend towards the nearer of the two.
  const double s = a.qx * b.qx + a.qy * b.qy + a.qz * b.qz + a.qw * b.qw >= 0 ? 1.0 : -1.0;
  const auto mix = [f](double u, double v) { return u + (v - u) * f; };
  // The blended quaternion is in general not of unit length; rotation() normalises it when it is
  // used.
  return LidarPose{t,
                   mix(a.x, b.x),
                   mix(a.y, b.y),
                   mix(a.z, b.z),
                   mix(a.qx, s * b.qx),
                   mix(a.qy, s * b.qy),
                   mix(a.qz, s * b.qz),
                   mix(a.qw, s * b.qw)};
}

void moveLidarPoses(std::vector<LidarPose>& poses, const std::array<double, 12>& m)
{
  // The move's rotation: its 3 x 3 part made orthonormal column by column
  // (a fit's scale and rounding taken out).
  double c[3][3];
  // c[k] is column k. The third column of m is left unread: the cross product below supplies it,
  // which makes the result a right-handed rotation.
  for (int r = 0; r < 3; ++r)
    c[0][r] = m[4 * r], c[1][r] = m[4 * r + 1];
  auto norm = [](double* v) {
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int i = 0; i < 3 && n > 0; ++i)
      v[i] /= n;
  };
  norm(c[0]);
  const double d = c[0][0] * c[1][0] + c[0][1] * c[1][1] + c[0][2] * c[1][2];
  for (int i = 0; i < 3; ++i)
    c[1][i] -= d * c[0][i];
  norm(c[1]);
  c[2][0] = c[0][1] * c[1][2] - c[0][2] * c[1][1];
  c[2][1] = c[0][2] * c[1][0] - c[0][0] * c[1][2];
  c[2][2] = c[0][0] * c[1][1] - c[0][1] * c[1][0];
  for (LidarPose& p : poses) {
    const double x = p.x, y = p.y, z = p.z;
    p.x = m[0] * x + m[1] * y + m[2] * z + m[3];
    p.y = m[4] * x + m[5] * y + m[6] * z + m[7];
    p.z = m[8] * x + m[9] * y + m[10] * z + m[11];
    const std::array<double, 9> R = p.rotation();
    double T[3][3];  // the move's rotation after the pose's
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k)
        T[r][k] = c[0][r] * R[k] + c[1][r] * R[3 + k] + c[2][r] * R[6 + k];
    // Back to a quaternion, from its largest term.
    const double tr = T[0][0] + T[1][1] + T[2][2];
    // For a rotation the trace is 4w² - 1, so a positive one means |w| > 0.5 and s = 4|w|. The
    // other branches divide by four times the largest of x, y, z in the same way: a half turn
    // about x has the diagonal 1, -1, -1, so s = 4 and qx = 1.
    if (tr > 0) {
      const double s = 2 * std::sqrt(1 + tr);
      p = {p.t, p.x, p.y, p.z, (T[2][1] - T[1][2]) / s, (T[0][2] - T[2][0]) / s, (T[1][0] - T[0][1]) / s, s / 4};
    } else if (T[0][0] > T[1][1] && T[0][0] > T[2][2]) {
      const double s = 2 * std::sqrt(1 + T[0][0] - T[1][1] - T[2][2]);
      p = {p.t, p.x, p.y, p.z, s / 4, (T[0][1] + T[1][0]) / s, (T[0][2] + T[2][0]) / s, (T[2][1] - T[1][2]) / s};
    } else if (T[1][1] > T[2][2]) {
      const double s = 2 * std::sqrt(1 + T[1][1] - T[0][0] - T[2][2]);
      p = {p.t, p.x, p.y, p.z, (T[0][1] + T[1][0]) / s, s / 4, (T[1][2] + T[2][1]) / s, (T[0][2] - T[2][0]) / s};
    } else {
      const double s = 2 * std::sqrt(1 + T[2][2] - T[0][0] - T[1][1]);
      p = {p.t, p.x, p.y, p.z, (T[0][2] + T[2][0]) / s, (T[1][2] + T[2][1]) / s, s / 4, (T[1][0] - T[0][1]) / s};
    }
  }
}

std::optional<QString> writeMovedTrajectory(const QString& tum, const std::array<double, 12>& m, const QString& folder)
{
  QFile in(tum);
  if (!in.open(QIODevice::ReadOnly))
    return std::nullopt;
  std::vector<LidarPose> poses = LidarPose::parse(QString::fromUtf8(in.readAll()));
  if (poses.empty())
    return std::nullopt;
  moveLidarPoses(poses, m);
  std::string text;
  // What parse() dropped is not written back: comments, rejected lines and fields past the eighth
  // are gone, and the lines come out in time order.
  for (const LidarPose& p : poses) {
    for (const double v : {p.t, p.x, p.y, p.z, p.qx, p.qy, p.qz})
      text += talvex::formatShortest(v) + ' ';
    text += talvex::formatShortest(p.qw) + '\n';
  }
  const QString out = folder + '/' + QFileInfo(tum).fileName();
  // QSaveFile writes to a temporary file and puts it in place at commit(), so a failed write
  // leaves an existing file as it was.
  QSaveFile file(out);
  if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) != qint64(text.size()) ||
      !file.commit())
    return std::nullopt;
  return out;
}

std::array<double, 16> cameraFromWorld(const PhotoCalib& calib, const LidarPose& pose)
{
  const std::array<double, 9> R = pose.rotation();
  const auto& E = calib.camFromLidar;
  const double p[3] = {pose.x, pose.y, pose.z};
  std::array<double, 16> out{};
  for (int i = 0; i < 3; ++i) {
    double mp = 0;
    for (int j = 0; j < 3; ++j) {
      // (E R^T)[i][j] = sum_k E[i][k] R[j][k]
      double m = 0;
      for (int k = 0; k < 3; ++k) m += E[size_t(4 * i + k)] * R[size_t(3 * j + k)];
      out[size_t(4 * i + j)] = m;
      mp += m * p[j];
    }
    // The offset is e - (E R^T) p. With E's turn and R both the identity, e = (0.1, 0.2, 0.3) and
    // p = (2, 0, 0), the world point (2, 0, 0) lands at (0.1, 0.2, 0.3).
    out[size_t(4 * i + 3)] = E[size_t(4 * i + 3)] - mp;
  }
  out[15] = 1;
  return out;
}

int quartsRedressement(const PhotoCalib& calib, const LidarPose& pose, int current)
{
  const std::array<double, 16> C = cameraFromWorld(calib, pose);
  // The third column of C is the world's z axis seen in the camera; u and v are its parts along
  // the image. Their length is the sine of the angle between that axis and the optical axis, so
  // the limit of 0.35 is about 20 degrees.
  const double u = C[2], v = C[6];
  // Looking nearly straight up or down, the image has no up to follow.
  if (std::hypot(u, v) < 0.35)
    return current;
  const double a = std::atan2(u, -v) * 180 / std::numbers::pi;
  // Degrees left between the world's up and the top after q clockwise quarter turns. For a = 60, q
  // = 3 gives 330, wrapped to -30, hence 30.
  const auto err = [a](int q) {
    double w = std::fmod(q * 90 + a, 360.0);
    if (w > 180)
      w -= 360;
    if (w <= -180)
      w += 360;
    return std::abs(w);
  };
  // Neighbouring quarter turns meet at 45 degrees; the 10 degrees beyond keep a photo near that
  // border from flipping back and forth.
  if (err(current) < 55)
    return current;
  int best = 0;
  for (int q = 1; q < 4; ++q)
    if (err(q) < err(best))
      best = q;
  return best;
}

std::shared_ptr<GpuPhoto> makeGpuPhoto(QImage image, const PhotoCalib& calib, const LidarPose& pose)
{
  auto photo = std::make_shared<GpuPhoto>();
  photo->image = std::move(image);
  // The matrix is worked out here from this pose; changing the pose afterwards does not move the
  // photo.
  photo->camFromWorld = cameraFromWorld(calib, pose);
  photo->fx = calib.fx;
  photo->fy = calib.fy;
  photo->cx = calib.cx;
  photo->cy = calib.cy;
  photo->k = {calib.k1, calib.k2, calib.k3, calib.k4};
  photo->width = calib.imageWidth;
  photo->height = calib.imageHeight;
  photo->depthFactor = 1.45;
  photo->fragFactors = {1.12, 0.25, 1.0};
  return photo;
}

}  // namespace quarlis::app
