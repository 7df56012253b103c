// The splat viewer's server driven by curl over the loopback, the server on a
// thread of its own: the routes' statuses, types and bodies, the copies as
// served byte for byte (cmp), bounds read by Python's json, the cleaning and
// export state, the saved files' names, the scale answer and the guards
// (own Host, session token, asset paths that climb out of their folder).
#include "app/splats/splat_server.h"

#include "testing/build_paths.h"
#include "testing/peers.h"
#include "testing/splat_ply.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace quarlis::app {
namespace {

using quarlis::testing::TempDir;

// One curl answer. `bodyFile` stays on disk so that a body can be compared by cmp without passing
// through a string.
struct Fetched {
  int status = 0;
  std::string head;
  std::string body;
  std::string bodyFile;
  // `name` must be given in lower case: it is searched in a lowered copy, and the value is cut
  // from the original so that its case is kept. A missing header gives an empty string.
  std::string header(const std::string& name) const
  {
    std::string lower = head;
    for (char& ch : lower)
      ch = char(std::tolower(uint8_t(ch)));
    // The line break in front ties the match to the start of a header line, so the end of a longer
    // header name is not taken for it.
    const size_t at = lower.find("\n" + name + ":");
    if (at == std::string::npos)
      return {};
    // The 2 skips the line break and the colon around the name.
    const size_t start = head.find_first_not_of(' ', at + name.size() + 2);
    return head.substr(start, head.find('\r', start) - start);
  }
};

// A server on its own thread, so that curl can be run from this one.
class Served {
 public:
  // The server is built here without a parent, which moveToThread() requires, and its child m_http
  // moves along. listen() then runs on the new thread, because the sockets belong to the thread
  // that uses them.
  explicit Served(const QString& path, const QString& assets = {})
  {
    state.path = path;
    thread.start();
    server = new SplatServer(state, assets);
    server->moveToThread(&thread);
    onServer([this] { EXPECT_TRUE(server->listen()); });
  }
  ~Served()
  {
    // Deleted on its own thread while the event loop still runs; after quit() the blocking call
    // would wait for ever. `state` is a member and so is still there.
    onServer([this] { delete server; });
    thread.quit();
    thread.wait();
    if (!state.tempDir.isEmpty())
      QDir(state.tempDir).removeRecursively();
  }
  // Runs `f` on the server's thread and waits for it. Tests touch `state` through this while the
  // server runs, so they do not race with a request. Called from the server's own thread it would
  // deadlock.
  template <class F>
  void onServer(F f)
  {
    QMetaObject::invokeMethod(server, f, Qt::BlockingQueuedConnection);
  }

  // curl with the session token; `extra` goes before the address.
  Fetched fetch(const QString& pathAndQuery, std::vector<std::string> extra = {}, bool token = true)
  {
    // server->url() adds the token, so the address without one is put together by hand.
    const std::string url = token ? server->url(pathAndQuery).toString(QUrl::FullyEncoded).toStdString()
                                  : QStringLiteral("http://127.0.0.1:%1%2")
                                        .arg(server->port())
                                        .arg(pathAndQuery)
                                        .toStdString();
    return fetchUrl(url, std::move(extra));
  }
  Fetched fetchUrl(const std::string& url, std::vector<std::string> extra = {})
  {
    // Numbered, so the files of earlier answers stay for later comparison.
    const std::string head = out.file("head" + std::to_string(++n));
    const std::string body = out.file("body" + std::to_string(n));
    // --path-as-is keeps "/../" in the address, which curl would otherwise fold away before
    // sending. -g stops it from expanding brackets and braces. The status comes back on stdout
    // through -w.
    std::vector<std::string> argv = {"curl", "-s", "-g", "--path-as-is", "--max-time", "60", "-D", head, "-o", body, "-w",
                                     "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    const auto run = quarlis::testing::runPeer(argv, "curl");
    Fetched f;
    f.status = std::atoi(run.out.c_str());
    f.bodyFile = body;
    if (QFileInfo::exists(QString::fromStdString(head)))
      f.head = quarlis::testing::readFile(head);
    // A file that was not written leaves the string empty, so an answer without a body does not
    // stop the test.
    if (QFileInfo::exists(QString::fromStdString(body)))
      f.body = quarlis::testing::readFile(body);
    return f;
  }

  SplatViewState state;
  QThread thread;
  SplatServer* server = nullptr;
  TempDir out;
  int n = 0;
};

// cmp exits with 0 only for equal files; a difference and a missing file both count as not the
// same.
bool sameBytes(const std::string& a, const QString& b)
{
  return quarlis::testing::runPeer({"cmp", a, b.toStdString()}, "diffutils").exitCode == 0;
}

// Each test gets a folder and a scene of its own, because exports, scales and saved files are
// written beside the splat and would disturb the next test.
class SplatServerTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ply = QString::fromStdString(dir.file("scene.ply"));
    quarlis::testing::writeSplatPly(ply.toStdString(), quarlis::testing::floorScene(3000));
  }
  TempDir dir;
  QString ply;
};

