// Share links against the fake service: the RVPV preview against NumPy,
// the multipart body read back by Python's email parser, revocation and
// sending by e-mail.
#include "app/cloud/cloud_share.h"

#include "app/cloud/cloud_splat.h"
#include "app/common/digest.h"
#include "app/core/prefs.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quarlis::app {
namespace {

using quarlis::testing::awaitFuture;
using quarlis::testing::FakeCloud;

FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }

// The assertion leaves only this helper, so the calling test carries on after a failed open.
void writeBytes(const QString& path, const void* data, qint64 size)
{
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(static_cast<const char*>(data), size);
}

// An unreadable file gives an empty array, which then shows up as a size mismatch in the
// comparison.
QByteArray readBytes(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The same block made by NumPy from the raw positions and colours.
QByteArray numpyRvpv(const QTemporaryDir& dir, const std::vector<float>& xyz, const std::vector<std::uint8_t>& rgb)
{
  // The floats go out in the host's byte order and the script reads them as little-endian, so the
  // two agree on a little-endian host.
  writeBytes(dir.filePath("xyz.f32"), xyz.data(), qint64(xyz.size() * 4));
  writeBytes(dir.filePath("rgb.u8"), rgb.data(), qint64(rgb.size()));
  // The script repeats each choice that can change a byte: the stride rounded up, the box taken
  // after striding and without NaN, and the centre subtracted in float64 before narrowing. A
  // change to one of these in buildRvpv needs the same change here.
  const auto run = quarlis::testing::runPython(R"(
import math, sys
import numpy as np
xyz = np.fromfile(sys.argv[1], dtype='<f4').reshape(-1, 3)
rgb = np.fromfile(sys.argv[2], dtype=np.uint8).reshape(-1, 3)
count = len(xyz)
stride = 1 if count <= 2000000 else math.ceil(count / 2000000)
xyz, rgb = xyz[::stride], rgb[::stride]
lo = np.nanmin(xyz.astype(np.float64), axis=0)
hi = np.nanmax(xyz.astype(np.float64), axis=0)
centre = (lo + hi) / 2
out = b'RVPV' + np.array([1, len(xyz)], dtype='<u4').tobytes()
out += (xyz.astype(np.float64) - centre).astype('<f4').tobytes() + rgb.tobytes()
open(sys.argv[3], 'wb').write(out)
)",
                                               {dir.filePath("xyz.f32").toStdString(), dir.filePath("rgb.u8").toStdString(),
                                                dir.filePath("numpy.rvpv").toStdString()},
                                               "python3-numpy");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return readBytes(dir.filePath("numpy.rvpv"));
}

// Checks blocks worked out by hand, without Python. The null pointers are allowed because a count
// of 0 returns before either array is read.
TEST(RvpvTest, SmallCasesAreExact)
{
  EXPECT_TRUE(CloudShare::buildRvpv(nullptr, nullptr, 0).isEmpty());
  const float one[] = {1, 2, 3};
  const std::uint8_t oneColour[] = {10, 20, 30};
  // The length is given because the literal contains zero bytes and would otherwise end at the
  // first one.
  QByteArray expected("RVPV\x01\x00\x00\x00\x01\x00\x00\x00", 12);
  // A single point is its own centre, so its three floats are zero; 0a 14 1e are the colours 10,
  // 20 and 30.
  expected += QByteArray(12, '\0') + QByteArray("\x0a\x14\x1e", 3);
  EXPECT_EQ(CloudShare::buildRvpv(one, oneColour, 1), expected);

  const float two[] = {0, 0, 0, 2, 4, 6};
  const std::uint8_t twoColours[] = {1, 2, 3, 4, 5, 6};
  // The box runs from (0, 0, 0) to (2, 4, 6), so the centre is (1, 2, 3) and the points become
  // (-1, -2, -3) and (1, 2, 3).
  const QByteArray block = CloudShare::buildRvpv(two, twoColours, 2);
  // The test must stop here on a wrong size, since the loop below reads six floats straight from
  // the block.
  ASSERT_EQ(block.size(), 12 + 15 * 2);
  const float* stored = reinterpret_cast<const float*>(block.constData() + 12);
  const float want[] = {-1, -2, -3, 1, 2, 3};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(stored[i], want[i]);
}

