// The plan entries through the built library, as the application calls them:
// failure codes, the full-length texts, the level request, erase zones, and
// the self-test.
#include "engine/plan/plan_entries.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/io/cloud_writers.h"
#include "testing/peers.h"
#include "testing/talvex_library.h"

namespace {

using quarlis::testing::TalvexLibrary;
using Text = int32_t(int64_t, char*, int32_t);
using RefText = int32_t(int64_t, int64_t, char*, int32_t);
using LevelText = int32_t(int64_t, const char*, char*, int32_t);
namespace P = talvex::Plan2D;

// Looks up the C functions by name when constructed. The signatures are stated by hand, so a
// changed export must be changed here too: a name lookup carries no type to compare.
struct Entries {
    Text* plan = TalvexLibrary::get().fn<Text>("doduz_plan2d");
    RefText* planRef = TalvexLibrary::get().fn<RefText>("doduz_plan2d_ref");
    LevelText* level = TalvexLibrary::get().fn<LevelText>("doduz_plan2d_level");
    RefText* panels = TalvexLibrary::get().fn<RefText>("doduz_surface_panels");
    int32_t (*selftest)(double*) = TalvexLibrary::get().fn<int32_t(double*)>("doduz_plan2d_selftest");
    int64_t (*open)(const char*) = TalvexLibrary::get().fn<int64_t(const char*)>("doduz_open_cloud_file");
    void (*close)(int64_t) = TalvexLibrary::get().fn<void(int64_t)>("doduz_close_cloud");
    int64_t (*fill)(int64_t, int64_t, float*, uint8_t*) =
        TalvexLibrary::get().fn<int64_t(int64_t, int64_t, float*, uint8_t*)>("doduz_cloud_fill");
};

// Built on first use and then shared, so the lookups happen once per run.
const Entries& lib() {
    static const Entries e;
    return e;
}

// A text read as the binding reads it: a first buffer, then one retry.
template <class Call>
std::string readText(Call call, int32_t first = 64) {
    // Filling with X makes bytes the library did not write visible in a comparison.
    std::vector<char> buf(size_t(first), 'X');
    int32_t n = call(buf.data(), first);
    // Failures become text such as "error -3", so tests can compare good and failed calls with one
    // string equality.
    if (n < 0) return "error " + std::to_string(n);
    // The text fits only if its length is below the capacity, as the NUL takes one byte: 63
    // characters fit in 64, while 64 come back cut and need the retry.
    if (n < first) return std::string(buf.data(), size_t(n));
    buf.assign(size_t(n) + 1, 'X');
    // The second call must report the same length, otherwise the buffer sized from the first would
    // be wrong.
    EXPECT_EQ(call(buf.data(), n + 1), n);
    return std::string(buf.data(), size_t(n));
}

// Opened in the library from a PLY file; closed with the fixture.
class Opened {
public:
    // Member initialisers run before this body, so the temporary directory already exists when the
    // path is formed.
    explicit Opened(const talvex::PointCloud& cloud) {
        const std::string path = dir_.file("c.ply");
        talvex::PointCloudExporter::writePLY(cloud, path, talvex::PLYAttributes::none());
        handle = lib().open(path.c_str());
    }
    // The body runs before dir_ is destroyed, so the cloud is closed while its directory object
    // still lives. A handle that did not open is left alone.
    ~Opened() {
        if (handle > 0) lib().close(handle);
    }
    int64_t handle = -1;

private:
    quarlis::testing::TempDir dir_;
};

// An L-shaped flat of two rooms, 0.2 m walls with a door between them, a
// table, floor and ceiling from 0 to 2.6 m; seeded jitter.
talvex::PointCloud flat() {
    talvex::PointCloud c;
    uint64_t s = 11;
    // Unsigned arithmetic wraps, so the sequence is the same in every run. The shift keeps 53 bits
    // and the divisor is 2^53, giving a fraction from 0 to below 1, then an offset within 5 mm
    // either way.
    auto jitter = [&] {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return float(double(s >> 11) / 9007199254740992.0 - 0.5) * 0.01f;
    };
    // Only x and y are disturbed; floor, ceiling and table heights stay exact.
    auto put = [&](float x, float y, float z) { c.x.push_back(x + jitter()), c.y.push_back(y + jitter()), c.z.push_back(z); };
    // The default door runs from 1 to 0, an interval no t can lie in, so a face without door
    // arguments is unbroken. The door bounds are distances along the face from its first point.
    auto face = [&](float x0, float y0, float x1, float y1, float doorFrom = 1, float doorTo = 0) {
        const float len = std::hypot(x1 - x0, y1 - y0);
        for (float t = 0; t <= len; t += 0.04f) {
            if (t > doorFrom && t < doorTo) continue;
            for (float z = 0.03f; z < 2.6f; z += 0.04f) put(x0 + (x1 - x0) * t / len, y0 + (y1 - y0) * t / len, z);
        }
    };
    // Inner faces of the outline (0,0) (8,0) (8,6) (4,6) (4,4) (0,4), outer
    // faces 0.2 m out; the wall on x = 3.9 from y = 0 to 4, in line with the
    // one above it, with a door at y 1-1.9.
    const float in[][2] = {{0, 0}, {8, 0}, {8, 6}, {4, 6}, {4, 4}, {0, 4}};
    const float out[][2] = {{-0.2f, -0.2f}, {8.2f, -0.2f}, {8.2f, 6.2f}, {3.8f, 6.2f}, {3.8f, 4.2f}, {-0.2f, 4.2f}};
    // The modulo joins the last corner back to the first, closing both outlines.
    for (int k = 0; k < 6; ++k) {
        face(in[k][0], in[k][1], in[(k + 1) % 6][0], in[(k + 1) % 6][1]);
        face(out[k][0], out[k][1], out[(k + 1) % 6][0], out[(k + 1) % 6][1]);
    }
    // Two faces 0.2 m apart form the dividing wall. Both start at y = 0, so the distances 1 and
    // 1.9 are also the door's y range.
    face(3.8f, 0, 3.8f, 4, 1, 1.9f), face(4.0f, 0, 4.0f, 4, 1, 1.9f);
    for (float x = 0.05f; x < 8; x += 0.05f)
        for (float y = 0.05f; y < 6; y += 0.05f) {
            // Leaves out the corner that makes the outline an L.
            if (x < 4 && y > 4) continue;
            put(x, y, 0), put(x, y, 2.6f);
            // The table top: 1.2 x 0.8 m at a height of 0.75 m, inside the larger room.
            if (x > 5.5f && x < 6.7f && y > 2 && y < 2.8f) put(x, y, 0.75f);
        }
    return c;
}

// Generated once and shared, so tests can compare what the library holds with the very points that
// were written.
const talvex::PointCloud& flatCloud() {
    static const talvex::PointCloud c = flat();
    return c;
}

// ---------------------------------------------------------------------------

TEST(PlanEntries, FailureCodesLeaveTheBufferAlone) {
    const Opened room(flatCloud());
    talvex::PointCloud few;
    // A 10 x 10 x 10 grid: i = 237 gives x = 7, y = 3, z = 0.6. With heights from 0 to 2.7 m it
    // has extent in every direction, yet the table below expects no plan from its 1000 points.
    for (int i = 0; i < 1000; ++i) few.x.push_back(float(i % 10)), few.y.push_back(float(i / 10 % 10)), few.z.push_back(float(i / 100) * 0.3f);
    const Opened small(few);
    ASSERT_GT(room.handle, 0);
    ASSERT_GT(small.handle, 0);
    // Above both open handles, since each of them is positive.
    const int64_t unknown = room.handle + small.handle + 1000;
    struct Case {
        const char* what;
        std::function<int32_t(char*, int32_t)> call;
        int32_t expected;
    };
    // The rows cover the three codes: -1 for the handle, -2 for no plan, -3 for the request. The
    // row with both a bad handle and a bad request fixes their order: the handle wins.
    const Case cases[] = {
        {"plan, unknown handle", [&](char* b, int32_t c) { return lib().plan(unknown, b, c); }, -1},
        {"plan ref, unknown handle", [&](char* b, int32_t c) { return lib().planRef(unknown, room.handle, b, c); }, -1},
        {"level, unknown handle", [&](char* b, int32_t c) { return lib().level(unknown, "{\"floor\":0,\"ceil\":2.6}", b, c); }, -1},
        {"level, unknown handle and a bad request", [&](char* b, int32_t c) { return lib().level(unknown, "[]", b, c); }, -1},
        {"panels, unknown handle", [&](char* b, int32_t c) { return lib().panels(unknown, 0, b, c); }, -1},
        {"plan, 1000 points", [&](char* b, int32_t c) { return lib().plan(small.handle, b, c); }, -2},
        {"plan ref, 1000 points", [&](char* b, int32_t c) { return lib().planRef(small.handle, room.handle, b, c); }, -2},
        {"level, 1000 points", [&](char* b, int32_t c) { return lib().level(small.handle, "{\"floor\":0,\"ceil\":2.6}", b, c); }, -2},
        // The band and the zone leave the room without a point.
        {"level, all erased", [&](char* b, int32_t c) {
             // The rectangle from (-1,-1) to (9,7) encloses the flat, whose outer faces reach from
             // -0.2 to 8.2 and 6.2.
             return lib().level(room.handle, "{\"floor\":0,\"ceil\":2.6,\"erase\":[[-1,-1,9,-1,9,7,-1,7]]}", b, c); }, -2},
        {"level, no point in the band", [&](char* b, int32_t c) { return lib().level(room.handle, "{\"floor\":10,\"ceil\":12}", b, c); }, -2},
        {"level, null request", [&](char* b, int32_t c) { return lib().level(room.handle, nullptr, b, c); }, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char buf[16];
        // A known fill, compared as a whole afterwards, shows a single stray byte, including a
        // NUL.
        std::memset(buf, 'X', sizeof buf);
        EXPECT_EQ(c.call(buf, sizeof buf), c.expected);
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(16, 'X'));
    }
    // No panels is an empty list, not a failure.
    EXPECT_EQ(readText([&](char* b, int32_t c) { return lib().panels(small.handle, 0, b, c); }), "{\"panels\":[]}");
}

TEST(PlanEntries, FullLengthTexts) {
    const Opened room(flatCloud());
    ASSERT_GT(room.handle, 0);
    struct Case {
        const char* what;
        std::function<int32_t(char*, int32_t)> call;
    };
    const Case cases[] = {
        {"levels", [&](char* b, int32_t c) { return lib().plan(room.handle, b, c); }},
        {"level", [&](char* b, int32_t c) { return lib().level(room.handle, "{\"floor\":0,\"ceil\":2.6}", b, c); }},
        {"panels", [&](char* b, int32_t c) { return lib().panels(room.handle, 0, b, c); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One mebibyte, asserted below to exceed the text, so this first read is complete and can
        // serve as the reference for the shorter ones.
        std::vector<char> buf(1 << 20, 'X');
        const int32_t n = c.call(buf.data(), int32_t(buf.size()));
        ASSERT_GT(n, 100);
        ASSERT_LT(n, int32_t(buf.size()));
        const std::string text(buf.data(), size_t(n));
        EXPECT_EQ(buf[size_t(n)], '\0');
        // Parsing without exceptions; a discarded value means the text is not valid JSON.
        EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded());
        // Cap 0 and below: the length, nothing written.
        for (int32_t cap : {0, -1, INT32_MIN}) {
            // The buffer is real and only the capacity forbids writing, so a missing capacity
            // check would show here.
            std::vector<char> none(8, 'X');
            EXPECT_EQ(c.call(none.data(), cap), n);
            EXPECT_EQ(std::string(none.data(), 8), std::string(8, 'X'));
        }
        // Cap equal to the length: cut by one byte, then asked again whole.
        std::vector<char> cut(size_t(n) + 4, 'X');
        // With capacity n there is room for n - 1 characters and the NUL. The return value is
        // still n, which tells a caller that the text was cut.
        EXPECT_EQ(c.call(cut.data(), n), n);
        EXPECT_EQ(std::string(cut.data(), size_t(n - 1)), text.substr(0, size_t(n - 1)));
        EXPECT_EQ(cut[size_t(n - 1)], '\0');
        // The byte just past the stated capacity must keep its fill.
        EXPECT_EQ(cut[size_t(n)], 'X');
        std::vector<char> whole(size_t(n) + 4, 'X');
        // One more byte than the length is exactly enough.
        EXPECT_EQ(c.call(whole.data(), n + 1), n);
        EXPECT_EQ(std::string(whole.data(), size_t(n)), text);
        EXPECT_EQ(whole[size_t(n)], '\0');
        EXPECT_EQ(whole[size_t(n) + 1], 'X');
        // A cap of 1 holds only the NUL.
        char one[2] = {'X', 'X'};
        EXPECT_EQ(c.call(one, 1), n);
        EXPECT_EQ(one[0], '\0');
        EXPECT_EQ(one[1], 'X');
    }
}

TEST(PlanEntries, LevelRequests) {
    const Opened room(flatCloud());
    ASSERT_GT(room.handle, 0);
    // Returns either the plan text or the error text, so the table below can expect both in one
    // column.
    auto level = [&](const char* request) {
        return readText([&](char* b, int32_t c) { return lib().level(room.handle, request, b, c); });
    };
    // The baseline for requests whose extra members must have no effect. Its prefix is checked
    // first, because an error text as baseline would let equally failing requests pass.
    const std::string plain = level(R"({"floor":0.0,"ceil":2.6})");
    ASSERT_EQ(plain.rfind("{\"floor\":0.000,\"ceiling\":2.600,", 0), 0u) << plain;
    // A second baseline with one valid zone. It must differ from the plain plan, otherwise the
    // rows below could not tell an applied zone from an ignored one.
    const std::string triangle = level(R"({"floor":0,"ceil":2.6,"erase":[[5,1,8.5,1,8.5,5]]})");
    ASSERT_NE(triangle, plain);
    const std::string notTop = level(R"({"floor":0,"ceil":2.6,"top":false})");
    struct Case {
        const char* request;
        std::string expected;
    };
    // Rows expecting plain or triangle show what is tolerated: unknown members, a non-boolean top,
    // an odd trailing number, a zone of two vertices. One string or null inside erase discards the
    // valid triangle as well. Rows expecting -3 are texts that are not strict JSON, such as a
    // trailing comma, a comment or a byte that is invalid UTF-8, or that lack a numeric floor or
    // ceil.
    const Case cases[] = {
        {R"({"ceil":2.6,"floor":0,"other":[1,{"a":null}]})", plain},
        {R"({"floor":0,"ceil":2.6,"top":true})", plain},
        {R"({"floor":0,"ceil":2.6,"top":"no"})", plain},
        {R"({"floor":0,"ceil":2.6,"top":false})", notTop},
        // Rounds to the float 2.6 rounds to.
        {R"({"floor":0,"ceil":2.60000001})", plain},
        {R"({"floor":0,"ceil":2.6,"erase":[[5,1,8.5,1,8.5,5,7]]})", triangle},
        {R"({"floor":0,"ceil":2.6,"erase":[[5,1,8.5,1,8.5,5],[0,0,1,1]]})", triangle},
        {R"({"floor":0,"ceil":2.6,"erase":[[0,0,1,1]]})", plain},
        {R"({"floor":0,"ceil":2.6,"erase":[[5,1,8.5,1,"8.5",5]]})", plain},
        {R"({"floor":0,"ceil":2.6,"erase":[[5,1,8.5,1,8.5,5],[0,0,1,1,null]]})", plain},
        {R"({"floor":0,"ceil":2.6,"erase":[5,1,8.5,1,8.5,5]})", plain},
        {R"({"floor":0,"ceil":2.6,"erase":{"a":[5,1,8.5,1,8.5,5]}})", plain},
        {R"({"floor":0,"ceil":2.6,"erase":[]})", plain},
        {R"({"floor":"0","ceil":2.6})", "error -3"},
        {R"({"floor":0})", "error -3"},
        {R"({"floor":0,"ceil":null})", "error -3"},
        {R"({"floor":0,"ceil":true})", "error -3"},
        {"[]", "error -3"},
        {"2.6", "error -3"},
        {"", "error -3"},
        {R"({"floor":0,"ceil":2.6)", "error -3"},
        {R"({"floor":0,"ceil":2.6} {})", "error -3"},
        {R"(/* level */ {"floor":0,"ceil":2.6})", "error -3"},
        {R"({"floor":0,"ceil":2.6,})", "error -3"},
        {"{\"floor\":0,\"ceil\":2.6,\"n\":\"\xff\"}", "error -3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // The whole plan text is compared, so any influence of a tolerated member on the result
        // would show.
        EXPECT_EQ(level(c.request), c.expected);
    }
}

// The request as the engine reads it.
TEST(PlanEntries, ParsedRequests) {
    // Neighbouring floats near 2.6 are about 0.00000024 apart. 2.6000001 lies between 2.5999999
    // and 2.60000014 and is nearer the upper one, so truncation would give a different value than
    // rounding.
    const auto plain = P::parseLevelRequest(R"({"floor":-0.25,"ceil":2.6000001})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->floor, -0.25f);
    // The nearest float, above 2.6f: not a truncation.
    EXPECT_EQ(plain->ceil, std::nextafter(2.6f, 3.0f));
    EXPECT_TRUE(plain->top);
    EXPECT_TRUE(plain->erase.empty());
    struct Case {
        const char* request;
        bool top;
        std::vector<size_t> zones;  // vertices of each zone kept
    };
    // Complements the table above by looking at the parsed request itself: a top of 0 or "false"
    // stays true, seven numbers give three vertices, and a dropped short zone leaves its valid
    // neighbour in place.
    const Case cases[] = {
        {R"({"floor":0,"ceil":1,"top":false})", false, {}},
        {R"({"floor":0,"ceil":1,"top":0})", true, {}},
        {R"({"floor":0,"ceil":1,"top":"false"})", true, {}},
        {R"({"floor":0,"ceil":1,"erase":[[0,0,4,0,4,4,7]]})", true, {3}},
        {R"({"floor":0,"ceil":1,"erase":[[0,0,1,1],[0,0,4,0,4,4,0,4]]})", true, {4}},
        {R"({"floor":0,"ceil":1,"erase":[[0,0,4,0,4,4],[0,"a"]]})", true, {}},
        {R"({"floor":0,"ceil":1,"erase":[[0,0,4,0,4,4],7]})", true, {}},
        {R"({"floor":0,"ceil":1,"erase":[[0,0,4,0,4,[4]]]})", true, {}},
        {R"({"floor":0,"ceil":1,"erase":null})", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const auto r = P::parseLevelRequest(c.request);
        // ASSERT, as the lines below dereference the result.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->top, c.top);
        std::vector<size_t> zones;
        for (const auto& z : r->erase) zones.push_back(z.size());
        EXPECT_EQ(zones, c.zones);
    }
    // Sizes alone would not notice swapped coordinates, so one zone is compared vertex by vertex.
    const auto triangle = P::parseLevelRequest(R"({"floor":0,"ceil":1,"erase":[[0,0,4,0,4,4,7]]})");
    ASSERT_TRUE(triangle);
    EXPECT_EQ(triangle->erase[0], (std::vector<std::array<double, 2>>{{0, 0}, {4, 0}, {4, 4}}));
}

// The erase zone through the library gives the plan of the cloud without the
// points an independent even-odd test puts inside it.
TEST(PlanEntries, EraseZonesRemoveExactlyTheirPoints) {
    // A concave zone over the table and part of a wall, with a vertex on the
    // 5 cm grid the floor points lie on.
    const std::vector<std::pair<double, double>> zone{{5, 1.5}, {8.5, 1.5}, {8.5, 3.5}, {6.5, 2.5}, {5.0, 3.5}};
    // Computes each crossing from the edge's parameter t instead of reusing insideZone. For (6, 2)
    // only the edge at x = 8.5 counts: odd, inside. For (6.5, 3), in the notch, the slanted edge
    // at x = 7.5 counts as well: even, outside.
    auto inside = [&](double x, double y) {
        // Winding about the point: odd crossings of a ray towards +x.
        int crossings = 0;
        for (size_t k = 0; k < zone.size(); ++k) {
            const auto [ax, ay] = zone[k];
            const auto [bx, by] = zone[(k + 1) % zone.size()];
            // One end is inclusive and the other exclusive, so a ray through a vertex between two
            // rising edges counts it once.
            if ((ay <= y && by > y) || (by <= y && ay > y)) {
                const double t = (y - ay) / (by - ay);
                crossings += x < ax + t * (bx - ax);
            }
        }
        return crossings % 2 == 1;
    };
    const talvex::PointCloud& cloud = flatCloud();
    talvex::PointCloud kept;
    size_t erased = 0;
    // Splits the cloud in its own order; that order matters for the element-wise comparisons at
    // the end.
    for (size_t i = 0; i < cloud.x.size(); ++i) {
        if (inside(cloud.x[i], cloud.y[i])) {
            ++erased;
            continue;
        }
        kept.x.push_back(cloud.x[i]), kept.y.push_back(cloud.y[i]), kept.z.push_back(cloud.z[i]);
    }
    // A zone that hit few or no points would make the comparison below meaningless.
    ASSERT_GT(erased, 1000u);
    const Opened whole(cloud), without(kept);
    const char* request = R"({"floor":0,"ceil":2.6,"erase":[[5,1.5,8.5,1.5,8.5,3.5,6.5,2.5,5.0,3.5]]})";
    // One plan erases through the request, the other starts from a cloud that lacks those points;
    // equal texts mean that both builds saw equivalent input.
    const std::string viaZone = readText([&](char* b, int32_t c) { return lib().level(whole.handle, request, b, c); });
    const std::string viaCloud =
        readText([&](char* b, int32_t c) { return lib().level(without.handle, R"({"floor":0,"ceil":2.6})", b, c); });
    EXPECT_EQ(viaZone, viaCloud);
    // Two equal error texts would satisfy the line above; finding a wall rules that out.
    EXPECT_NE(viaZone.find("\"walls\":[["), std::string::npos);

    // The same set in the engine, point by point, with the band's ends.
    const auto parsed = P::parseLevelRequest(request);
    ASSERT_TRUE(parsed);
    // At the band's ends, just past them, inside the zone, not a number.
    const float hi = 2.6f + 0.1f, lo = 0.0f - 0.1f;
    talvex::PointCloud all = cloud;
    // Six points are added: one on each limit, one a single float step beyond each, (6, 2) inside
    // the zone, and one whose height is NaN.
    all.x.insert(all.x.end(), {1, 1, 1, 1, 6, 1}), all.y.insert(all.y.end(), {1, 1, 1, 1, 2, 1});
    all.z.insert(all.z.end(), {hi, std::nextafter(hi, 9.0f), lo, std::nextafter(lo, -9.0f), 1, NAN});
    const talvex::PointCloud got = P::requestCloud(all, *parsed);
    talvex::PointCloud want = kept;
    // Of the six only the two on the limits survive, in the order they were added.
    want.x.insert(want.x.end(), {1, 1}), want.y.insert(want.y.end(), {1, 1}), want.z.insert(want.z.end(), {hi, lo});
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.z, want.z);
}

// The entries must treat a missing reference as none and must not alter the cloud behind the
// handle. The point check comes last, after the builds that could have changed something.
TEST(PlanEntries, ReferencesAndTheCloudLeftAsItWas) {
    const talvex::PointCloud& cloud = flatCloud();
    const Opened room(cloud);
    ASSERT_GT(room.handle, 0);
    auto levels = [&](int64_t ref) { return readText([&](char* b, int32_t c) { return lib().planRef(room.handle, ref, b, c); }); };
    auto panels = [&](int64_t ref) { return readText([&](char* b, int32_t c) { return lib().panels(room.handle, ref, b, c); }); };
    const std::string own = readText([&](char* b, int32_t c) { return lib().plan(room.handle, b, c); });
    // As elsewhere, the baseline is checked before others are compared with it, here by its
    // opening.
    ASSERT_EQ(own.rfind("{\"levels\":[{\"floor\":", 0), 0u) << own;
    const std::string ownPanels = panels(0);
    EXPECT_NE(ownPanels, "{\"panels\":[]}");
    // A negative number, zero and a handle that is not open take the same path as no reference.
    for (int64_t unknown : {int64_t(-5), int64_t(0), room.handle + 1000}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(levels(unknown), own);
        EXPECT_EQ(panels(unknown), ownPanels);
    }
    // The cloud as its own reference: its own levels.
    EXPECT_EQ(levels(room.handle), own);
    // Every entry ran on the handle: its points are as they were read.
    std::vector<float> xyz(3 * cloud.x.size() + 3);
    std::vector<uint8_t> rgb(xyz.size());
    ASSERT_EQ(lib().fill(room.handle, int64_t(cloud.x.size()) + 1, xyz.data(), rgb.data()), int64_t(cloud.x.size()));
    // Exact float equality is intended: the coordinates must survive the PLY file and all the
    // builds bit for bit. ASSERT stops at the first differing index instead of reporting
    // thousands.
    for (size_t i = 0; i < cloud.x.size(); ++i)
        ASSERT_TRUE(xyz[3 * i] == cloud.x[i] && xyz[3 * i + 1] == cloud.y[i] && xyz[3 * i + 2] == cloud.z[i]) << i;
}

TEST(PlanEntries, SelfTest) {
    // Six results and one sentinel; the -7 checked further down shows that the entry writes no
    // seventh value.
    double out[7] = {-1, -1, -1, -1, -1, -1, -7};
    EXPECT_EQ(lib().selftest(out), 1);
    EXPECT_GE(out[0], 4);
    EXPECT_LE(out[0], 8);
    EXPECT_GE(out[1], 4);
    EXPECT_EQ(out[2], 1);
    // Tighter than the verdict, which accepts up to 22.5 m2; the thickness on the next line is
    // likewise held to 0.25 to 0.35 m.
    EXPECT_NEAR(out[3], 20, 2);
    EXPECT_NEAR(out[4], 0.3, 0.05);
    EXPECT_EQ(out[6], -7);
    std::printf("self-test: %g walls, %g of them 0.22-0.38 m, %g rooms, first %.2f m2, longest wall %.3f m thick, "
                "%g doors and openings\n", out[0], out[1], out[2], out[3], out[4], out[5]);
    // A null target returns 0, the same as a failed test, without a crash.
    EXPECT_EQ(lib().selftest(nullptr), 0);
    // The verdict on figures around the bounds.
    struct Case {
        std::array<double, 6> figures;
        bool passes;
    };
    // Most rows move one figure to or past a limit. The second row passes with the lowest accepted
    // thickness, 0.22, and no door at all, as that count is not judged. Areas of exactly 18 and
    // 22.5 fail because those limits are exclusive, while 0.38 passes and 0.39 does not.
    const Case cases[] = {
        {{4, 4, 1, 20, 0.3, 1}, true},  {{8, 4, 1, 18.01, 0.22, 0}, true}, {{9, 8, 1, 20, 0.3, 1}, false},
        {{3, 3, 1, 20, 0.3, 1}, false}, {{6, 3, 1, 20, 0.3, 1}, false},    {{6, 6, 2, 20, 0.3, 1}, false},
        {{6, 6, 0, 0, 0.3, 1}, false},  {{6, 6, 1, 18, 0.3, 1}, false},    {{6, 6, 1, 22.5, 0.3, 1}, false},
        {{6, 6, 1, 20, 0.39, 1}, false}, {{6, 6, 1, 20, 0.38, 1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.figures));
        EXPECT_EQ(P::selfTestPasses(c.figures), c.passes);
    }
}

}  // namespace