TEST_F(SplatServerTest, OnlyItsOwnViewIsAnswered)
{
  Served s(ply);
  const std::string port = std::to_string(s.server->port());
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool token;
    int status;
  };
  // The cookie's name carries the port, "qk<port>". The two Host cases send the right token and
  // must still be refused: the token alone is not enough.
  const std::vector<Case> cases = {
      {"token in the query", {}, true, 200},
      {"no token", {}, false, 403},
      {"the session cookie", {"-b", "qk" + port + "=" + s.server->token().toStdString()}, false, 200},
      {"a cookie of another token", {"-b", "qk" + port + "=00"}, false, 403},
      {"another host name", {"-H", "Host: evil.example:" + port}, true, 403},
      {"another port", {"-H", "Host: 127.0.0.1:1"}, true, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fetched f = s.fetch(QStringLiteral("/log"), c.extra, c.token);
    EXPECT_EQ(f.status, c.status);
    // Checked for the refusals as well: a 403 must not be cached either, and no answer may open
    // itself to other origins.
    EXPECT_EQ(f.header("cache-control"), "no-store");
    EXPECT_EQ(f.header("access-control-allow-origin"), "");
  }
  // The first answer to an address with the token lets the page's own
  // requests through by cookie.
  EXPECT_NE(s.fetch(QStringLiteral("/marche")).header("set-cookie").find("HttpOnly"), std::string::npos);
}

TEST_F(SplatServerTest, SplatFileServedAsTheCurrentCopy)
{
  Served s(ply);
  // The query is no part of the route, so "?t=1" gets the same file.
  Fetched f = s.fetch(QStringLiteral("/splat.ply?t=1"));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.header("content-type"), "application/octet-stream");
  EXPECT_EQ(f.header("content-length"), std::to_string(QFileInfo(ply).size()));
  EXPECT_TRUE(sameBytes(f.bodyFile, ply));

  const QString light = QString::fromStdString(dir.file("scene-light.ply"));
  lightenPly(ply, light, 40000);
  // Both copies now exist, and the light one must win over the original.
  s.onServer([&] { s.state.lightPath = light; });
  EXPECT_TRUE(sameBytes(s.fetch(QStringLiteral("/splat.ply")).bodyFile, light));

  // Now all three exist, and the cleaned copy must win over the light one.
  EXPECT_EQ(s.fetch(QStringLiteral("/clean?zmax=5")).status, 200);
  QString cleaned;
  s.onServer([&] { cleaned = s.state.cleanedPath; });
  ASSERT_FALSE(cleaned.isEmpty());
  EXPECT_TRUE(sameBytes(s.fetch(QStringLiteral("/splat.ply")).bodyFile, cleaned));

  // The light path is chosen because it is set, not because the file is there: a missing file
  // gives 404 and no fall back to the original.
  s.onServer([&] { s.state.cleanedPath.clear(), s.state.lightPath = QStringLiteral("/nonexistent/x.ply"); });
  f = s.fetch(QStringLiteral("/splat.ply"));
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.body, "");
}

