// Publishing a tour against the fake service over loopback HTTPS, reached
// through QUARLIS_API: the archive as Python's zipfile reads it, the
// request's head and exact body, progress per piece, the service's answers,
// and the temporary folder left empty whatever happens.
#include "app/tours/visite360.h"

#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace quarlis::app {
namespace {

using quarlis::testing::awaitFuture;
using quarlis::testing::FakeCloud;

// One server is shared by the tests, so its scripts, log and refusal flag outlive a test: whoever
// changes them has to put them back or rely on the next SetUp().
FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }

// A file with its folders.
void write(const QString& path, const QByteArray& bytes)
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  quarlis::testing::writeFile(path.toStdString(), bytes.toStdString());
}

// The result of `f`, or its failure's text.
struct Outcome {
  // An empty string is a success and nullopt a failure; the answer {"ok": true} without an address
  // needs the two told apart.
  std::optional<QString> value;
  QString error;
};
Outcome outcome(QFuture<QString> f)
{
  try {
    return {awaitFuture(f, 120000), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, QString::fromUtf8(e.what())};
  }
}

// "name compression size" per entry, as Python's zipfile lists the archive.
std::string zipEntries(const QString& archive)
{
  // testzip() reads each entry and compares its checksum. infolist() keeps the archive's order, so
  // the callers' expected text also checks the order in which the names were given to zip.
  const auto run = quarlis::testing::runPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for i in z.infolist():
        print(i.filename, 'stored' if i.compress_type == zipfile.ZIP_STORED else i.compress_type, i.file_size)
)",
                                               {archive.toStdString()}, "python3");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

class PublishTest : public ::testing::Test {
 protected:
  // This also runs by hand between the cases of AnswersAndFailures, so it has to undo what a case
  // leaves behind: a logged-out account, refused connections, a scripted answer, a filled log.
  void SetUp() override
  {
    // Before the client's first call, which fixes the address for the run.
    qputenv("QUARLIS_API", fake().scriptUrl().toUtf8());
    fake().clearScripts();
    fake().refuseConnections(false);
    fake().log.clear();
    awaitFuture(DidazEvidi::setToken(fake().account.token));
    QDir().mkpath(temp());
    // Qt takes its temporary folder from TMPDIR, so the archives land in a folder of the test's
    // own and tempEmpty() can tell whether one was left.
    qputenv("TMPDIR", QFile::encodeName(temp()));
    tour = tmp.path() + QStringLiteral("/Église nord/Visite virtuelle");
  }
  void TearDown() override { qunsetenv("TMPDIR"); }