// The counts lie below the limit, on it, one past it and well past it, which covers strides 1, 2
// and 3. One point over the limit doubles the stride and so nearly halves what is kept.
TEST(RvpvTest, MatchesNumpy)
{
  QTemporaryDir dir;
  struct Case {
    const char* name;
    qint64 count;
    qint64 kept;
  } cases[] = {{"with a NaN", 1000, 1000}, {"2,000,000", 2'000'000, 2'000'000}, {"2,000,001", 2'000'001, 1'000'001},
               {"5,000,000", 5'000'000, 1'666'667}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> xyz(size_t(c.count) * 3);
    std::vector<std::uint8_t> rgb(size_t(c.count) * 3);
    // The seed is fixed and set anew for each case, so a mismatch can be reproduced.
    QRandomGenerator random(7);
    for (size_t i = 0; i < xyz.size(); ++i) {
      // i % 3 is the axis: y moves by 100,000 and z by 200,000. Floats near 200,000 are 1/64
      // apart, so a centre rounded too early would show in the bytes.
      xyz[i] = float(random.bounded(2000.0) - 700.0 + double(i % 3) * 1e5);  // a georeferenced offset on y and z
      rgb[i] = std::uint8_t(random.bounded(256));
    }
    // Index 4 is the y of the second point. Strides 2 and 3 skip that point, so the NaN reaches
    // the block only in the first two cases.
    xyz[4] = std::numeric_limits<float>::quiet_NaN();
    const QByteArray ours = CloudShare::buildRvpv(xyz.data(), rgb.data(), c.count);
    EXPECT_EQ(ours.size(), 12 + 15 * c.kept);
    const QByteArray theirs = numpyRvpv(dir, xyz, rgb);
    EXPECT_EQ(ours.size(), theirs.size());
    // Compared as a plain condition so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(ours == theirs);
  }
}

// The tests share one fake service and one set of preferences, so SetUp undoes what an earlier run
// may have left: scripted answers, refused connections, the request log, a closed session and the
// stored project. Tests that loop over cases call it again for each case.
class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fake().clearScripts();
    fake().refuseConnections(false);
    fake().log.clear();
    awaitFuture(DidazEvidi::setToken(fake().account.token));
    Prefs::remove(CloudShare::_key(cloud));
  }
  // Without CR and LF: Python's email parser normalises line ends even in
  // binary parts (the exact bytes are checked in the raw body instead).
  QByteArray preview(int bytes)
  {
    QByteArray p(bytes, Qt::Uninitialized);
    for (int i = 0; i < bytes; ++i) {
      char c;
      // Draws again until the byte is neither CR nor LF, so the preview keeps the requested size.
      do
        c = char(QRandomGenerator::global()->bounded(256));
      while (c == '\r' || c == '\n');
      p[i] = c;
    }
    return p;
  }
  // The path is only hashed into a preference key, so no file has to exist there. Its accent and
  // spaces exercise the UTF-8 step.
  QString cloud = QStringLiteral("/data/Projets/Église/Point clouds/LIDAR_nef_slam.ply");
  QTemporaryDir dir;
};

// The body as Python's email parser reads it: one line per part.
std::string parseMultipart(const QTemporaryDir& dir, const FakeCloud::Request& r)
{
  writeBytes(dir.filePath("body.eml"), nullptr, 0);
  QFile f(dir.filePath("body.eml"));
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  // The parser expects a whole message, so the request's content type, which names the boundary,
  // is put before the body as a mail header.
  f.write("MIME-Version: 1.0\r\nContent-Type: " + r.header("content-type").value(0) + "\r\n\r\n" + r.body);
  f.close();
  // Parser defects fail the script. The file part is printed as size and hash, so the expected
  // output stays a short text.
  const auto run = quarlis::testing::runPython(R"(
import hashlib, sys
from email import policy
from email.parser import BytesParser
msg = BytesParser(policy=policy.HTTP).parse(open(sys.argv[1], 'rb'))
assert msg.is_multipart() and not msg.defects, msg.defects
for part in msg.iter_parts():
    name = part.get_param('name', header='content-disposition')
    data = part.get_payload(decode=True)
    if part.get_filename():
        print(name, part.get_filename(), part.get_content_type(), len(data), hashlib.sha256(data).hexdigest())
    else:
        print(name, '=', data.decode('utf-8'))
)",
                                               {dir.filePath("body.eml").toStdString()}, "python3");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