TEST_F(SplatServerTest, CleanResetExportAndTheirState)
{
  Served s(ply);
  const std::string exported = (s.state.base() + QStringLiteral("-clean.ply")).toStdString();
  struct Step {
    const char* query;
    int status;
    std::string body;  // "#" for a kept count
  };
  // The order matters, since each step relies on the state the one before has left.
  // "state=1&reset=1" must only report, which the next step proves: it still finds a copy to drop
  // and answers reset1.
  const std::vector<Step> steps = {
      {"/clean?state=1", 200, "off"},
      {"/clean?reset=1", 200, "reset0"},
      {"/export", 400, "appliquez d'abord des filtres"},
      {"/clean?zmin=abc&zmax=2", 200, "#"},
      {"/clean?state=1&reset=1", 200, "on"},
      {"/clean?reset=1", 200, "reset1"},
      {"/clean?state=1", 200, "off"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.query);
    const Fetched f = s.fetch(QString::fromLatin1(st.query));
    EXPECT_EQ(f.status, st.status);
    EXPECT_EQ(f.header("content-type"), "text/plain; charset=utf-8");
    if (std::string(st.body) == "#") {
      // zmin unparsable: the filter ran with zmax alone.
      const QString reference = QString::fromStdString(dir.file("reference.ply"));
      // The expected count comes from running the filter directly on the same scene with zmax
      // alone.
      EXPECT_EQ(f.body, std::to_string(filterPly3dgs(ply, reference, {{"zmax", 2.0}})));
      bool dirty = false;
      s.onServer([&] { dirty = s.state.cropDirty; });
      EXPECT_TRUE(dirty);
    } else {
      EXPECT_EQ(f.body, st.body);
    }
  }

  // A second clean replaces the first and removes its copy; export copies it.
  ASSERT_EQ(s.fetch(QStringLiteral("/clean")).status, 200);
  // /clean without any bound still makes a copy, so there is a first one to be replaced.
  QString first, second;
  s.onServer([&] { first = s.state.cleanedPath; });
  ASSERT_EQ(s.fetch(QStringLiteral("/clean?opmin=0.5")).status, 200);
  s.onServer([&] { second = s.state.cleanedPath; });
  // The copy of the first clean goes once the second is in place.
  EXPECT_FALSE(QFileInfo::exists(first));
  EXPECT_EQ(QFileInfo(second).absoluteDir().path(), s.state.tempDir);
  // The folder must be open to its owner alone, mode 0700.
  EXPECT_EQ(std::filesystem::status(s.state.tempDir.toStdString()).permissions(), std::filesystem::perms::owner_all);
  Fetched f = s.fetch(QStringLiteral("/export"));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, exported);
  EXPECT_TRUE(sameBytes(exported, second));
  // Starts as true, so the check below passes only if the export has really cleared the flag.
  bool dirty = true;
  s.onServer([&] { dirty = s.state.cropDirty; });
  EXPECT_FALSE(dirty);

  // A failed export says so and keeps the earlier one.
  const std::string before = quarlis::testing::readFile(exported);
  ASSERT_EQ(s.fetch(QStringLiteral("/clean?opmin=0.9")).status, 200);
  // A folder that is not empty takes the temporary name. It can be neither removed as a file nor
  // copied over, so the export fails before it touches the earlier one.
  QDir().mkpath(QString::fromStdString(exported + ".part/x"));
  f = s.fetch(QStringLiteral("/export"));
  EXPECT_EQ(f.status, 500);
  EXPECT_EQ(quarlis::testing::readFile(exported), before);
  // A failed export must leave the copy marked as not exported.
  s.onServer([&] { dirty = s.state.cropDirty; });
  EXPECT_TRUE(dirty);

  // A failed filter answers 500 with its text and changes nothing.
  Served bad(QString::fromStdString(dir.file("missing.ply")));
  f = bad.fetch(QStringLiteral("/clean?zmax=1"));
  EXPECT_EQ(f.status, 500);
  // rfind with position 0 tests for a prefix. The rest of the text depends on the error and is
  // only printed on failure.
  EXPECT_EQ(f.body.rfind("filtre: ", 0), 0u) << f.body;
  f = bad.fetch(QStringLiteral("/clean?auto=1"));
  EXPECT_EQ(f.status, 500);
  EXPECT_EQ(f.body.rfind("nettoyage auto : ", 0), 0u) << f.body;
  // The two failures have set no cleaned copy.
  EXPECT_EQ(bad.fetch(QStringLiteral("/clean?state=1")).body, "off");
}

