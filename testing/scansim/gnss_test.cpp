// Where scansim puts its building on the Earth, and the NMEA it writes.
#include "testing/scansim/gnss.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quarlis::scansim {
namespace {

TEST(ScansimGnss, HeadingIsTheBearingOfTheWorldXAxis) {
    struct Case {
        double heading;
        talvex::Vec3 x, y;  // east-north-up of the world's +x and +y
    };
    for (const Case& c : {Case{0, {0, 1, 0}, {-1, 0, 0}}, Case{90, {1, 0, 0}, {0, 1, 0}},
                          Case{180, {0, -1, 0}, {1, 0, 0}}, Case{-90, {-1, 0, 0}, {0, -1, 0}}}) {
        SCOPED_TRACE(c.heading);
        GnssOptions g;
        g.headingDeg = c.heading;
        const talvex::Vec3 ex = enuOfWorld(g, {1, 0, 0}), ey = enuOfWorld(g, {0, 1, 0}), up = enuOfWorld(g, {0, 0, 2});
        EXPECT_NEAR(ex.x, c.x.x, 1e-12);
        EXPECT_NEAR(ex.y, c.x.y, 1e-12);
        EXPECT_NEAR(ey.x, c.y.x, 1e-12);
        EXPECT_NEAR(ey.y, c.y.y, 1e-12);
        EXPECT_EQ(up.z, 2);
    }
    // 100 m north at 45 degrees: 100 / 111131.745 degrees of latitude.
    GnssOptions g;
    g.latitude = 45;
    g.longitude = 7;
    g.height = 300;
    const talvex::Vec3 p = geodeticOfWorld(g, {100, 0, 1.5});
    EXPECT_NEAR(p.x, 45 + 100 / 111131.745, 1e-9);
    EXPECT_EQ(p.y, 7);
    EXPECT_EQ(p.z, 301.5);
}

TEST(ScansimGnss, NmeaSentences) {
    EXPECT_EQ(ggaSentence(36610.25, 48.1173, 11.516666666666667, 4, 8, 0.9, 545.4),
              "$GNGGA,101010.25,4807.0380000,N,01131.0000000,E,4,08,0.9,545.400,M,0.000,M,,*42");
    const std::string south = ggaSentence(86399.995, -33.5, -70.25, 1, 12, 1.6, -3);
    EXPECT_EQ(south.substr(0, 56), "$GNGGA,000000.00,3330.0000000,S,07015.0000000,W,1,12,1.6");
    // The checksum: the exclusive or of every character between $ and *.
    unsigned sum = 0;
    for (size_t i = 1; south[i] != '*'; ++i) sum ^= static_cast<unsigned char>(south[i]);
    EXPECT_EQ(std::stoul(south.substr(south.find('*') + 1), nullptr, 16), sum);
}

}  // namespace
}  // namespace quarlis::scansim