// Uploads twice for the same cloud path: the first run has no stored project, the second must send
// the one the first stored.
TEST_F(ShareTest, UploadSendsTheFormAndKeepsTheProject)
{
  const QByteArray bytes = preview(1'000'000);
  std::vector<double> progress;
  const ShareUpload first = awaitFuture(
      CloudShare::upload(bytes, QStringLiteral("Nef é+~'"), [&](double f) { progress.push_back(f); }, std::nullopt, cloud));
  ASSERT_TRUE(first.link) << first.error.toStdString();
  EXPECT_EQ(first.link->url, fake().root().toString() + "/p/41");
  EXPECT_EQ(first.link->projectId, 41);
  EXPECT_EQ(first.link->days, 8);
  EXPECT_EQ(first.link->expiresAt, "2025-06-30");
  EXPECT_EQ(CloudShare::previousProject(cloud), 41);
  // 1,000,000 bytes make three full slices of 262,144 and a rest of 213,568, hence four calls, the
  // last at exactly 1.0.
  EXPECT_EQ(progress, (std::vector<double>{262144 / 1e6, 524288 / 1e6, 786432 / 1e6, 1.0}));

  ASSERT_EQ(fake().requests("share").size(), 1u);
  const FakeCloud::Request r = fake().requests("share").front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(*r.token(), fake().account.token.toUtf8());
  EXPECT_EQ(r.header("content-length").value(0).toLongLong(), r.body.size());
  const QByteArray type = r.header("content-type").value(0);
  EXPECT_TRUE(QRegularExpression("^multipart/form-data; boundary=----quarlis[0-9]{16}$").match(QString::fromLatin1(type)).hasMatch())
      << type.toStdString();
  EXPECT_TRUE(r.body.endsWith("--\r\n"));
  const QByteArray boundary = type.mid(type.indexOf("=") + 1);
  // 28 is the length of the search text, 24 for the type and 4 for the two line ends, so `at` is
  // the first byte of the preview.
  const qsizetype at = r.body.indexOf("application/octet-stream\r\n\r\n") + 28;
  // Checks the raw bytes after the part's header, including the closing boundary, which the mail
  // parser would not compare exactly.
  EXPECT_TRUE(r.body.mid(at) == bytes + "\r\n--" + boundary + "--\r\n");
  const std::string sha = sha256Hex(bytes).toStdString();
  EXPECT_EQ(parseMultipart(dir, r), "name = Nef é+~'\nsha256 = " + sha + "\nproject = 0\npreview preview.bin application/octet-stream 1000000 " + sha + "\n");

  // Shared again: the stored project goes with it, and a password.
  const ShareUpload again = awaitFuture(CloudShare::upload(bytes.left(100), "Nef", {}, QStringLiteral("mot de \"passe\""), cloud));
  ASSERT_TRUE(again.link);
  const std::string sha100 = sha256Hex(bytes.left(100)).toStdString();
  // Project 41 comes from the preference written by the first upload. The quotes in the password
  // must come through unchanged.
  EXPECT_EQ(parseMultipart(dir, fake().requests("share").back()),
            "name = Nef\nsha256 = " + sha100 + "\nproject = 41\npass = mot de \"passe\"\npreview preview.bin application/octet-stream 100 " + sha100 + "\n");
}

