// GNSS post-processing end to end with Debian's RTKLIB on simulated logs.
#include "app/gnss/ppk.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

#include "testing/gnss_sim/crinex_writer.h"
#include "testing/gnss_sim/gnss_sim.h"
#include "testing/peers.h"

#include <QProcess>
#include <zlib.h>
#include "testing/build_paths.h"

namespace quarlis::app {
namespace {

// Post-processes simulated logs with the real tools, once for each way of giving the base, and
// checks the fixed epochs against the simulated path. The tools are linked into a bin folder for
// runPpkWith, with the project's ppk.conf in its parent, where ppkConfFile looks first. The
// gga.txt of the same simulation is then read back through gpsbabel.
TEST(PpkAccuracy, FixedEpochsFollowTheTruePathInUtc)
{
  QTemporaryDir tools;
  QDir().mkpath(tools.filePath("bin"));
  ASSERT_TRUE(QFile::link("/usr/bin/convbin", tools.filePath("bin/convbin"))) << "install rtklib";
  ASSERT_TRUE(QFile::link("/usr/bin/rnx2rtkp", tools.filePath("bin/rnx2rtkp")));
  ASSERT_TRUE(QFile::link(QString::fromStdString(quarlis::testing::crx2rnxProgram()), tools.filePath("bin/crx2rnx")));
  ASSERT_TRUE(QFile::copy(QString::fromStdString(quarlis::testing::sourcePath("tools/ppk/ppk.conf")), tools.filePath("ppk.conf")));

  // RTCM observations carry only the time of week: convbin places them in the
  // current week, so the simulated logs are an hour old.
  const double gps = double(QDateTime::currentSecsSinceEpoch()) - 3600 - 315964800.0 + 18;
  gnsssim::SimOptions o;
  // Time is split into whole weeks of 604800 seconds and the rest, floored so that the simulation
  // starts on a full second.
  o.gpsWeek = int(gps / 604800);
  o.gpsSecondsOfWeek = std::floor(gps - o.gpsWeek * 604800.0);
  o.duration = 90;
  // A rover walking a 15 m circle 60 m east of the base.
  o.rover = [&](double t) {
    // One full turn in the 90 seconds of the log, about 1 m/s, keeps the rover between 45 and 75 m
    // east of the base.
    const double a = t / 90 * 2 * M_PI;
    const double east = 60 + 15 * std::cos(a), north = 15 * std::sin(a);
    // A degree of longitude shrinks with the cosine of the latitude. The check below uses the same
    // factor, so the conversion itself adds next to no error.
    const double mPerDegLat = 111132.9, mPerDegLon = 111132.9 * std::cos(o.base.lat * M_PI / 180);
    return gnsssim::Geodetic{o.base.lat + north / mPerDegLat, o.base.lon + east / mPerDegLon, o.base.h + 1.5};
  };
  QTemporaryDir scan;
  const auto truth = gnsssim::writeSimulatedLogs(scan.path().toStdString(), o);
  // An empty bag is enough: runPpkWith uses only its folder.
  QFile bag(scan.filePath("scan.bag"));
  ASSERT_TRUE(bag.open(QIODevice::WriteOnly));
  bag.close();

  // The base as the scanner received it, and as a station's Compact RINEX, plain and gzipped.
  QProcess convbin;
  convbin.start("convbin", {"-r", "rtcm3", "-v", "3.04", "-od", "-os", "-o", scan.filePath("ref.rnx"),
                            scan.filePath("diff_data.rtcm")});
  ASSERT_TRUE(convbin.waitForFinished());
  QFile rinex(scan.filePath("ref.rnx"));
  ASSERT_TRUE(rinex.open(QIODevice::ReadOnly));
  const std::string compact = gnsssim::compressRinex(rinex.readAll().toStdString());
  QFile crx(scan.filePath("ref.crx"));
  ASSERT_TRUE(crx.open(QIODevice::WriteOnly));
  crx.write(compact.data(), qint64(compact.size()));
  crx.close();
  // The .gz suffix sends this one through gunzip before crx2rnx; ref.crx goes to crx2rnx directly.
  gzFile gz = gzopen(QFile::encodeName(scan.filePath("ABCD00FRA_R.crx.gz")).constData(), "wb");
  gzwrite(gz, compact.data(), unsigned(compact.size()));
  gzclose(gz);

  // Keys take the form of the CSV's first column, with T between date and time and Z at the end,
  // so that epochs match as plain text.
  QHash<QString, gnsssim::Geodetic> byTime;
  for (const auto& e : truth)
    byTime.insert(QString::fromStdString(e.utc).replace(' ', 'T') + 'Z', e.rover);
  // A u-blox raw log carries no base position: it is given as typed.
  const QString baseLlh = QString::number(o.base.lat, 'f', 9) + ", " + QString::number(o.base.lon, 'f', 9) + ", " +
                          QString::number(o.base.h, 'f', 4);
  // The empty name passes no base, so the run takes diff_data.rtcm from the scan folder. Each run
  // replaces the CSV of the one before.
  for (const char* base : {"", "ref.crx", "ABCD00FRA_R.crx.gz", "ref.rnx", "base.ubx"}) {
    SCOPED_TRACE(base);
    const bool ubx = QString::fromLatin1(base).endsWith(".ubx");
    const PpkResult r = runPpkWith(tools.filePath("bin"), scan.filePath("scan.bag"),
                                   *base ? std::optional<QString>(scan.filePath(base)) : std::nullopt,
                                   ubx ? std::optional<QString>(baseLlh) : std::nullopt);
    ASSERT_TRUE(r.ok) << r.errorKey.toStdString();
    QFile csv(scan.filePath("EXPORT_quarlis/ppk_fixes.csv"));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    int fixed = 0;
    for (const QByteArray& line : csv.readAll().split('\n')) {
      if (line.isEmpty())
        continue;
      const QList<QByteArray> f = line.split(',');
      ASSERT_EQ(f.size(), 5) << line.toStdString();
      const QString time = QString::fromLatin1(f[0]);
      ASSERT_TRUE(byTime.contains(time)) << "no simulated epoch at " << time.toStdString();
      // Quality 4 is a fixed solution; the others are not held to centimetres.
      if (f[4] != "4")
        continue;
      const auto want = byTime.value(time);
      const double dn = (f[1].toDouble() - want.lat) * 111132.9;
      const double de = (f[2].toDouble() - want.lon) * 111132.9 * std::cos(want.lat * M_PI / 180);
      // The limit is 3 cm on the ground, about 0.00000027 degrees of latitude.
      EXPECT_LT(std::hypot(dn, de), 0.03) << time.toStdString();
      ++fixed;
    }
    // Without a minimum, a run with no fixed epoch would pass the distance check untested.
    EXPECT_GT(fixed, 60) << r.message.toStdString();
  }

  // gga.txt as gpsbabel reads it: every epoch, on the true path.
  const std::string date = truth.front().utc.substr(0, 4) + truth.front().utc.substr(5, 2) + truth.front().utc.substr(8, 2);
  // GGA sentences carry the time of day but no date, so the day is taken from the first epoch.
  const auto babel = quarlis::testing::runPeer({"gpsbabel", "-t", "-i", "nmea,date=" + date, "-f", scan.filePath("gga.txt").toStdString(), "-o",
                                       "unicsv,utc=0", "-F", "-"},
                                      "gpsbabel");
  ASSERT_EQ(babel.exitCode, 0) << babel.err;
  EXPECT_EQ(babel.err.find("checksum"), std::string::npos) << babel.err;
  const QList<QByteArray> rows = QByteArray::fromStdString(babel.out).split('\n');
  const QList<QByteArray> header = rows.value(0).trimmed().split(',');
  // Columns are looked up by name, so the test does not depend on their order.
  const qsizetype latCol = header.indexOf("Latitude"), lonCol = header.indexOf("Longitude"),
                  timeCol = header.indexOf("Time");
  ASSERT_TRUE(latCol >= 0 && lonCol >= 0 && timeCol >= 0) << rows.value(0).toStdString();
  size_t points = 0;
  for (qsizetype i = 1; i < rows.size(); ++i) {
    const QList<QByteArray> f = rows[i].trimmed().split(',');
    if (f.size() <= std::max({latCol, lonCol, timeCol}))
      continue;
    // Stops before truth is read past its end if gpsbabel gives more points than were simulated.
    ASSERT_LT(points, truth.size());
    const auto& want = truth[points];
    EXPECT_EQ(f[timeCol].left(8).toStdString(), want.utc.substr(11, 8));
    EXPECT_NEAR(f[latCol].toDouble(), want.rover.lat, 1e-6);
    EXPECT_NEAR(f[lonCol].toDouble(), want.rover.lon, 1e-6);
    ++points;
  }
  EXPECT_EQ(points, truth.size());
}

}  // namespace
}  // namespace quarlis::app