  QString temp() const { return tmp.path() + QStringLiteral("/temp"); }
  bool tempEmpty() const { return QDir(temp()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }

  QTemporaryDir tmp;
  QString tour;
  const QByteArray path = qgetenv("PATH");
};

TEST_F(PublishTest, ArchiveHoldsTheTourOwnWebFilesStored)
{
  write(tour + "/Index.HTML", "<!DOCTYPE html><title>t</title>");
  write(tour + "/eq00001.jpg", QByteArray(5000, 'j'));
  write(tour + "/eq00001.depth", QByteArray(300, 'd'));
  write(tour + "/nodes.json", R"({"nodes":[]})");
  write(tour + "/-r.css", "body{}");  // read as a name, never as an option
  write(tour + "/notes.txt", "not for the web");
  write(tour + "/LICENSE", "no extension");
  write(tour + "/maquette/index.html", "in a sub-folder");
  write(tour + "/raccords/eq00001.jpg", "in a sub-folder");
  write(tmp.path() + "/secret.json", "outside the tour");
  // secret.json has a web extension, so the link's target outside the tour is the one thing that
  // keeps it out. The link inside is kept, and zip stores the 12 bytes it points at.
  ASSERT_TRUE(QFile::link(tmp.path() + "/secret.json", tour + "/secret.json"));
  ASSERT_TRUE(QFile::link(tour + "/nodes.json", tour + "/nodes-link.json"));  // inside: kept

  const Outcome zipped = outcome(Visite360::_zip(tour));
  ASSERT_TRUE(zipped.value) << zipped.error.toStdString();
  EXPECT_EQ(QFileInfo(*zipped.value).fileName(), "visite.zip");
  EXPECT_TRUE(QFileInfo(*zipped.value).absolutePath().startsWith(temp() + "/visite360_"));
  // The names are sorted by character code: "-" before "I" before lower case, and
  // "nodes-link.json" before "nodes.json" because "-" precedes ".". Index.HTML gets in because its
  // extension is lower-cased before the comparison.
  EXPECT_EQ(zipEntries(*zipped.value),
            "-r.css stored 6\nIndex.HTML stored 31\neq00001.depth stored 300\neq00001.jpg stored 5000\nnodes-link.json stored "
            "12\nnodes.json stored 12\n");
  // The caller removes it.
  QDir(QFileInfo(*zipped.value).absolutePath()).removeRecursively();
}

TEST_F(PublishTest, NothingToZipLeavesNothingBehind)
{
  struct Case {
    const char* name;
    std::function<void(const QString&)> arrange;
    QString error;
  } cases[] = {
      {"files in sub-folders only", [](const QString& t) { write(t + "/maquette/index.html", "x"); }, "visite_vide"},
      {"no folder", [](const QString&) {}, "visite_vide"},
      // A disk filling up cannot be had on demand: a zip that fails as it would.
      {"zip fails",
       [this](const QString& t) {
         write(t + "/index.html", "x");
         const QString bin = tmp.path() + "/bin";
         write(bin + "/zip", "#!/bin/sh\necho 'zip I/O error: No space left on device' >&2\nexit 15\n");
         QFile::setPermissions(bin + "/zip", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
         // Put in front of the saved PATH, the script is found before the real zip.
         qputenv("PATH", QFile::encodeName(bin) + ':' + path);
       },
       "zip: zip I/O error: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(tour).removeRecursively();
    c.arrange(tour);
    const Outcome o = outcome(Visite360::_zip(tour));
    // Put back in each round, before the checks, so that the script does not outlive its case.
    qputenv("PATH", path);
    EXPECT_FALSE(o.value);
    EXPECT_EQ(o.error, c.error);
    // In the last case zip fails after its folder was made. _zip calls release() on success alone,
    // so the folder must go with the failure.
    EXPECT_TRUE(tempEmpty());
  }
}

// An archive of exactly `bytes` bytes: one stored file, sized once the
// archive's own overhead is known.
void tourOfArchiveSize(const QString& tour, qint64 bytes)
{
  write(tour + "/eq00001.jpg", QByteArray(100000, 'p'));
  const Outcome first = outcome(Visite360::_zip(tour));
  ASSERT_TRUE(first.value) << first.error.toStdString();
  // With storing, the archive is the files' bytes plus a part that depends on the names and the
  // other files, here index.html's 15 bytes as well. That part stays the same for a new length of
  // eq00001.jpg under the same name, so bytes - overhead pixels give exactly the size asked for.
  const qint64 overhead = QFileInfo(*first.value).size() - 100000;
  QDir(QFileInfo(*first.value).absolutePath()).removeRecursively();
  QByteArray pixels(bytes - overhead, Qt::Uninitialized);
  // The pattern repeats every 251 bytes, which does not divide a piece of 262144, so pieces sent
  // twice or in the wrong order would change the content and fail the checksum in zipEntries().
  for (qsizetype i = 0; i < pixels.size(); ++i)
    pixels[i] = char((i * 7919) % 251);
  write(tour + "/eq00001.jpg", pixels);
}

TEST_F(PublishTest, RequestBodyAndProgress)
{
  write(tour + "/index.html", "<!DOCTYPE html>");
  tourOfArchiveSize(tour, 600000);
  fake().script("tour_publish", FakeCloud::json({{"ok", true}, {"url", "https://tours.example/v/Eglise-nord"}}));

  std::vector<double> progress;
  const Outcome published =
      outcome(Visite360::publier(tour, QStringLiteral("Église nord"), [&](double f) { progress.push_back(f); }));
  ASSERT_TRUE(published.value) << published.error.toStdString();
  EXPECT_EQ(*published.value, "https://tours.example/v/Eglise-nord");
  // The fraction counts the archive's bytes without the multipart head: two pieces of 262144, then
  // the remaining 75712 bring it to 600000.
  EXPECT_EQ(progress, (std::vector<double>{262144 / 600000.0, 524288 / 600000.0, 1.0}));
  // publier() removes the archive's folder before it settles its future, so this can be checked at
  // once.
  EXPECT_TRUE(tempEmpty());

  ASSERT_EQ(fake().requests("tour_publish").size(), 1u);
  const FakeCloud::Request r = fake().requests("tour_publish").front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.rawQuery, "action=tour_publish");
  EXPECT_EQ(r.token().value_or(""), fake().account.token.toUtf8());
  EXPECT_EQ(r.header("content-length").value(0).toLongLong(), r.body.size());
  const QByteArray type = r.header("content-type").value(0);
  // The digits are not known beforehand, so the boundary is read from the header and used to
  // rebuild the head and tail that the body must have.
  const auto match = QRegularExpression("^multipart/form-data; boundary=(----quarlis[0-9]{16})$").match(QString::fromLatin1(type));
  ASSERT_TRUE(match.hasMatch()) << type.toStdString();
  const QByteArray boundary = match.captured(1).toLatin1();
  const QByteArray head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" +
                          QStringLiteral("Église nord").toUtf8() + "\r\n--" + boundary +
                          "\r\nContent-Disposition: form-data; name=\"tour\"; filename=\"tour.zip\"\r\n"
                          "Content-Type: application/zip\r\n\r\n";
  const QByteArray tail = "\r\n--" + boundary + "--\r\n";
  ASSERT_EQ(r.body.size(), head.size() + 600000 + tail.size());
  EXPECT_TRUE(r.body.startsWith(head));
  EXPECT_TRUE(r.body.endsWith(tail));
  write(tmp.path() + "/sent.zip", r.body.mid(head.size(), 600000));
  EXPECT_EQ(zipEntries(tmp.path() + "/sent.zip"), "eq00001.jpg stored " + std::to_string(QFileInfo(tour + "/eq00001.jpg").size()) +
                                                       "\nindex.html stored 15\n");
  // A zip without a comment ends with a 22-byte end-of-directory record that begins with PK 05 06,
  // so finding it there shows that nothing was cut off or added at the end.
  EXPECT_EQ(r.body.mid(head.size() + 600000 - 22, 4), QByteArray("PK\x05\x06"));  // the archive ends there
}

TEST_F(PublishTest, AnswersAndFailures)
{
  write(tour + "/index.html", "<!DOCTYPE html>");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<QString> url;
    QString error;
    size_t requests;
  };
  // Two cases end without a request: the refused connection, and the missing token, where
  // publier() stops before it zips. A refusal's own word is passed on; without one the status
  // takes its place, as in "HTTP 403".
  const std::vector<Case> cases = {
      {"ok without url", [] { fake().script("tour_publish", FakeCloud::json({{"ok", true}})); }, QString(), {}, 1},
      {"refused with its word",
       [] { fake().script("tour_publish", FakeCloud::json({{"ok", false}, {"error", "quota_visites"}})); }, std::nullopt,
       "quota_visites", 1},
      {"refused without a word", [] { fake().script("tour_publish", FakeCloud::json({{"ok", false}}, 403)); },
       std::nullopt, "HTTP 403", 1},
      {"error page", [] { fake().script("tour_publish", FakeCloud::raw(502, "<html>Bad gateway</html>")); },
       std::nullopt, "réponse non JSON", 1},
      {"service unreachable", [] { fake().refuseConnections(true); }, std::nullopt, "reseau", 0},
      {"logged out", [] { awaitFuture(DidazEvidi::logout()); }, std::nullopt, "compte_requis", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    std::vector<double> progress;
    const Outcome o = outcome(Visite360::publier(tour, QStringLiteral("n"), [&](double f) { progress.push_back(f); }));
    EXPECT_EQ(o.value, c.url);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(fake().requests("tour_publish").size(), c.requests);
    EXPECT_TRUE(tempEmpty());
    if (std::string(c.name) == "logged out")
      EXPECT_TRUE(progress.empty());
    // The AnswerTimeout test below has no fixture, so no SetUp() would lift the refusal for it.
    fake().refuseConnections(false);
  }
}

// The wait for the answer counts from the end of the body.
TEST(AnswerTimeout, EndsAnAnswerThatNeverComes)
{
  qputenv("QUARLIS_API", fake().scriptUrl().toUtf8());
  FakeCloud::Reply silent;
  silent.silent = true;
  fake().script("tour_publish", silent);
  cloud::Exchange e;
  e.method = "POST";
  e.url = DidazEvidi::actionUrl(QStringLiteral("tour_publish"));
  e.body = QByteArray(1000, 'b');
  e.answerTimeoutSec = 1;
  auto p = cloud::promise<cloud::Answer>();
  cloud::call(std::move(e), [p](cloud::Answer a) { cloud::resolve(p, std::move(a)); });
  const cloud::Answer answer = awaitFuture(p->future(), 30000);
  EXPECT_EQ(answer.failure, cloud::Answer::Failure::timeout);
  // publishedUrl() passes this text on for a timeout, while the other transport failures become
  // "reseau".
  EXPECT_EQ(answer.errorText, QStringLiteral("délai d'attente dépassé"));
  // The silent answer would otherwise stay scripted for the shared server's next user.
  fake().clearScripts();
}

}  // namespace
}  // namespace quarlis::app
