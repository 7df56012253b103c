// The local receiver with its real peers, in a network namespace of the
// test's own (testing/fakeadb/with_lan.sh, and a host name of its own):
// curl as the phone, and a Python agent at 192.168.77.37 serving scan files
// on its port 8088 and posting from that address; 192.168.77.1 is this
// desktop.
#include "app/scanner/local_receiver.h"

#include "testing/qt/widget_test.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>

#include <unistd.h>

// QString lives in the global namespace, so this must too, or GoogleTest's lookup would not find
// it for its failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quarlis::app {
namespace {

using quarlis::testing::waitFor;

const QString kDesk = QStringLiteral("192.168.77.1");
const QString kAgent = QStringLiteral("192.168.77.37");
const QString kUrl = "http://" + kDesk + ":8788";

// A code of -1 stands for a program that did not start.
struct Ran {
  int code = -1;
  QByteArray out;
};

// Runs a peer while the receiver keeps serving.
Ran run(const QString& program, const QStringList& args, const QByteArray& input = {})
{
  QProcess p;
  p.start(program, args);
  if (!p.waitForStarted(5000))
    return {};
  p.write(input);
  // Closing the input is what lets a program that reads to its end, such as json.load on stdin, go
  // on and finish.
  p.closeWriteChannel();
  // The receiver lives in this thread, so the wait has to keep events running; a blocking
  // waitForFinished would leave curl without an answer.
  waitFor([&] { return p.state() == QProcess::NotRunning; }, 60000);
  return {p.exitCode(), p.readAllStandardOutput()};
}

// curl's status line: "<status>" followed by the body.
Ran curl(QStringList args)
{
  args.prepend("-sS");
  // The status is written after the body on a line of its own, so the last newline separates them:
  // "OK\n200" gives the body "OK" and the code 200. That code replaces curl's exit code.
  args << "-o" << "-" << "-w" << "\n%{http_code}";
  Ran r = run("curl", args);
  const qsizetype cut = r.out.lastIndexOf('\n');
  r.code = r.out.mid(cut + 1).toInt();
  r.out = r.out.left(cut);
  return r;
}

QByteArray readFile(const QString& path)
{
  QFile f(path);
  // The mark keeps a missing file apart from an empty one in comparisons.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

// Gives each test a home folder of its own and a receiver that is already serving. The port is
// fixed, so the receiver must be gone before the next test starts one; as a member it is destroyed
// with the fixture.
class Receiver : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Must come before start, which derives the inbox from HOME.
    qputenv("HOME", home.path().toUtf8());
    inbox = home.filePath("Downloads/Varnou");
    // A session file from an earlier run is listed at start.
    QDir().mkpath(inbox);
    // The upper-case ending checks that the listing ignores case, and notes.txt below checks that
    // other files are left out.
    QFile old(inbox + "/earlier.JSON");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("{}");
    old.close();
    QFile other(inbox + "/notes.txt");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    receiver.start();
    ASSERT_TRUE(receiver.running()) << receiver.error().value_or("").toStdString();
  }
  QStringList names() const
  {
    QStringList n;
    for (const ReceivedItem& i : receiver.items())
      n << i.name;
    return n;
  }
  // Declared before the receiver, so it is destroyed after it and the inbox outlives the server.
  QTemporaryDir home;
  QString inbox;
  PhoneReceiver receiver;
};

TEST(ReceiverAddress, LanAddressRule)
{
  struct Case {
    const char* name;
    QList<QHostAddress> addresses;
    std::optional<QString> ip;
  };
  // In "private before public" the public address stands first, so a single pass over the list
  // would pick the wrong one.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"loopback and link-local only", {QHostAddress("127.0.0.1"), QHostAddress("169.254.3.4"), QHostAddress("::1")},
       std::nullopt},
      {"private before public", {QHostAddress("127.0.0.1"), QHostAddress("8.8.4.4"), QHostAddress("10.1.2.3")},
       "10.1.2.3"},
      {"public when alone", {QHostAddress("8.8.4.4")}, "8.8.4.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PhoneReceiver::localIp(c.addresses), c.ip);
  }
  // A receiver that was not started has no address to show.
  PhoneReceiver idle;
  EXPECT_EQ(idle.address(), "—");
}

