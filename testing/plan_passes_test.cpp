/*
 * Writes small clouds as XYZ text, runs the plan_passes program on them as a child process and
 * judges its exit status and standard output. Two generators supply the rooms: a turned one for a
 * single plan, and a stacked pair for the storey and panel modes. Successful output goes to a file
 * that a Python script loads and asserts on. The script prints ok as its last step, so comparing
 * its output with ok catches a failed assert. Each test works in a temporary directory of its own.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/common/numfmt.h"
#include "engine/core/common/subprocess.h"
#include "testing/peers.h"
#include "testing/build_paths.h"

namespace {

// A 6 x 4 m room 3 m high with a low table and a window (sill 0.9 m, top
// 2.1 m, from x = 2 to 3.2 in the wall y = 0), turned by 23 degrees, as XYZ text.
std::string turnedRoom() {
    // 23 degrees is 0.4014 rad, the plan angle the Python check expects within 0.006, so the two
    // must change together.
    const double a = 23 * 3.14159265358979 / 180, c = std::cos(a), s = std::sin(a);
    std::string text;
    auto put = [&](double x, double y, double z) {
        text += talvex::formatFixed(x * c - y * s, 4) + " " + talvex::formatFixed(x * s + y * c, 4) + " " +
                talvex::formatFixed(z, 3) + "\n";
    };
    // Rows run from 0.05 to 2.95 m. The window drops those from 0.95 to 2.05 m, leaving 0.85 and
    // 2.15 m as its nearest rows; the sill of 0.9 m lies midway between the last kept row and the
    // first dropped one.
    for (double z = 0.05; z < 3; z += 0.1) {
        for (double t = 0; t <= 6; t += 0.025) {
            if (!(t > 2 && t < 3.2 && z > 0.9 && z < 2.1)) put(t, 0, z);
            put(t, 4, z);
        }
        // These walls start one step in because the wall y = 0 has already written the corner
        // column.
        for (double t = 0.025; t < 4; t += 0.025) put(0, t, z), put(6, t, z);
    }
    // The table is two parallel rows of points 0.8 m apart that stay below 0.75 m. The check for
    // exactly four walls fails if they are taken for a wall.
    for (double z = 0.05; z < 0.75; z += 0.1)
        for (double t = 0; t <= 1.2; t += 0.025) put(2 + t, 1.5, z), put(2 + t, 2.3, z);
    return text;
}

TEST(PlanPasses, PrintsThePlanOfTheStorey) {
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("room.xyz"), turnedRoom());
    talvex::ChildCommand cmd;
    cmd.argv = {quarlis::testing::binaryPath("testing/plan_passes"), dir.file("room.xyz"), "0", "3"};
    cmd.out = talvex::ChildCommand::Out::Capture;
    const talvex::ChildResult first = talvex::runChild(cmd);
    ASSERT_EQ(first.exitCode, 0) << first.error;
    // The same command run twice must print the same bytes, so a result that varies from run to
    // run shows up here.
    EXPECT_EQ(talvex::runChild(cmd).stdoutText, first.stdoutText);
    quarlis::testing::writeFile(dir.file("out.json"), first.stdoutText);
    // The plan JSON: its keys in order, the four walls, corners closed, no
    // door; one room between them, within 2 % of their 24 m2.
    const auto check = quarlis::testing::runPython(
        "import json,sys\n"
        "d=json.load(open(sys.argv[1]))\n"
        "assert list(d)==['floor','ceiling','angle','walls','arcs','doors','openings','velux','hspmean','carrez',"
        "'carrezline','rooms'], list(d)\n"
        "assert abs(d['angle']-0.401)<0.006, d['angle']\n"
        "assert d['floor']==0 and d['ceiling']==3, d\n"
        "assert len(d['walls'])==4 and d['doors']==[], d\n"
        "for w in d['walls']:\n"
        "  x0,y0,x1,y1=w[:4]\n"
        "  assert (abs(y0-y1)<1e-3 and min(abs(y0-v) for v in (0,4))<0.03 and abs(abs(x1-x0)-6)<0.1) or \\\n"
        "         (abs(x0-x1)<1e-3 and min(abs(x0-v) for v in (0,6))<0.03 and abs(abs(y1-y0)-4)<0.1), w\n"
        "assert len(d['rooms'])==1 and abs(d['rooms'][0]['area']-24)<0.48, d['rooms']\n"
        "# The window, seen from the wall's cloud; no arc, no roof window asked for.\n"
        "assert d['arcs']==[] and d['velux']==[], d\n"
        "assert len(d['openings'])==1, d['openings']\n"
        "o=d['openings'][0]\n"
        "assert o['win'] and abs(o['sill']-0.9)<0.06 and abs(o['h']-1.2)<0.1 and abs(o['w']-1.25)<0.1, o\n"
        "assert abs(min(abs(o['a'][1]),abs(o['a'][1]-4)))<0.05, o\n"
        "print('ok')\n",
        {dir.file("out.json")}, "python3");
    EXPECT_EQ(check.out, "ok\n") << check.err << first.stdoutText;
}

TEST(PlanPasses, NoPlanAndBadArguments) {
    quarlis::testing::TempDir dir;
    // Two readable points: the cloud loads, so what fails is the plan (status 3) and not the
    // reading (status 1).
    quarlis::testing::writeFile(dir.file("few.xyz"), "0 0 1\n1 1 1\n");
    talvex::ChildCommand cmd;
    cmd.argv = {quarlis::testing::binaryPath("testing/plan_passes"), dir.file("few.xyz"), "0", "3"};
    cmd.out = talvex::ChildCommand::Out::Capture;
    const auto r = talvex::runChild(cmd);
    // No plan: its own exit status, nothing on standard output.
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.stdoutText, "");
    // From here on one argument list is edited in place, so each case starts from what the
    // previous one left. A single --flat is valid and the status stays 3.
    cmd.argv.push_back("--flat");
    EXPECT_EQ(talvex::runChild(cmd).exitCode, 3);
    // An option is accepted once; its repeat makes the run a usage error.
    cmd.argv.push_back("--flat");
    EXPECT_EQ(talvex::runChild(cmd).exitCode, 2);
    // Keeps the program, the cloud and the two heights, which drops both --flat before an unknown
    // option is tried.
    cmd.argv.resize(4);
    cmd.argv.push_back("--roof");
    EXPECT_EQ(talvex::runChild(cmd).exitCode, 2);
    cmd.argv.pop_back();
    // Index 0 is the program, so index 3 is the ceiling height.
    cmd.argv[3] = "haut";
    EXPECT_EQ(talvex::runChild(cmd).exitCode, 2);
    // The valid height has to come back first: heights are parsed before the cloud is read, and a
    // bad one would end the run with 2 instead of 1.
    cmd.argv[3] = "3";
    cmd.argv[1] = dir.file("missing.xyz");
    EXPECT_EQ(talvex::runChild(cmd).exitCode, 1);
}

// Two storeys of a 6 x 4 m room (floors and ceilings every 5 cm), each 2.5 m high over a 0.2 m slab, as XYZ
// text; `from` keeps the points at or above that height.
std::string twoStoreys(double from = -1) {
    std::string text;
    auto put = [&](double x, double y, double z) {
        if (z >= from)
            text += talvex::formatFixed(x, 3) + " " + talvex::formatFixed(y, 3) + " " + talvex::formatFixed(z, 3) + "\n";
    };
    for (int s = 0; s < 2; ++s) {
        // Floors lie at 0 and 2.7 m, ceilings at 2.5 and 5.2 m.
        const double z0 = 2.7 * s;
        for (double z = 0.05; z < 2.5; z += 0.1) {
            for (double t = 0; t <= 6; t += 0.05) put(t, 0, z0 + z), put(t, 4, z0 + z);
            for (double t = 0.05; t < 4; t += 0.05) put(0, t, z0 + z), put(6, t, z0 + z);
        }
        // The grid starts half a step in, so 120 by 80 points sit at the middles of 5 cm cells and
        // cover the 24 m2 of each surface.
        for (double x = 0.025; x < 6; x += 0.05)
            for (double y = 0.025; y < 4; y += 0.05) put(x, y, z0), put(x, y, z0 + 2.5);
    }
    return text;
}

TEST(PlanPasses, LevelsAndPanelsWithAndWithoutAReference) {
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("house.xyz"), twoStoreys());
    // 2.6 m lies inside the slab, between the lower ceiling at 2.5 and the upper floor at 2.7, so
    // this cloud is the whole upper storey and nothing of the lower one.
    quarlis::testing::writeFile(dir.file("upper.xyz"), twoStoreys(2.6));
    const std::string program = quarlis::testing::binaryPath("testing/plan_passes");
    auto run = [&](std::vector<std::string> args) {
        talvex::ChildCommand cmd;
        cmd.argv = {program};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.out = talvex::ChildCommand::Out::Capture;
        return talvex::runChild(cmd);
    };
    // The check is pasted between a prologue that fills lines and the final print, so it must end
    // with a newline.
    struct Case {
        std::vector<std::string> args;
        const char* check;  // python over the two output lines
    };
    // A panel is 13 numbers: its kind, then four corners as x, y, z. For walls the first and
    // fourth corners share x and y, as do the second and third, which makes them upright. Floor
    // panels must cover over 2 * 0.85 * 24 = 40.8 of the 48 m2.
    const Case cases[] = {
        {{dir.file("house.xyz"), "--levels"},
         "s=json.loads(lines[0])['storeys']; l=json.loads(lines[1])['levels']\n"
         "assert len(s)==2 and s[0][0]<s[0][1]==s[1][0]<s[1][1], s\n"
         "assert [(v['floor'],v['ceiling']) for v in l]==[tuple(x) for x in s], (l, s)\n"
         "assert all(len(v['walls'])==4 and len(v['rooms'])==1 for v in l)\n"},
        // The upper storey alone, its heights from the whole house.
        {{dir.file("upper.xyz"), "--levels", "--ref", dir.file("house.xyz")},
         "s=json.loads(lines[0])['storeys']; l=json.loads(lines[1])['levels']\n"
         "assert len(s)==1 and len(l)==1 and (l[0]['floor'],l[0]['ceiling'])==tuple(s[0]), (s, l)\n"
         "assert 2.4<s[0][0]<2.75 and 5.1<s[0][1]<5.25, s\n"},
        {{dir.file("house.xyz"), "--panels"},
         "p=json.loads(lines[0])['panels']\n"
         "assert p and all(len(q)==13 and q[0] in (0,1,2) for q in p)\n"
         "walls=[q for q in p if q[0]==1]\n"
         "assert all(q[1:3]==q[10:12] and q[4:6]==q[7:9] and q[3]==q[6] and q[9]==q[12] and q[9]>q[3] for q in walls)\n"
         "floors=sorted({q[3] for q in p if q[0]==0})\n"
         "assert len(floors)==2 and floors[1]-floors[0]>2.3, floors\n"
         "assert sum((q[4]-q[1])*(q[8]-q[2]) for q in p if q[0]==0)>2*0.85*24, 'floor cover'\n"},
    };
    for (const Case& c : cases) {
        // Two cases use --levels, so the argument count is added to tell them apart: 2 without a
        // reference, 4 with one.
        SCOPED_TRACE(c.args[1] + " " + std::to_string(c.args.size()));
        const auto r = run(c.args);
        ASSERT_EQ(r.exitCode, 0) << r.error;
        quarlis::testing::writeFile(dir.file("out.txt"), r.stdoutText);
        const auto check = quarlis::testing::runPython(
            "import json,sys\nlines=open(sys.argv[1]).read().splitlines()\n" + std::string(c.check) + "print('ok')\n",
            {dir.file("out.txt")}, "python3");
        EXPECT_EQ(check.out, "ok\n") << check.err << r.stdoutText.substr(0, 2000);
    }
    // Usage errors, an unreadable reference, and an empty reference's panels.
    EXPECT_EQ(run({dir.file("house.xyz"), "--levels", "--ref"}).exitCode, 2);
    EXPECT_EQ(run({dir.file("house.xyz"), "--panels", "--top"}).exitCode, 2);
    EXPECT_EQ(run({dir.file("house.xyz"), "--levels", "--ref", dir.file("missing.xyz")}).exitCode, 1);
    quarlis::testing::writeFile(dir.file("few.xyz"), "0 0 1\n1 1 1\n");
    // The same two points give status 0 here and 3 with --levels: an empty panel list is a valid
    // answer, while no plan at all is a failure.
    const auto few = run({dir.file("few.xyz"), "--panels"});
    EXPECT_EQ(few.exitCode, 0);
    EXPECT_EQ(few.stdoutText, "{\"panels\":[]}\n");
    EXPECT_EQ(run({dir.file("few.xyz"), "--levels"}).exitCode, 3);
}

}  // namespace