TEST_F(SplatServerTest, LogKeepsTheLastTwoHundredLines)
{
  Served s(ply);
  s.onServer([&] {
    // Fills the log straight to its limit with old0 to old199. The two messages that follow push
    // out old0 and old1, so old2 comes first.
    for (int i = 0; i < 200; ++i)
      s.state.logLines << QStringLiteral("00:00:00 old%1").arg(i);
  });
  EXPECT_EQ(s.fetch(QStringLiteral("/log?msg=caf%C3%A9%20ok")).body, "ok");
  // An empty msg is still a message and not a reading of the log.
  EXPECT_EQ(s.fetch(QStringLiteral("/log?msg=")).body, "ok");
  const std::string log = s.fetch(QStringLiteral("/log")).body;
  const QStringList lines = QString::fromStdString(log).split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 200);
  EXPECT_EQ(lines.first(), QStringLiteral("00:00:00 old2"));
  EXPECT_TRUE(lines[198].endsWith(QStringLiteral(" café ok"))) << lines[198].toStdString();
  // Eight characters of time and one space, with nothing after them.
  EXPECT_EQ(lines[199].size(), 9);
  EXPECT_TRUE(lines[199].endsWith(QLatin1Char(' ')));
}

TEST_F(SplatServerTest, BoundsPointsAndPagesCarryTheFilesValues)
{
  Served s(ply);
  Fetched f = s.fetch(QStringLiteral("/bounds"));
  EXPECT_EQ(f.header("content-type"), "application/json; charset=utf-8");
  // Read by Python's parser as an independent check that the JSON is valid. The sorted key lists
  // must be equal, so a key too many fails as well as a missing one, and mpu is 1 while no scale
  // is known.
  const auto py = quarlis::testing::runPython(
      "import json,sys\nb=json.load(open(sys.argv[1]))\nprint(b['mpu']==1, sorted(b)==sorted(['xmin','xmax','ymin','ymax',"
      "'zmin','zmax','zground','xq05','xq95','yq05','yq95','zq05','zq95','mpu']), b['xmin']<b['xq05']<b['xq95']<b['xmax'])",
      {f.bodyFile}, "python3");
  EXPECT_EQ(py.out, "True True True\n") << py.err;

  f = s.fetch(QStringLiteral("/points"));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.header("content-length"), std::to_string(f.body.size()));
  // The bytes must equal a direct call on the same file.
  EXPECT_EQ(QByteArray::fromStdString(f.body), plyPoints(ply));

  f = s.fetch(QStringLiteral("/marche"));
  EXPECT_EQ(f.header("content-type"), "text/html; charset=utf-8");
  // Without a scale or a walk path the globals read null, and they must follow <head> with nothing
  // in between.
  EXPECT_NE(f.body.find("<head><script>window.__METERS_PER_UNIT=null;window.__WALK_PATH=null;window.__BOUNDS={\"xmin\":"),
            std::string::npos)
      << f.body;
  EXPECT_NE(f.body.find(";window.__UPRIGHT=1;</script>"), std::string::npos);
  // No placeholder may be left untranslated.
  EXPECT_EQ(f.body.find("{{"), std::string::npos);
  // Anything else, and /save read with GET, is the main page.
  for (const char* other : {"/", "/save?name=x.ply", "/nothing"}) {
    SCOPED_TRACE(other);
    f = s.fetch(QString::fromLatin1(other));
    EXPECT_EQ(f.status, 200);
    // Equal positions mean that the globals stand directly at the page's first <head>. This page
    // gets neither __BOUNDS nor __UPRIGHT.
    EXPECT_EQ(f.body.find("<head><script>window.__METERS_PER_UNIT=null;window.__WALK_PATH=null;</script>"), f.body.find("<head>"));
  }
  // The GET of /save above must not have written a file.
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.file("x.ply"))));

  // A file that is no splat: the failure's text with 500, never an empty 200.
  const std::string junk = dir.file("junk.ply");
  quarlis::testing::writeFile(junk, "not a ply");
  Served bad(QString::fromStdString(junk));
  f = bad.fetch(QStringLiteral("/points"));
  EXPECT_EQ(f.status, 500);
  EXPECT_FALSE(f.body.empty());
  // The same file gives null bounds and not an error, unlike its points.
  EXPECT_EQ(bad.fetch(QStringLiteral("/bounds")).body, "null");
}

