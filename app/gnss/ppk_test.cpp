/*
 * Checks the post-processing without real receiver logs: the parsers and the key mapping are
 * called directly, the remembered base goes through AppModel and Prefs, and whole runs use small
 * shell scripts in place of the RTKLIB tools. The scripts take their orders from FAKE_ environment
 * variables and append their arguments to a log, which shows the test how each tool was called.
 * One set of tools and input files serves all cases, while each case gets its own scan folder and
 * log. The last test calls the real rnx2rtkp with the project's configuration.
 */
#include "app/gnss/ppk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include "app/core/prefs.h"
#include "app/models/app_model.h"
#include "testing/build_paths.h"
#include "testing/peers.h"

namespace quarlis::app {
namespace {

// A missing file and an empty one both read as empty, so a test that cares must check existence
// apart.
QByteArray read(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates missing parent folders. The ASSERT leaves only this helper, so the calling test goes on
// after a failure. Scripts need the execute bit to be started as programs.
void write(const QString& path, const QByteArray& bytes, bool executable = false)
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(bytes);
  f.close();
  if (executable)
    f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

TEST(Ppk, ParseLlh)
{
  struct Case {
    std::optional<QString> text;
    std::optional<QStringList> want;
  };
  // Runs of mixed separators collapse into one, and decimal commas fail since they split a number
  // in two. Two numbers or four are refused as a whole, with no partial result.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"48.1,2.2;95", QStringList{"48.1", "2.2", "95"}},
      {"  48.1 ,, 2.2 ;\t95.25 ", QStringList{"48.1", "2.2", "95.25"}},
      {"-33.9 18.5 12", QStringList{"-33.9", "18.5", "12"}},
      {"48.1 2.2", std::nullopt},
      {"48.1 2.2 95 3", std::nullopt},
      {"48,1 2,2 95", std::nullopt},  // four parts
      {"48.1 east 95", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>").toStdString());
    EXPECT_EQ(parseLlh(c.text), c.want);
  }
}

TEST(Ppk, PosToFixes)
{
  struct Case {
    const char* name;
    QByteArray pos;
    QByteArray csv;
    PosStats stats;
  };
  const QByteArray header = "% program   : RTKLIB ver.2.4.3 b34\n%  UTC                   latitude(deg) longitude(deg)  height(m)   Q  ns\n";
  // The qualities 1 to 5 become 4, 5, 0, 2 and 1. Quality 3 has no counter of its own, so five
  // epochs stand against four counted ones. The unreadable lines have, in turn, five fields
  // instead of six, a latitude that is no number, and a quality 1.5 that toInt refuses.
  const Case cases[] = {
      {"qualities",
       header + "2024/03/05 12:34:56.000   48.123456789   2.123456789    95.1234   1   9   0.0\n"
                "2024/03/05 12:34:56.200   48.1 2.2 95 2 9\n"
                "2024/03/05 12:34:56.400   -48.1 -2.2 -95 3 9\n"
                "2024/03/05 12:34:56.600   48.1 2.2 95 4 9\n"
                "\n   \n"
                "2024/03/05 12:34:56.800   48.1 2.2 95 5 9\n",
       "2024/03/05T12:34:56.000Z,48.123456789,2.123456789,95.1234,4\n"
       "2024/03/05T12:34:56.200Z,48.100000000,2.200000000,95.0000,5\n"
       "2024/03/05T12:34:56.400Z,-48.100000000,-2.200000000,-95.0000,0\n"
       "2024/03/05T12:34:56.600Z,48.100000000,2.200000000,95.0000,2\n"
       "2024/03/05T12:34:56.800Z,48.100000000,2.200000000,95.0000,1\n",
       {5, 1, 1, 1, 1}},
      {"short and unreadable lines", header + "2024/03/05 12:34:56.000 48.1 2.2 95\n"
                                              "2024/03/05 12:34:56.000 x 2.2 95 1\n"
                                              "2024/03/05 12:34:56.000 48.1 2.2 95 1.5\n",
       "", {}},
      {"empty", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    write(dir.filePath("ppk.pos"), c.pos);
    const PosStats s = posToFixes(dir.filePath("ppk.pos"), dir.filePath("ppk_fixes.csv"));
    EXPECT_EQ(s, c.stats);
    // read gives the same for a missing file, so this makes sure the CSV is written even with
    // nothing in it.
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("ppk_fixes.csv")));
    EXPECT_EQ(read(dir.filePath("ppk_fixes.csv")), c.csv);
  }
}

// The base and its position are kept under keys that end in the project root, so each project has
// its own. Leaving out the position differs from passing an empty optional: the first keeps the
// stored one, the second removes it.
TEST(Ppk, SetPpkBaseRemembersPerProjectRoot)
{
  QTemporaryDir dir;
  const QString root = dir.path();
  AppModel m;
  m.folder = root;
  const QString base = root + "/base.obs";

  m.setPpkBase(base, std::optional<QString>("48.1 2.2 95"));
  EXPECT_EQ(m.ppkBase, base);
  EXPECT_EQ(m.ppkBaseLlh, "48.1 2.2 95");
  EXPECT_EQ(Prefs::value("ppkBaseFile:" + root).toString(), base);
  EXPECT_EQ(Prefs::value("ppkBaseLlh:" + root).toString(), "48.1 2.2 95");

  // No position given: the current one stays.
  m.setPpkBase(root + "/other.ubx");
  EXPECT_EQ(m.ppkBaseLlh, "48.1 2.2 95");
  EXPECT_EQ(Prefs::value("ppkBaseFile:" + root).toString(), root + "/other.ubx");

  // An explicit "no position" removes it.
  m.setPpkBase(base, std::optional<QString>());
  EXPECT_FALSE(m.ppkBaseLlh);
  EXPECT_FALSE(Prefs::contains("ppkBaseLlh:" + root));

  // No base: both forgotten.
  m.setPpkBase(base, std::optional<QString>("1 2 3"));
  m.setPpkBase(std::nullopt);
  EXPECT_FALSE(m.ppkBase);
  EXPECT_FALSE(m.ppkBaseLlh);
  EXPECT_FALSE(Prefs::contains("ppkBaseFile:" + root));
  EXPECT_FALSE(Prefs::contains("ppkBaseLlh:" + root));

  // A file as the accepted folder: its parent is the root.
  m.folder = root + "/scan.bag";
  m.setPpkBase(base, std::optional<QString>("1 2 3"));
  EXPECT_EQ(Prefs::value("ppkBaseFile:" + root).toString(), base);
  m.setPpkBase(std::nullopt);
}

// --- runPpk with stand-in tools ----------------------------------------------

// Stand-ins that log their arguments and write what the case asks through
// the environment (FAKE_* variables).
const char* kConvbin = R"(#!/bin/sh
echo "convbin $*" >> "$FAKE_LOG"
out=; nav=; last=
while [ $# -gt 0 ]; do
  case "$1" in
    -o) out="$2"; shift ;;
    -n) nav="$2"; shift ;;
  esac
  last="$1"; shift
done
case "$last" in
  *RTK_*|*rtk_*) [ -n "$FAKE_ROVER_FAIL" ] && exit 3 ;;
  *bad*) exit 4 ;;