TEST_F(Receiver, ThePhone)
{
  EXPECT_EQ(receiver.address(), kDesk + ":8788");
  EXPECT_EQ(names(), QStringList{"earlier.JSON"});

  // The host name reaches the phone as JSON, whatever it holds (the test
  // has a host name of its own).
  const char name[] = "desk\"quote\\";
  // The quote and the backslash both need escaping in JSON. The length leaves out the closing zero
  // byte.
  ASSERT_EQ(::sethostname(name, sizeof name - 1), 0);
  const Ran ping = curl({kUrl + "/ping"});
  EXPECT_EQ(ping.code, 200);
  // Python parses the answer, so the escaping is judged by another JSON reader than Qt's.
  const Ran parsed = run("/usr/bin/python3",
                         {"-c", "import json,sys; d=json.load(sys.stdin); print(d['app'] + '|' + d['name'], end='')"},
                         ping.out);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(parsed.out, QByteArray("varnou|") + host);

  struct Route {
    const char* method;
    const char* path;
    int status;
  };
  // Both the method and the path must match: /upload with GET and /ping with POST are 404. OPTIONS
  // gets 204 here because it carries no Origin; with one it is refused further down.
  for (const Route& r : {Route{"OPTIONS", "/anything", 204}, Route{"GET", "/upload", 404},
                         Route{"POST", "/ping", 404}, Route{"GET", "/", 404}}) {
    SCOPED_TRACE(std::string(r.method) + ' ' + r.path);
    const Ran head = run("curl", {"-sS", "-i", "-X", r.method, kUrl + r.path});
    EXPECT_TRUE(head.out.startsWith("HTTP/1.1 " + QByteArray::number(r.status))) << head.out.toStdString();
    EXPECT_FALSE(head.out.toLower().contains("access-control-")) << "no page may read its answers";
  }

  struct Upload {
    const char* name;  // nullptr: none given
    QByteArray body;
    QString stored;
  };
  // Bodies such as "a" are no JSON and are stored all the same, since uploads are checked for
  // valid UTF-8 alone. The first case sends no name and so gets the default one.
  const Upload uploads[] = {
      {nullptr, "{\"t\":\"été\"}", "session.json"},
      {"Session 1.JSON", "a", "Session_1.JSON"},
      {"a/b", "b", "a_b.json"},
      {"../../x", "c", ".._.._x.json"},
      {"notes.json", "d", "notes.json"},
  };
  for (const Upload& u : uploads) {
    SCOPED_TRACE(u.stored.toStdString());
    QStringList args{"-X", "POST", "--data-binary", "@-", "-H", "Content-Type: application/octet-stream"};
    // curl encodes the value of --url-query, so the space and the slashes reach the server as part
    // of the name.
    if (u.name)
      args << "--url-query" << QString("name=") + u.name;
    args << kUrl + "/upload";
    args.prepend("-sS");
    QProcess p;
    p.start("curl", args);
    ASSERT_TRUE(p.waitForStarted());
    p.write(u.body);
    p.closeWriteChannel();
    // Waits with events running, as in run, so that the receiver in this thread can answer.
    waitFor([&] { return p.state() == QProcess::NotRunning; }, 30000);
    EXPECT_EQ(p.readAllStandardOutput(), "OK");
    EXPECT_EQ(readFile(inbox + '/' + u.stored), u.body);
    ASSERT_FALSE(receiver.items().isEmpty());
    EXPECT_EQ(receiver.items().first().name, u.stored);
    EXPECT_EQ(receiver.items().first().size, u.body.size());
  }
  EXPECT_EQ(receiver.items().first().path, inbox + "/notes.json");
  // The earlier file from SetUp and the five uploads.
  EXPECT_EQ(receiver.items().size(), 6);

  // Refused without storing anything.
  QFile invalid(home.filePath("invalid.bin"));
  ASSERT_TRUE(invalid.open(QIODevice::WriteOnly));
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
  invalid.write("{\"a\": \"\xff\xfe\"}");
  invalid.close();
  struct Refusal {
    const char* name;
    QStringList args;
    int status;
  };
  // The posts here share the name "bad", so one look for bad.json at the end covers them all.
  const Refusal refusals[] = {
      {"invalid UTF-8", {"--data-binary", "@" + invalid.fileName(), kUrl + "/upload?name=bad"}, 500},
      {"a web page", {"-H", "Origin: http://example.com", "--data-binary", "x", kUrl + "/upload?name=bad"}, 403},
      {"a preflight", {"-X", "OPTIONS", "-H", "Origin: http://example.com", kUrl + "/upload"}, 403},
      {"a name for this desk", {"-H", "Host: example.com:8788", "--data-binary", "x", kUrl + "/upload?name=bad"}, 403},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(curl(r.args).code, r.status);
  }
  // 17 MiB announced: refused from the head, not one byte of it sent.
  QTcpSocket head;
  head.connectToHost(kDesk, 8788);
  ASSERT_TRUE(waitFor([&] { return head.state() == QAbstractSocket::ConnectedState; }));
  // Just the head is sent. 17825792 is 17 * 1024 * 1024, above kUploadLimit, and the answer must
  // come without waiting for a body.
  head.write("POST /upload?name=bad HTTP/1.1\r\nHost: 192.168.77.1:8788\r\nContent-Length: 17825792\r\n\r\n");
  QByteArray answer;
  EXPECT_TRUE(waitFor([&] {
    // The answer may arrive in pieces, so they are collected until the blank line that ends the
    // head.
    answer += head.readAll();
    return answer.contains("\r\n\r\n");
  }));
  EXPECT_TRUE(answer.startsWith("HTTP/1.1 413 ")) << answer.toStdString();
  EXPECT_FALSE(QFile::exists(inbox + "/bad.json"));
  EXPECT_EQ(receiver.items().size(), 6);
}