TEST_F(SplatServerTest, ScaleAsksOnlyForARealDistance)
{
  // Capitals in the extension: same base as ".ply".
  const QString upper = QString::fromStdString(dir.file("Upper.PLY"));
  QFile::copy(ply, upper);
  Served s(upper);
  // Atomic, because the callback counts on the server's thread while the test reads here.
  std::atomic<int> asked{0};
  // A null string stands for a cancelled question. It is changed only between fetches, when no
  // question is open.
  QString answer;
  s.onServer([&] {
    // Answers at once, before scale() has returned; the handler has to cope with that as well as
    // with a late answer.
    s.state.askScale = [&](double, std::function<void(std::optional<QString>)> reply) {
      ++asked;
      reply(answer.isNull() ? std::nullopt : std::optional<QString>(answer));
    };
  });
  // Each of these must be turned down before the user is asked, which the count of 0 below
  // confirms.
  for (const char* d : {"0", "-3", "abc", "nan", "inf"}) {
    SCOPED_TRACE(d);
    const Fetched f = s.fetch(QStringLiteral("/scale?d=") + QLatin1String(d));
    EXPECT_EQ(f.body, "null");
    EXPECT_EQ(f.header("content-type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(s.fetch(QStringLiteral("/scale?d=5")).body, "null");  // cancelled
  answer = QStringLiteral("-1");
  EXPECT_EQ(s.fetch(QStringLiteral("/scale?d=5")).body, "null");
  // Only the cancelled question and the one answered with -1 were put to the user.
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.file("Upper.scale"))));

  answer = QStringLiteral(" 2,5 ");
  // 2.5 over 5 gives 0.5: the comma counts as a decimal point and the blanks are trimmed.
  EXPECT_EQ(s.fetch(QStringLiteral("/scale?d=5")).body, "0.5");
  // The file carries eight decimals, while the page gets the shortest form.
  EXPECT_EQ(quarlis::testing::readFile(dir.file("Upper.scale")), "0.50000000");
  const std::string bounds = s.fetch(QStringLiteral("/bounds")).body;
  // The closing brace is part of the match because mpu is added last to the bounds.
  EXPECT_NE(bounds.find("\"mpu\":0.5}"), std::string::npos) << bounds;
  EXPECT_NE(s.fetch(QStringLiteral("/")).body.find("__METERS_PER_UNIT=0.5;"), std::string::npos);

  ASSERT_EQ(s.fetch(QStringLiteral("/clean")).status, 200);
  // The base is "Upper" without its ".PLY", so the export does not become "Upper.PLY-clean.ply".
  EXPECT_EQ(s.fetch(QStringLiteral("/export")).body, dir.file("Upper-clean.ply"));
  quarlis::testing::writeFile(dir.file("Upper.path.txt"), "");
  const Fetched path = s.fetch(QStringLiteral("/walkpath"));
  // An empty path file still counts as found: 200 with nothing in it, not 404.
  EXPECT_EQ(path.status, 200);
  EXPECT_EQ(path.body, "");
  QFile::remove(QString::fromStdString(dir.file("Upper.path.txt")));
  EXPECT_EQ(s.fetch(QStringLiteral("/walkpath")).status, 404);
  // Camera poses beside the splat: a point a line, and the pages' global.
  quarlis::testing::writeFile(dir.file("images.txt"), "1 1 0 0 0 1 2 3 1 a1.jpg\n\n2 1 0 0 0 0 0 0 1 a2.jpg\n\n");
  // 1 0 0 0 is the identity rotation, so the camera's place is the translation negated: 1 2 3
  // gives -1 -2 -3. The zeros come out without a minus sign.
  EXPECT_EQ(s.fetch(QStringLiteral("/walkpath")).body, "-1.000 -2.000 -3.000\n0.000 0.000 0.000");
  EXPECT_NE(s.fetch(QStringLiteral("/")).body.find("__WALK_PATH=[[-1.000,-2.000,-3.000],[0.000,0.000,0.000]];"),
            std::string::npos);
}