esac
[ -n "$out" ] && echo OBS > "$out"
[ -n "$nav" ] && echo NAV > "$nav"
exit 0
)";
const char* kRnx2rtkp = R"(#!/bin/sh
echo "rnx2rtkp $*" >> "$FAKE_LOG"
conf=; out=
while [ $# -gt 0 ]; do
  case "$1" in
    -k) conf="$2"; shift ;;
    -o) out="$2"; shift ;;
  esac
  shift
done
cp "$conf" "$FAKE_LOG.conf"
[ -n "$FAKE_POS" ] && cp "$FAKE_POS" "$out"
exit ${FAKE_SOLVE_EXIT:-0}
)";
// Covers both ways baseObservations calls it: with a dash as third argument the input goes to
// standard output, otherwise base.crx is copied to base.rnx.
const char* kCrx2rnx = R"(#!/bin/sh
echo "crx2rnx $*" >> "$FAKE_LOG"
if [ "$3" = "-" ]; then cat "$2"; else cp "$2" "${2%.crx}.rnx"; fi
)";

// Sets a variable for the tools, which inherit this process's environment, and removes it at the
// end of the scope so that no case affects the next. An earlier value is not put back.
struct Env {
  QByteArray name;
  Env(const char* n, const QByteArray& v) : name(n) { qputenv(n, v); }
  ~Env() { qunsetenv(name.constData()); }
};