// The agent: files under its root as <scan>/<kind>; "cut" announces more
// than it sends. Every request is logged with its Authorization header.
const char* kAgentScript = R"(
import http.server, os, sys, time, urllib.parse
root, log = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(u.query)
        name, which = q.get('name', [''])[0], q.get('which', [''])[0]
        with open(log, 'a') as f:
            f.write('%s %s|%s|%s\n' % (u.path, name, which, self.headers.get('Authorization', '')))
        path = os.path.join(root, name, which)
        if name == 'slow':
            time.sleep(1)
        if name == 'stall':
            self.send_response(200); self.send_header('Content-Length', '100'); self.end_headers()
            self.wfile.write(b'x' * 10); self.wfile.flush(); time.sleep(3); return
        if name == 'cut':
            self.send_response(200); self.send_header('Content-Length', '100000'); self.end_headers()
            self.wfile.write(b'x' * 10); self.wfile.flush(); self.connection.close(); return
        if not os.path.isfile(path):
            self.send_response(404); self.send_header('Content-Length', '0'); self.end_headers(); return
        data = open(path, 'rb').read()
        self.send_response(200); self.send_header('Content-Length', str(len(data))); self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer((sys.argv[3], 8088), H).serve_forever()
)";

// Plays the scanner's agent with a Python server and goes through complete, partial, refused, cut,
// repeated and stalled imports. The receiver is shared by all of them, so the expectations depend
// on the order of the steps.
TEST_F(Receiver, TheScannersAgent)
{
  QTemporaryDir agentRoot;
  const QString log = agentRoot.filePath("requests.log");
  // Stores a file where the agent script looks for it, under <scan>/<kind>.
  auto serve = [&](const QString& scan, const QString& kind, const QByteArray& data) {
    QDir().mkpath(agentRoot.filePath("files/" + scan));
    QFile f(agentRoot.filePath("files/" + scan + '/' + kind));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  };
  // More than three times kReadBuffer, so the body cannot arrive in one piece.
  QByteArray lidar(3 * 1024 * 1024 + 17, '\0');
  for (int i = 0; i < lidar.size(); ++i)
    lidar[i] = char((unsigned(i) * 2654435761u) >> 24);
  serve("S1", "lidar", lidar);
  serve("S1", "image", "image bytes");
  serve("S2", "lidar", "only lidar");
  serve("S3", "lidar", "l3");
  serve("S3", "calib", "calib bytes");
  serve("b", "lidar", "bee");
  // This scan has neither of the two default kinds, so the agent answers 404 to both. "cut" and
  // "stall" need no files, as the script answers them by name.
  serve("refused", "other", "x");
  serve("slow", "lidar", "slow bytes");
  QProcess agent;
  agent.start("/usr/bin/python3", {"-c", kAgentScript, agentRoot.filePath("files"), log, kAgent});
  ASSERT_TRUE(agent.waitForStarted());
  // A started process may not be listening yet, so new connections are tried until one succeeds.
  ASSERT_TRUE(waitFor([] {
    QTcpSocket s;
    s.connectToHost(kAgent, 8088);
    return s.waitForConnected(200);
  }));
  // Anyone on loopback port 8088: no fetch may reach it.
  QTcpServer local;
  ASSERT_TRUE(local.listen(QHostAddress::LocalHost, 8088));
  int knocked = 0;
  QObject::connect(&local, &QTcpServer::newConnection, [&] { ++knocked; });

  auto post = [&](const QByteArray& body, const QString& from = kAgent) {
    // The answer is the same whether or not an import starts, so the growth of this list tells the
    // two apart.
    const qsizetype before = receiver.imports().size();
    // curl binds to the given address, so the receiver sees it as the peer and can compare it with
    // the "ip" in the body.
    const Ran r = curl({"--interface", from, "-H", "Content-Type: application/json", "--data-binary", body,
                        "http://" + (from == "127.0.0.1" ? QString("127.0.0.1") : kDesk) + ":8788/doduz-import"});
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.out, "{\"ok\":true}");
    // The scan is entered in the running set before the request is answered, so once curl has
    // returned this cannot pass too early.
    EXPECT_TRUE(waitFor([&] { return receiver.importing() == 0; }, 30000));
    return receiver.imports().size() > before;
  };
  // Before the first request there is no log, which counts as an empty list.
  auto requests = [&] { return QFile::exists(log) ? QString::fromUtf8(readFile(log)).split('\n', Qt::SkipEmptyParts) : QStringList(); };

  struct Case {
    const char* name;
    QByteArray body;
    bool started;
    QStringList asked;  // the agent's log lines this import adds
    QString item;       // the new first item, empty for none
    QMap<QString, QByteArray> files;  // under the inbox
  };
  const Case cases[] = {
      {"both kinds, with a token", R"({"ip":"192.168.77.37","scan":"S1","token":"t0k"})", true,
       {"/api/scan/file S1|lidar|Bearer t0k", "/api/scan/file S1|image|Bearer t0k"}, "S1 (Doduz)",
       {{"S1/LIDAR_S1.bag", lidar}, {"S1/IMAGE_S1.bag", "image bytes"}}},
      {"no image", R"({"ip":"192.168.77.37","scan":"S2","port":8088})", true,
       {"/api/scan/file S2|lidar|", "/api/scan/file S2|image|"}, "S2 (Doduz)", {{"S2/LIDAR_S2.bag", "only lidar"}}},
      {"another kind into the image name", R"({"ip":"192.168.77.37","scan":"S3","files":["lidar","calib"]})", true,
       {"/api/scan/file S3|lidar|", "/api/scan/file S3|calib|"}, "S3 (Doduz)",
       {{"S3/LIDAR_S3.bag", "l3"}, {"S3/IMAGE_S3.bag", "calib bytes"}}},
      {"a path for a scan", R"({"ip":"192.168.77.37","scan":"a/b","files":["lidar"]})", true,
       {"/api/scan/file b|lidar|"}, "b (Doduz)", {{"b/LIDAR_b.bag", "bee"}}},
      {"every kind refused", R"({"ip":"192.168.77.37","scan":"refused"})", true,
       {"/api/scan/file refused|lidar|", "/api/scan/file refused|image|"}, "", {}},
      {"a cut body", R"({"ip":"192.168.77.37","scan":"cut","files":["lidar"]})", true, {"/api/scan/file cut|lidar|"},
       "", {}},
      {"up a folder", R"({"ip":"192.168.77.37","scan":".."})", false, {}, "", {}},
      {"not the sender", R"({"ip":"192.168.77.1","scan":"S1"})", false, {}, "", {}},
      {"a string port", R"({"ip":"192.168.77.37","scan":"S1","port":"8088"})", false, {}, "", {}},
      {"a port out of range", R"({"ip":"192.168.77.37","scan":"S1","port":70000})", false, {}, "", {}},
      {"not an object", R"(["ip"])", false, {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QStringList before = requests();
    const QString firstBefore = receiver.items().isEmpty() ? QString() : receiver.items().first().name;
    EXPECT_EQ(post(c.body), c.started);
    // The log just grows, so what follows the earlier lines belongs to this case. It shows which
    // kinds were asked for, in which order and with which token.
    EXPECT_EQ(requests().mid(before.size()), c.asked);
    const QString first = receiver.items().isEmpty() ? QString() : receiver.items().first().name;
    if (c.item.isEmpty()) {
      // A refused or failed import must leave the list's first item as it was.
      EXPECT_EQ(first, firstBefore);
    } else {
      EXPECT_EQ(first, c.item);
      qint64 size = 0;
      for (auto it = c.files.cbegin(); it != c.files.cend(); ++it) {
        EXPECT_EQ(readFile(inbox + '/' + it.key()), it.value()) << it.key().toStdString();
        size += it.value().size();
      }
      // The item's size is the sum over all files of the scan, not that of the last one.
      EXPECT_EQ(receiver.items().first().size, size);
    }
  }
  // The cases after "cut" start no import, so its record is still the first. The agent announced
  // 100000 bytes and sent 10.
  EXPECT_EQ(receiver.imports().first()->bytes, 10) << "the cut import counted what came";
  EXPECT_EQ(QDir(inbox + "/cut").entryList(QDir::Files), QStringList()) << "no cut file, no part left";
  EXPECT_EQ(QDir(inbox + "/refused").entryList(QDir::Files), QStringList());
  // A kind answered with 404 leaves no file, and the import still succeeds with the other one.
  EXPECT_FALSE(QFile::exists(inbox + "/S2/IMAGE_S2.bag"));

  // A scan still importing: the second request is answered and does nothing.
  const qsizetype importsBefore = receiver.imports().size();
  const QByteArray slow = R"({"ip":"192.168.77.37","scan":"slow","files":["lidar"]})";
  QProcess first;
  // Started without waiting for its end. The agent holds this scan back for a second, which leaves
  // time for the second request while the first import runs.
  first.start("curl", {"-sS", "--interface", kAgent, "--data-binary", slow, kUrl + "/doduz-import"});
  ASSERT_TRUE(waitFor([&] { return receiver.importing() == 1; }));
  EXPECT_EQ(curl({"--interface", kAgent, "--data-binary", slow, kUrl + "/doduz-import"}).code, 200);
  EXPECT_TRUE(waitFor([&] { return receiver.importing() == 0 && first.state() == QProcess::NotRunning; }, 30000));
  // One more record, not two, shows that the second request started nothing.
  EXPECT_EQ(receiver.imports().size(), importsBefore + 1);
  EXPECT_EQ(receiver.items().first().name, "slow (Doduz)");
  EXPECT_EQ(readFile(inbox + "/slow/LIDAR_slow.bag"), "slow bytes");

  // An agent that stops sending: a network failure once the stall time passed.
  receiver.stallMs = 500;
  const QString lastItem = receiver.items().first().name;
  QElapsedTimer stalled;
  stalled.start();
  EXPECT_TRUE(post(R"({"ip":"192.168.77.37","scan":"stall","files":["lidar"]})"));
  // The agent sends 10 of 100 bytes and then sleeps for 3 seconds, so an end before 2.5 seconds
  // must come from the 500 ms limit.
  EXPECT_LT(stalled.elapsed(), 2500) << "ended by the stall time, not by the agent";
  EXPECT_EQ(receiver.items().first().name, lastItem);
  EXPECT_EQ(QDir(inbox + "/stall").entryList(QDir::Files), QStringList());

  // From this machine, for this machine: never fetched.
  EXPECT_FALSE(post(R"({"ip":"127.0.0.1","scan":"S1"})", "127.0.0.1"));
  // Leaves time for an unwanted connection to reach the local listener before the count is
  // checked.
  QTest::qWait(200);
  EXPECT_EQ(knocked, 0);
  // A body as invalid JSON.
  EXPECT_EQ(curl({"--data-binary", "{", kUrl + "/doduz-import"}).code, 500);
  // The script serves forever, so it has to be ended from here.
  agent.kill();
  agent.waitForFinished();
}

}  // namespace
}  // namespace quarlis::app

