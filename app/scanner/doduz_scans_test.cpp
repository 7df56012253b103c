// Listing and downloading scans: the listing's parser, the progress reading
// with a clock of the test's own, and the whole road with Debian's adb and
// a fake scanner at 192.168.77.37 in the test's own network namespace
// (testing/fakeadb/with_lan.sh); 192.168.77.1 is this desktop, where no
// scanner answers.
#include "app/scanner/doduz_installer.h"

#include "testing/fakeadb/fake_device.h"
#include "testing/fakeadb/logged_installer.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utime.h>

namespace quarlis::app {
namespace {

using quarlis::testing::awaitFuture;
using quarlis::testing::FakeDevice;
using quarlis::testing::LoggedInstaller;

// Checks how scan folders are listed, named, measured and copied. The plain TEST cases feed tables
// to the parser, the name check, the shell quoting and the progress reading, with no device. The
// DoduzScans cases write folders into the fake scanner's tree through scan(), fetch them into a
// temporary inbox with download(), and compare the two trees on the host. The fixture stops the
// adb server before and after each case, so that none meets a server left by another.
const QString kDoduz = QStringLiteral("192.168.77.37");

TEST(ScanListing, LinesAndOrder)
{
  // Fields are name|bytes|mtime, and four of these nine lines survive. Blanks and the carriage
  // return around a line are dropped, and the last two bars split it, so a|b|7|20 reads as name
  // a|b, 7 bytes, time 20.
  const QString out =
      "old|100|10\r\n"
      "  new|2048|30  \n"
      "unknown||\n"       // du and stat failed
      "two|fields\n"      // another shape
      "|5|6\n"            // no name
      "a|b|7|20\n"        // a "|" stays in the name
      "..|1|1\n"          // never a folder name here
      "x\x01y|1|1\n"
      "\n";
  const QList<ScanEntry> scans = parseScanListing(out);
  QStringList seen;
  for (const ScanEntry& s : scans)
    seen << s.name + ':' + QString::number(s.bytes) + ':' + QString::number(s.mtime);
  // Newest first by mtime: 30, 20, 10, then 0. Empty number fields read as 0, which puts a folder
  // that could not be measured last instead of losing it.
  EXPECT_EQ(seen, (QStringList{"new:2048:30", "a|b:7:20", "old:100:10", "unknown:0:0"}));
}

TEST(ScanNames, PlainSegmentsAndShellWords)
{
  struct Case {
    QString name;
    bool plain;
  };
  const Case cases[] = {{"SCAN_1", true},   {"with blank", true}, {"it's", true},  {"$(touch x)", true},
                        {"Été", true},      {"", false},          {".", false},    {"..", false},
                        {"a/b", false},     {"a\nb", false},      {"\x7f", false}, {"...", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    EXPECT_EQ(isPlainSegment(c.name), c.plain);
    // The shell gets the very text back as one word, running nothing.
    QProcess sh;
    // printf repeats its format for each argument, so an unquoted "with blank" would print
    // with|blank| instead of with blank|. The second printf gives 0, as sh -c has no further
    // arguments, and shows that the command after the word still runs.
    sh.start("/bin/sh", {"-c", "printf '%s|' " + shellWord(c.name) + "; printf '%s' \"$#\""});
    ASSERT_TRUE(sh.waitForFinished(5000));
    EXPECT_EQ(QString::fromUtf8(sh.readAllStandardOutput()), c.name + "|0");
  }
}

TEST(ScanProgress, PercentAndSmoothedRate)
{
  const double mib = 1048576;
  struct Step {
    qint64 size, ms;
    int percent;
    double rate;
  };
  struct Case {
    const char* name;
    qint64 total;
    std::vector<Step> steps;
  };
  // Sizes and times are running totals, rates MiB per second. In the second case 1 MiB within 500
  // ms gives 2.0, not halved with the 0 before it; the next 2 MiB in 500 ms are 4.0, averaged with
  // 2.0 to 3.0; a step without new data then halves that to 1.5.
  const Case cases[] = {
      {"unknown total", 0, {{qint64(mib), 500, 0, 2.0}, {qint64(3 * mib), 1000, 0, 3.0}}},
      {"first data taken as it is, then halves",
       qint64(10 * mib),
       {{0, 500, 0, 0.0}, {qint64(mib), 1000, 10, 2.0}, {qint64(3 * mib), 1500, 30, 3.0}, {qint64(3 * mib), 2000, 30, 1.5}}},
      {"more than the total", qint64(mib), {{qint64(2 * mib), 500, 100, 4.0}}},
      {"no time passed", qint64(mib), {{qint64(mib / 2), 0, 50, 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One object per case, since each rate depends on the steps before it.
    ScanProgress p(c.total);
    for (const Step& s : c.steps) {
      const auto [percent, rate] = p.step(s.size, s.ms);
      EXPECT_EQ(percent, s.percent) << s.ms;
      EXPECT_DOUBLE_EQ(rate, s.rate) << s.ms;
    }
  }
}

// Every file under `root`, relative path to bytes.
QMap<QString, QByteArray> tree(const QString& root)
{
  QMap<QString, QByteArray> files;
  // Without QDir::Hidden, a hidden file lost in a download would go unnoticed. Folders are not
  // entries of the map, so an empty one leaves no trace in it.
  QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile f(it.next());
    if (f.open(QIODevice::ReadOnly))
      files[QDir(root).relativeFilePath(f.fileName())] = f.readAll();
  }
  return files;
}

// Repeatable bytes that differ by seed. The arithmetic is unsigned so that it wraps instead of
// overflowing. Seeds 1 and 2 first part at i = 2, where 15839 >> 3 = 1979 and 15840 >> 3 = 1980.
QByteArray pattern(int size, int seed)
{
  QByteArray b(size, '\0');
  for (int i = 0; i < size; ++i)
    b[i] = char((unsigned(i) * 7919u + unsigned(seed)) >> 3);
  return b;
}

void setTime(FakeDevice& d, const QString& scannerPath, time_t t)
{
  const utimbuf times{t, t};
  ASSERT_EQ(::utime(QFile::encodeName(d.hostPath(scannerPath)).constData(), &times), 0);
}

// du -sb counts apparent bytes and includes the folders' own sizes, so this is not just the sum of
// the files. The number stands before the first tab; no output reads as 0.
qint64 duBytes(const QString& path)
{
  QProcess du;
  du.start("du", {"-sb", path + '/'});
  du.waitForFinished(10000);
  return QString::fromUtf8(du.readAllStandardOutput()).section('\t', 0, 0).toLongLong();
}

struct Call {
  int percent;
  double rate;
  QString text;
};

class DoduzScans : public ::testing::Test {
 protected:
  void SetUp() override
  {
    DoduzInstaller::arreterServeurAdb();
    ASSERT_TRUE(device.start(kDoduz));
  }
  void TearDown() override { DoduzInstaller::arreterServeurAdb(); }
  // A scan folder as the capture software leaves it.
  void scan(const QString& name, time_t mtime, QMap<QString, QByteArray> files = {})
  {
    const QString root = "/home/sdcard/data/" + name;
    // The map is a copy, so the parameter file can be added here; a folder without one is expected
    // to stay out of the listing.
    files["project_parameters.json"] = "{\"name\": \"" + name.toUtf8() + "\"}";
    for (auto it = files.cbegin(); it != files.cend(); ++it)
      device.write(root + '/' + it.key(), it.value());
    // Last, because creating entries in the folder changes its mtime.
    setTime(device, root, mtime);
  }
  ScanDownload download(const QString& name, std::vector<Call>& calls, qint64 total = 0)
  {
    return awaitFuture(installer.downloadScan(kDoduz, name, inbox.path(),
                                              [&](int p, double r, const QString& t) { calls.push_back({p, r, t}); },
                                              total),
                       120000);
  }
  FakeDevice device;
  LoggedInstaller installer;
  QTemporaryDir inbox;
};

TEST_F(DoduzScans, ListedNewestFirstAndPulledByteForByte)
{
  const QStringList odd{"with blank", "it's", "$(touch x)", "Été accentué"};
  scan("SCAN_A", 1000,
       {{"LIDAR_SCAN_A.bag", pattern(640 * 1024, 1)},
        {"IMAGE_SCAN_A.bag", pattern(640 * 1024, 2)},
        {"calibration/calib.json", "{}"},
        {".hidden", "h"}});
  // Times 2000 to 2003 rise with the index, so the listing gives these names in reverse, with
  // SCAN_A at 1000 after them.
  for (int i = 0; i < odd.size(); ++i)
    scan(odd[i], 2000 + i, {{"LIDAR_" + odd[i] + ".bag", pattern(1000 + i, i)}});
  device.write("/home/sdcard/data/no parameters/LIDAR.bag", "x");

  const QList<ScanEntry> scans = awaitFuture(installer.listScans(kDoduz), 60000);
  QStringList names;
  for (const ScanEntry& s : scans) {
    names << s.name;
    SCOPED_TRACE(s.name.toStdString());
    EXPECT_EQ(s.bytes, duBytes(device.hostPath("/home/sdcard/data/" + s.name)));
  }
  ASSERT_EQ(names, (QStringList{"Été accentué", "$(touch x)", "it's", "with blank", "SCAN_A"}))
      << installer.log.join('\n').toStdString();
  EXPECT_EQ(scans.last().mtime, 1000);

  // Slow enough that the two workers' pulls are seen side by side.
  device.setRecvDelay(40);
  for (const ScanEntry& s : scans) {
    SCOPED_TRACE(s.name.toStdString());
    std::vector<Call> calls;
    const ScanDownload d = download(s.name, calls, s.bytes);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.dest, inbox.filePath(s.name));
    const QString remote = device.hostPath("/home/sdcard/data/" + s.name);
    EXPECT_EQ(tree(d.dest), tree(remote));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().percent, 100);
    for (const Call& c : calls) {
      EXPECT_GE(c.rate, 0);
      EXPECT_TRUE(c.text.isEmpty());
    }
  }
  // Nothing in a name ran on either side.
  for (const QString& place : {QDir::currentPath() + "/x", device.hostPath("/home/sdcard/data/x"),
                               device.hostPath("/tmp/x"), inbox.filePath("x")})
    EXPECT_FALSE(QFile::exists(place)) << place.toStdString();

  // The two bags of SCAN_A were on the line at once.
  const QStringList log = device.transfers();
  const QString lidar = "/home/sdcard/data/SCAN_A/LIDAR_SCAN_A.bag", image = "/home/sdcard/data/SCAN_A/IMAGE_SCAN_A.bag";
  // Two spans overlap when the later begin comes before the earlier end: begins 2 and 3 with ends
  // 8 and 9 give 3 < 8, while 2 to 5 followed by 6 to 9 gives 6 < 5, which is false. A missing end
  // is -1 and fails the check.
  const qsizetype lidarBegin = log.indexOf("recv-begin " + lidar), lidarEnd = log.indexOf("recv-end " + lidar);
  const qsizetype imageBegin = log.indexOf("recv-begin " + image), imageEnd = log.indexOf("recv-end " + image);
  ASSERT_TRUE(lidarBegin >= 0 && imageBegin >= 0) << log.join('\n').toStdString();
  EXPECT_TRUE(std::max(lidarBegin, imageBegin) < std::min(lidarEnd, imageEnd)) << log.join('\n').toStdString();
  // Each entry once.
  EXPECT_EQ(log.count("recv-begin " + lidar), 1);
}

TEST_F(DoduzScans, FailingEntryEmptyFolderAndNoScanner)
{
  scan("SCAN_B", 1000, {{"LIDAR_SCAN_B.bag", pattern(200 * 1024, 3)}, {"calibration/calib.json", "{}"}});
  // A dangling link is an entry of the folder but cannot be read, so this one pull fails.
  ASSERT_TRUE(QFile::link("/nonexistent/file", device.hostPath("/home/sdcard/data/SCAN_B/broken")));
  std::vector<Call> calls;
  // The total is the bag's size alone, so the bytes received can reach it although an entry
  // failed; the loop below checks that this is not reported as 100.
  const ScanDownload failed = download("SCAN_B", calls, 200 * 1024);
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.attached);
  EXPECT_EQ(failed.dest, inbox.filePath("SCAN_B"));
  EXPECT_EQ(failed.toMap().keys(), (QStringList{"dest", "ok", "seconds"}));
  for (const Call& c : calls)
    EXPECT_NE(c.percent, 100) << "the final call is for a complete download only";
  // The other entries still came.
  QFile bag(inbox.filePath("SCAN_B/LIDAR_SCAN_B.bag"));
  ASSERT_TRUE(bag.open(QIODevice::ReadOnly));
  EXPECT_EQ(bag.readAll(), pattern(200 * 1024, 3));
  EXPECT_TRUE(QFile::exists(inbox.filePath("SCAN_B/calibration/calib.json")));

  // An empty folder: one pull of the whole folder into the parent.
  device.mkdir("/home/sdcard/data/EMPTY");
  calls.clear();
  const ScanDownload empty = download("EMPTY", calls);
  EXPECT_TRUE(empty.ok);
  EXPECT_TRUE(QDir(inbox.filePath("EMPTY")).exists());
  ASSERT_FALSE(calls.empty());
  // The total was 0 here, for which ScanProgress reads 0 percent, so this 100 is the closing
  // call's.
  EXPECT_EQ(calls.back().percent, 100);

  // Names that are not one folder name never reach a path.
  for (const char* bad : {"../SCAN_B", "a/b", "..", ""}) {
    SCOPED_TRACE(bad);
    calls.clear();
    EXPECT_EQ(download(bad, calls).toMap(), (QVariantMap{{"ok", false}}));
  }
  EXPECT_EQ(QDir(inbox.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), (QStringList{"EMPTY", "SCAN_B"}));

  // No scanner there.
  LoggedInstaller nobody;
  QTemporaryDir elsewhere;
  EXPECT_TRUE(awaitFuture(nobody.listScans("192.168.77.1"), 60000).isEmpty());
  EXPECT_EQ(awaitFuture(nobody.downloadScan("192.168.77.1", "SCAN_B", elsewhere.path(), {}, 0), 60000).toMap(),
            (QVariantMap{{"ok", false}}));
  // No destination folder is left behind when the scanner does not answer.
  EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}

}  // namespace
}  // namespace quarlis::app
