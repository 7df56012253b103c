/*
 * Runs the export of press times on small index files while the process uses a French locale,
 * whose decimal comma would spoil both number reading and the comma-separated result. Each case
 * checks the log, the published variable and the remembered folder. The last part checks what a
 * child process would inherit.
 */
#include "engine/extraction/station_presses.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "engine/core/common/env.h"
#include "engine/extraction/pose_checks.h"
#include "testing/peers.h"

using namespace talvex;
using quarlis::testing::TempDir;

TEST(StationPresses, PublishedWithPointDecimalsUnderAFrenchLocale) {
    // The process locale as the desktop application sets it from the user's
    // environment.
    const char* before = std::getenv("LC_ALL");
    // Copied because the setenv below may invalidate the pointer from getenv.
    const std::string saved = before ? before : "";
    ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << "the fr_FR.UTF-8 locale is missing (scripts/install-deps)";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");

    struct Case {
        const char* name;
        std::optional<std::string> index;  // photos360/index.csv, none: no file
        const char* published;
        const char* logLine;  // "" when nothing is logged
    };
    // In the first case "solo" has no second field, "abc" is no number and the second field of
    // "p4;;9" is empty, so 12.5, 3.25 and 7 remain and are sorted. Further down, 0.0005 is printed
    // with three decimals as 0.001.
    const Case cases[] = {
        {"the six lines", "p1;12.5;x\np2; 3.25 \nsolo\np3;abc\np4;;9\n;7\n", "3.250,7.000,12.500",
         "stations : 3 appui(s) STATION lus dans photos360/index.csv\n"},
        {"CR LF line ends", "p1;12.5;x\r\np2;\t3.25\t\r\n;7\r\n", "3.250,7.000,12.500",
         "stations : 3 appui(s) STATION lus dans photos360/index.csv\n"},
        {"CR line ends", "p1;12.5\rp2;3.25\r", "3.250,12.500",
         "stations : 2 appui(s) STATION lus dans photos360/index.csv\n"},
        {"duplicates stay", "a;5;x\nb;5.0\nc;0.0005\n", "0.001,5.000,5.000",
         "stations : 3 appui(s) STATION lus dans photos360/index.csv\n"},
        {"nan and inf are no press", "a;nan\nb;inf\nc;-inf\nd;NaN\ne;2.5\n", "2.500",
         "stations : 1 appui(s) STATION lus dans photos360/index.csv\n"},
        {"a decimal comma is not a number", "a;3,25\n", "", ""},
        {"no press line", "titre;date\n", "", ""},
        {"not UTF-8", std::string("a;4\n\xff\xfe;5\n"), "", ""},
        {"missing file", std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scan;
        if (c.index) {
            std::filesystem::create_directories(scan.file("photos360"));
            quarlis::testing::writeFile(scan.file("photos360/index.csv"), *c.index);
        }
        // A leftover value shows that the cases without presses really overwrite the variable.
        setEnvVar("DODUZ_VARU_STATION_PRESSES", "stale");
        VaruBridge::setLastScanDir("");
        testing::internal::CaptureStderr();
        VaruBridge::exportStationPresses(scan.path());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logLine);
        EXPECT_EQ(getEnv("DODUZ_VARU_STATION_PRESSES"), std::optional<std::string>(c.published));
        EXPECT_EQ(VaruBridge::lastScanDir(), scan.path());
    }
    // The locale is shared by the whole process and must not reach later tests.
    std::setlocale(LC_ALL, "C");
    if (before)
        ::setenv("LC_ALL", saved.c_str(), 1);
    else
        ::unsetenv("LC_ALL");

    // A child started afterwards sees the value.
    bool inherited = false;
    // The last case had no file, so the variable must be present with nothing after the equals
    // sign, not absent.
    for (const std::string& e : childEnvironment()) inherited |= e == "DODUZ_VARU_STATION_PRESSES=";
    EXPECT_TRUE(inherited);
    setEnvVar("DODUZ_VARU_STATION_PRESSES", std::nullopt);
    VaruBridge::setLastScanDir("");
}