TEST_F(SplatServerTest, SaveNamesNeverReplaceAFile)
{
  Served s(ply);
  struct Case {
    const char* name;  // percent-encoded; null: no name
    const char* written;
  };
  // The cases share a folder and run in order, so a repeated name meets the files of the earlier
  // ones. The last, without a name, gets export-1.ply because the first already became export.ply.
  const std::vector<Case> cases = {
      {"..%2Fetc%2Fpasswd", "export.ply"},
      {"Salon%20(2)%20v3.ply", "Salon (2) v3.ply"},
      {"a%3Bb%3B%3Bc.sog", "a_b_c.sog"},
      {"vue.ply", "vue.ply"},
      {"vue.ply", "vue-1.ply"},
      {"vue.ply", "vue-2.ply"},
      {"notes", "notes"},
      {"notes", "notes-1"},
      {nullptr, "export-1.ply"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(none)");
    // Numbered bodies show which request wrote a file, so an overwritten one would be noticed.
    const std::string body = "body " + std::to_string(++i);
    const QString query = c.name ? QStringLiteral("/save?name=") + QLatin1String(c.name) : QStringLiteral("/save");
    const Fetched f = s.fetch(query, {"-X", "POST", "--data-binary", body});
    EXPECT_EQ(f.status, 200);
    // The answer is the full path, in the folder of the opened splat.
    EXPECT_EQ(f.body, dir.file(c.written));
    EXPECT_EQ(quarlis::testing::readFile(dir.file(c.written)), body);
  }
  // A body of several megabytes arrives whole.
  std::string big(5 << 20, 'x');
  // Scatters letters over the uniform filling, so that lost or shifted blocks show up in the
  // comparison.
  for (size_t k = 0; k < big.size(); k += 4093)
    big[k] = char('a' + k % 26);
  quarlis::testing::writeFile(dir.file("big.src"), big);
  const Fetched f =
      s.fetch(QStringLiteral("/save?name=big.bin"), {"-X", "POST", "--data-binary", "@" + dir.file("big.src")});
  EXPECT_EQ(f.body, dir.file("big.bin"));
  // Covers a body that reaches the server in several parts, which onBody has to join in order.
  EXPECT_TRUE(sameBytes(dir.file("big.src"), QString::fromStdString(dir.file("big.bin"))));
}

// The program's own resources: the vendored libraries and the editor page,
// byte for byte as in the checkout, the shim put into the editor's page.
TEST_F(SplatServerTest, ProgramResourcesServeTheWebAssets)
{
  Served s(ply, QStringLiteral(":/assets"));
  for (const char* file : {"spark/spark.module.js", "spark/three.module.js", "spark/three.core.min.js",
                           "spark/addons/postprocessing/Pass.js", "spark/three-0.160.0/three.module.js",
                           "spark/gaussian-splats-3d/gaussian-splats-3d.module.js", "supersplat/playcanvas.mjs",
                           "supersplat/editor.js"}) {
    SCOPED_TRACE(file);
    // "supersplat/" is 11 characters long; that folder is served under /ss/, while spark/ keeps
    // its own name.
    const std::string route = std::string(file).starts_with("spark/") ? std::string("/") + file
                                                                       : "/ss/" + std::string(file).substr(11);
    const Fetched f = s.fetch(QString::fromStdString(route));
    EXPECT_EQ(f.status, 200);
    // Compared with the source tree, so an asset changed on its way into the resources would fail.
    EXPECT_TRUE(sameBytes(f.bodyFile, QString::fromStdString(quarlis::testing::sourcePath("app/assets/") + file)));
  }
  // The query is meant for the editor in the browser; the server must still find the index page
  // behind it.
  const Fetched page = s.fetch(QStringLiteral("/ss/?load=%2Fsplat.ply&filename=s.ply"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<head><script>window.__UPRIGHT="), std::string::npos);
  EXPECT_NE(page.body.find("<script src=\"./shim.js\"></script>"), std::string::npos);
  EXPECT_NE(page.body.find("./editor.js"), std::string::npos);
}

TEST_F(SplatServerTest, EditorAndRendererAssetsStayInTheirFolders)
{
  const std::string assets = dir.file("assets");
  QDir().mkpath(QString::fromStdString(assets + "/supersplat/sub"));
  QDir().mkpath(QString::fromStdString(assets + "/spark/addons"));
  quarlis::testing::writeFile(assets + "/supersplat/index.html", "<html><head><title>SS</title></head></html>");
  // A decoy: /ss/shim.js must come from the program's own page and not from this folder.
  quarlis::testing::writeFile(assets + "/supersplat/shim.js", "WRONG");
  quarlis::testing::writeFile(assets + "/supersplat/sub/a.wasm", "wasm");
  quarlis::testing::writeFile(assets + "/supersplat/sub/b.CSS", "css");
  quarlis::testing::writeFile(assets + "/supersplat/c", "c");
  quarlis::testing::writeFile(assets + "/spark/addons/x.js", "export{}");
  // Lies inside the asset root but beside the two served folders, so a path that climbs a single
  // level would reach it. outside.txt is one level further up.
  quarlis::testing::writeFile(assets + "/secret.txt", "secret");
  quarlis::testing::writeFile(dir.file("outside.txt"), "outside");
  Served s(ply, QString::fromStdString(assets));

  // The global comes before the shim, and both before whatever the page's head already holds.
  const std::string injected =
      "<html><head><script>window.__UPRIGHT=1;</script><script src=\"./shim.js\"></script><title>SS</title></head></html>";
  struct Case {
    const char* path;
    int status;
    std::string type;
    std::string body;
  };
  // The climbing paths come plain, with encoded dots, with encoded slashes and with backslashes,
  // as each form could slip past a check made for another. "%2Fetc%2Fpasswd" is looked up below
  // supersplat/ and is therefore simply not found.
  const std::vector<Case> cases = {
      {"/ss", 200, "text/html", injected},
      {"/ss/", 200, "text/html", injected},
      {"/ss//", 200, "text/html", injected},
      {"/ss/index.html", 200, "text/html", injected},
      {"/ss/sub/a.wasm", 200, "application/wasm", "wasm"},
      {"/ss/sub/b.CSS", 200, "text/css", "css"},
      {"/ss/c", 200, "application/octet-stream", "c"},
      {"/ss/none.js", 404, "", ""},
      {"/ss/../secret.txt", 404, "", ""},
      {"/ss/%2e%2e/secret.txt", 404, "", ""},
      {"/ss/sub/..%2F..%2Fsecret.txt", 404, "", ""},
      {"/ss/sub%5C..%5C..%5Csecret.txt", 404, "", ""},
      {"/ss/%2Fetc%2Fpasswd", 404, "", ""},
      {"/spark/addons/x.js", 200, "text/javascript; charset=utf-8", "export{}"},
      {"/spark/../../outside.txt", 404, "", ""},
      {"/spark/%2e%2e/secret.txt", 404, "", ""},
      {"/spark/missing.js", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Fetched f = s.fetch(QString::fromLatin1(c.path));
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.body, c.body);
    // The type is compared for hits only; the 404 cases leave it empty.
    if (c.status == 200) {
      EXPECT_EQ(f.header("content-type"), c.type);
    }
  }
  const Fetched shim = s.fetch(QStringLiteral("/ss/shim.js"));
  EXPECT_EQ(shim.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_NE(shim.body.find("crop: \""), std::string::npos) << shim.body;
  // The shim goes through splatI18n() too, so no placeholder may be left in it.
  EXPECT_EQ(shim.body.find("{{"), std::string::npos);
}

TEST(SplatServerHelpers, PlaceholdersAndScaleAnswers)
{
  // Only the first two are valid placeholders. A capital, an empty key and a blank do not match
  // and must come through unchanged.
  const QString filled = splatI18n(QStringLiteral("{{reset}}|{{@reset}}|{{Reset}}|{{}}|{{a b}}"));
  const QStringList parts = filled.split(QLatin1Char('|'));
  ASSERT_EQ(parts.size(), 5);
  EXPECT_FALSE(parts[0].startsWith(QLatin1String("{{")));
  // The "@" form is the plain text in quotes; this holds here because the text for "reset" has
  // nothing to escape.
  EXPECT_EQ(parts[1], QLatin1Char('"') + parts[0] + QLatin1Char('"'));
  EXPECT_EQ(parts.mid(2).join(QLatin1Char('|')), QStringLiteral("{{Reset}}|{{}}|{{a b}}"));

  struct Case {
    const char* text;
    std::optional<double> value;
  };
  for (const Case& c : std::vector<Case>{{"2,5", 2.5}, {" 3.25 ", 3.25}, {"", {}}, {"abc", {}}, {"inf", {}}, {"1,2,3", {}}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseScaleAnswer(QString::fromLatin1(c.text)), c.value);
  }
}

TEST(SplatServerHelpers, LightCopyAboveSevenHundredMebibytes)
{
  TempDir dir;
  struct Case {
    const char* name;
    qint64 size;
    const char* light;
  };
  // The first two sizes lie on either side of the limit: 734003200 gives no light copy, 734003201
  // does. The ending is cut off whatever its case, but only if it is ".ply", so "c.splat" stays in
  // the new name.
  for (const Case& c : std::vector<Case>{{"a.ply", 734003200, ""}, {"b.PLY", 734003201, "b-light.ply"},
                                         {"c.splat", 734003201, "c.splat-light.ply"}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    std::ofstream(path).close();
    // The size is only set and no data written, so the test takes hardly any disk space where the
    // file system supports holes.
    std::filesystem::resize_file(path, c.size);  // sparse
    const QString light = splatLightPathFor(QString::fromStdString(path));
    // An empty `light` means that an empty path is expected, not the folder's own path.
    EXPECT_EQ(light.toStdString(), *c.light ? dir.file(c.light) : "");
  }
}

}  // namespace
}  // namespace quarlis::app