TEST(Ppk, RunWithStandInTools)
{
  QTemporaryDir root;
  const QString tools = root.filePath("ppk/bin");
  write(tools + "/convbin", kConvbin, true);
  write(tools + "/rnx2rtkp", kRnx2rtkp, true);
  write(tools + "/crx2rnx", kCrx2rnx, true);
  // The indented ant2-postype checks that the option is found behind blanks. The file sits in the
  // parent of bin, the first place ppkConfFile tries.
  write(root.filePath("ppk/ppk.conf"), "pos1-posmode =kinematic\n  ant2-postype =rinexhead\nout-timesys =utc\n");
  const QString goodPos = root.filePath("good.pos");
  write(goodPos, "% header\n2024/03/05 12:00:00.000 48.1 2.2 95 1 9\n2024/03/05 12:00:00.200 48.1 2.2 95 2 9\n");
  const QString thinPos = root.filePath("thin.pos");
  // Five fields only, so the line is skipped and the run ends with ppk_no_epoch although the .pos
  // is not empty.
  write(thinPos, "% header\n2024/03/05 12:00:00.000 48.1 2.2\n");
  QByteArray gz;
  {
    const QString crx = root.filePath("ref.crx");
    write(crx, "1.0                 COMPACT RINEX FORMAT\nbody\n");
    gzFile g = gzopen(QFile::encodeName(root.filePath("ABCD00FRA_R_20240650000_01D_30S_MO.crx.gz")).constData(), "wb");
    const QByteArray body = read(crx);
    gzwrite(g, body.constData(), unsigned(body.size()));
    gzclose(g);
  }
  write(root.filePath("base.crx"), "CRX stream\n");
  write(root.filePath("base.ubx"), "\xb5\x62");
  // The convbin script exits with 4 for a last argument containing bad and writes nothing, so the
  // base's observations are missing.
  write(root.filePath("bad.rtcm"), "x");
  write(root.filePath("base.24o"), "RINEX OBS\n");

  struct Case {
    const char* name;
    bool tools = true, conf = true, rover = true, diffData = true;
    QString baseFile;  // in root
    std::optional<QString> llh;
    QString pos;  // what the solver writes
    const char* roverFail = nullptr;
    const char* solveExit = nullptr;
    QString want;           // error key, or the success message
    QStringList logHas = {};   // in the tools' log
    QStringList confHas = {};  // in the configuration the solver got
  };
  // The first four end before any tool runs. An exit code of 3 from the rover conversion or 7 from
  // the solver must appear after the colon of the key, while a failed base conversion carries no
  // code.
  const Case cases[] = {
      {"no tools", false, true, true, true, {}, {}, goodPos, nullptr, nullptr, "ppk_no_tools"},
      {"no configuration", true, false, true, true, {}, {}, goodPos, nullptr, nullptr, "ppk_no_conf"},
      {"no rover", true, true, false, true, {}, {}, goodPos, nullptr, nullptr, "ppk_no_rover"},
      {"no base", true, true, true, false, {}, {}, goodPos, nullptr, nullptr, "ppk_no_base"},
      {"scanner corrections as the base", true, true, true, true, {}, {}, goodPos, nullptr, nullptr,
       "1 fixed cm, 1 float", {"-r rtcm3 -v 3.04 -od -os -f 5 -o", "diff_data.rtcm"}, {"ant2-postype =rinexhead"}},
      {"rover conversion fails", true, true, true, true, {}, {}, goodPos, "1", nullptr, "ppk_rover_failed:3"},
      {"base conversion fails", true, true, true, true, "bad.rtcm", {}, goodPos, nullptr, nullptr,
       "ppk_base_failed"},
      {"gzipped compact RINEX", true, true, true, true, "ABCD00FRA_R_20240650000_01D_30S_MO.crx.gz", {}, goodPos,
       nullptr, nullptr, "1 fixed cm, 1 float", {"crx2rnx -f "}},
      {"compact RINEX to standard output", true, true, true, true, "base.crx", {}, goodPos, nullptr, nullptr,
       "1 fixed cm, 1 float", {"base.crx -"}},
      {"u-blox base with its navigation", true, true, true, true, "base.ubx", {}, goodPos, nullptr, nullptr,
       "1 fixed cm, 1 float", {"-r ubx -v 3.04", "base.nav"}},
      {"RINEX base copied", true, true, true, true, "base.24o", {"48.1,2.2;95"}, goodPos, nullptr, nullptr,
       "1 fixed cm, 1 float", {},
       {"ant2-postype       =llh", "ant2-pos1          =48.1", "ant2-pos2          =2.2",
        "ant2-pos3          =95"}},
      {"two numbers give no override", true, true, true, true, "base.24o", {"48.1 2.2"}, goodPos, nullptr, nullptr,
       "1 fixed cm, 1 float", {}, {"ant2-postype =rinexhead"}},
      {"no solution", true, true, true, true, {}, {}, {}, nullptr, "7", "ppk_solve_failed:7"},
      {"no usable epoch", true, true, true, true, {}, {}, thinPos, nullptr, nullptr, "ppk_no_epoch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir scan;
    const QString bag = scan.filePath("scan_20240305123456.bag");
    write(bag, "bag");
    // The lower-case name checks that the rover log is found whatever its case.
    if (c.rover)
      write(scan.filePath("rtk_0001.bin"), "rover");
    if (c.diffData)
      write(scan.filePath("diff_data.rtcm"), "base");
    // The tools append to the log, so every case needs its own; the number is the case's place in
    // the array.
    const QString log = root.filePath(QStringLiteral("log_%1").arg(&c - cases));
    Env logEnv("FAKE_LOG", QFile::encodeName(log));
    Env posEnv("FAKE_POS", QFile::encodeName(c.pos));
    Env roverEnv("FAKE_ROVER_FAIL", c.roverFail ? c.roverFail : "");
    Env solveEnv("FAKE_SOLVE_EXIT", c.solveExit ? c.solveExit : "0");
    if (!c.conf)
      QFile::rename(root.filePath("ppk/ppk.conf"), root.filePath("ppk/ppk.conf.off"));
    const PpkResult r =
        runPpkWith(c.tools ? std::optional<QString>(tools) : std::nullopt, bag,
                   c.baseFile.isEmpty() ? std::nullopt : std::optional<QString>(root.filePath(c.baseFile)), c.llh);
    // Put back before the checks, because the next case uses the same folder.
    if (!c.conf)
      QFile::rename(root.filePath("ppk/ppk.conf.off"), root.filePath("ppk/ppk.conf"));
    EXPECT_EQ(r.ok ? r.message : r.errorKey, c.want);
    const QString logText = QString::fromUtf8(read(log));
    for (const QString& s : c.logHas)
      EXPECT_TRUE(logText.contains(s)) << s.toStdString() << "\n" << logText.toStdString();
    const QString conf = QString::fromUtf8(read(log + ".conf"));
    for (const QString& s : c.confHas)
      EXPECT_TRUE(conf.contains(s)) << s.toStdString() << "\n" << conf.toStdString();
    const QString exportDir = scan.filePath("EXPORT_quarlis");
    // These four are found before the export folder is made, so it must not exist.
    if (c.want == "ppk_no_tools" || c.want == "ppk_no_conf" || c.want == "ppk_no_rover" || c.want == "ppk_no_base") {
      EXPECT_FALSE(QFileInfo::exists(exportDir));
    }
    if (r.ok) {
      EXPECT_EQ(read(exportDir + "/ppk_fixes.csv"),
                "2024/03/05T12:00:00.000Z,48.100000000,2.200000000,95.0000,4\n"
                "2024/03/05T12:00:00.200Z,48.100000000,2.200000000,95.0000,5\n");
      EXPECT_EQ(read(exportDir + "/ppk_stats.txt"), "# epoques=2 fixed(cm)=1 float=1 dgps=0 single=0\n");
    }
    // The CSV and the counters are written before the run is refused, so the zero counts can be
    // read here.
    if (c.want == "ppk_no_epoch") {
      EXPECT_EQ(read(exportDir + "/ppk_fixes.csv"), "");
      EXPECT_EQ(read(exportDir + "/ppk_stats.txt"), "# epoques=0 fixed(cm)=0 float=0 dgps=0 single=0\n");
    }
    // The private folder of the run is gone.
    static const QRegularExpression roverObs(QStringLiteral("-o (\\S+)/rover\\.obs"));
    // The folder's name is taken from the convbin call in the log. Runs that stop before convbin
    // have no match and nothing to check.
    const auto m = roverObs.match(logText);
    if (m.hasMatch()) {
      EXPECT_FALSE(QFileInfo::exists(m.captured(1))) << m.captured(1).toStdString();
    }
  }
}

TEST(Ppk, ErrorTextKeys)
{
  EXPECT_EQ(ppkErrorTextKey("ppk_rover_failed:3"), "ppk_err_rover_failed");
  // Only the first colon counts: the message behind it, with its own colon, is dropped.
  EXPECT_EQ(ppkErrorTextKey("ppk_exception:disk full: yes"), "ppk_err_exception");
  EXPECT_EQ(ppkErrorTextKey("ppk_no_tools"), "ppk_err_no_tools");
}

}  // namespace
}  // namespace quarlis::app

namespace quarlis::app {
namespace {

// The shipped configuration is one RTKLIB reads without complaint, in UTC.
TEST(Ppk, ShippedConfigurationIsValidForRtklib)
{
  const QString conf = QString::fromStdString(quarlis::testing::sourcePath("tools/ppk/ppk.conf"));
  // posToFixes marks every time with Z, so the solver has to write UTC.
  EXPECT_TRUE(QString::fromUtf8(read(conf)).contains(QRegularExpression("\\nout-timesys\\s*=utc\\n")));
  QTemporaryDir dir;
  // The observation files do not exist: the run only has to load the configuration, so its exit
  // code is not checked.
  const auto r = quarlis::testing::runPeer(
      {"rnx2rtkp", "-k", conf.toStdString(), "-o", dir.filePath("out.pos").toStdString(),
       dir.filePath("none.obs").toStdString(), dir.filePath("none2.obs").toStdString()},
      "rtklib");
  // If the program were missing, its error text could hold no complaint and the next check would
  // prove nothing.
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.err.find("invalid option"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quarlis::app