TEST_F(ShareTest, UploadFailures)
{
  // `request` tells failures caught before anything reaches the service from those read out of its
  // answer.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int previewBytes;
    QString error;
    bool request;
  };
  const std::vector<Case> cases = {
      {"no session", [] { awaitFuture(DidazEvidi::logout()); }, 100, "compte_requis", false},
      {"preview under 16 bytes", [] {}, 15, "apercu_manquant", false},
      {"empty cloud", [] {}, 0, "apercu_manquant", false},
      {"service unreachable", [] { fake().refuseConnections(true); }, 100, "reseau", false},
      {"ok false without error", [] { fake().script("share", FakeCloud::json({{"ok", false}})); }, 100, "HTTP 200", true},
      {"error word", [] { fake().script("share", FakeCloud::json({{"ok", false}, {"error", "apercu_taille"}}, 413)); }, 100,
       "apercu_taille", true},
      {"error page", [] { fake().script("share", FakeCloud::raw(502, "<html>bad gateway</html>")); }, 100, "HTTP 502", true},
      {"ok, status 500", [] { fake().script("share", FakeCloud::json({{"ok", true}, {"project", 9}}, 500)); }, 100,
       "HTTP 500", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs SetUp once per test, so it is called by hand here; otherwise a logout or
    // refused connection would carry over into the next case.
    SetUp();
    c.arrange();
    const ShareUpload r = awaitFuture(CloudShare::upload(preview(c.previewBytes), "n", {}, std::nullopt, cloud));
    EXPECT_FALSE(r.link);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(fake().requests("share").size(), c.request ? 1u : 0u);
    EXPECT_EQ(CloudShare::previousProject(cloud), 0);  // nothing stored
  }
  // The fake service outlives this test and is left accepting connections.
  fake().refuseConnections(false);
}

// Goes through the states in order: nothing stored, a refused revocation that keeps the id, then
// one that succeeds and removes it.
TEST_F(ShareTest, RevokeSwitchesTheStoredShareOff)
{
  EXPECT_FALSE(awaitFuture(CloudShare::revoke(cloud)));  // never shared: nothing sent
  EXPECT_TRUE(fake().log.empty());
  ASSERT_TRUE(awaitFuture(CloudShare::upload(preview(64), "n", {}, std::nullopt, cloud)).link);

  // The scripted 500 answers one call only; the second revoke gets the service's normal answer.
  fake().script("share_off", FakeCloud::raw(500, "no"));
  EXPECT_FALSE(awaitFuture(CloudShare::revoke(cloud)));
  EXPECT_EQ(CloudShare::previousProject(cloud), 41);  // kept

  EXPECT_TRUE(awaitFuture(CloudShare::revoke(cloud)));
  const FakeCloud::Request off = fake().requests("share_off").back();
  // The id travels in the query as well as in the form body.
  EXPECT_EQ(off.rawQuery, "action=share_off&project=41");
  EXPECT_EQ(off.body, "project=41");
  EXPECT_EQ(off.header("content-type").value(0), "application/x-www-form-urlencoded");
  EXPECT_EQ(CloudShare::previousProject(cloud), 0);
  EXPECT_FALSE(Prefs::contains(CloudShare::_key(cloud)));
  EXPECT_TRUE(CloudShare::_key(cloud).startsWith("share_pid_"));
  EXPECT_EQ(CloudShare::_key(cloud).size(), 10 + 16);
}

TEST_F(ShareTest, SendByMail)
{
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<QString> result;
    bool request;
  };
  const std::vector<Case> cases = {
      {"sent", [] {}, std::nullopt, true},
      {"refused address", [] { fake().script("share_mail", FakeCloud::json({{"ok", false}, {"error", "email_invalide"}}, 400)); },
       QStringLiteral("email_invalide"), true},
      {"error page", [] { fake().script("share_mail", FakeCloud::raw(503, "busy")); }, QStringLiteral("HTTP 503"), true},
      {"unreachable", [] { fake().refuseConnections(true); }, QStringLiteral("reseau"), false},
      {"no session", [] { awaitFuture(DidazEvidi::logout()); }, QStringLiteral("compte_requis"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    // The spaces around the address must be gone from the body, while the note keeps its + and
    // accent in encoded form.
    EXPECT_EQ(awaitFuture(CloudShare::sendByMail(41, "  zoé@example.org ", "Voici le nuage + l'église")), c.result);
    const auto sent = fake().requests("share_mail");
    // Stops the test on a wrong count, because front() below needs at least one request.
    ASSERT_EQ(sent.size(), c.request ? 1u : 0u);
    if (c.request) {
      // Spaces are sent as %20 and é as its two UTF-8 bytes, while the apostrophe stays plain.
      // lang=fr follows the language set in Loc, so the test depends on it.
      EXPECT_EQ(sent.front().body, "project=41&to=zo%C3%A9%40example.org&note=Voici%20le%20nuage%20%2B%20l'%C3%A9glise&lang=fr");
    }
  }
  fake().refuseConnections(false);
}

}  // namespace
}  // namespace quarlis::app
