#include "testing/scansim/plan_truth.h"

#include <gtest/gtest.h>

#include "testing/peers.h"
#include "testing/scansim/scansim.h"

namespace quarlis::scansim {
namespace {

TEST(PlanTruth, DescribesEveryStoreyOfTheBuilding) {
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("plan.json"), planTruthJson(makeBuilding(2, 7)));
    const auto run = quarlis::testing::runPython(
        "import json,sys\n"
        "d=json.load(open(sys.argv[1]))\n"
        "for s in d['storeys']:\n"
        "  doors=[o for o in s['openings'] if not o['win']]\n"
        "  wins=[o for o in s['openings'] if o['win']]\n"
        "  print(s['floorZ'],s['ceilZ'],s['attic'],len(s['walls']),len(doors),len(wins),sum(o['glazed'] for o in wins),\n"
        "        len(s['rooms']),round(sum(r['area'] for r in s['rooms']),2),len(s['arcs']),len(s['velux']),\n"
        "        s['hspmean'],s['carrez'],s['carrezline'])\n"
        "  assert list(s)==['floorZ','ceilZ','attic','walls','openings','arcs','arcThick','velux','rooms','hspmean',\n"
        "                  'carrez','carrezline']\n"
        "  for r in s['rooms']:\n"
        "    p=r['poly']; xs=p[0::2]; ys=p[1::2]\n"
        "    assert list(r)==['area','cx','cy','poly'] and len(p)==8\n"
        "    assert abs(r['area']-(max(xs)-min(xs))*(max(ys)-min(ys)))<1e-3 and min(xs)<r['cx']<max(xs), r\n"
        "  assert all(len(w)==5 and w[4]==0.2 for w in s['walls'])\n"
        "  assert all(o['w']==0.9 and o['h']==2.1 and o['sill']==0 for o in doors)\n"
        "  assert all(o['w']==1.2 and o['h']==1.2 and o['sill']==0.9 for o in wins)\n"
        "  for o in s['openings']:\n"
        "    x0,y0,x1,y1,t=s['walls'][o['wall']]\n"
        "    for px,py in (o['a'],o['b']):\n"
        "      assert abs((px-x0)*(y1-y0)-(py-y0)*(x1-x0))<1e-3, o\n",
        {dir.file("plan.json")}, "python3");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Rooms between the walls' inside faces, the corridor included: on the
    // ground floor 5.7, 5.8 and 5.7 m by 3.9 m south, the corridor 17.6 by
    // 1.4 m, 7.7 and 9.7 m by 3.9 m north. Free heights 2.8 m over all the
    // floor; upstairs the stair opening (4 x 1.5 m) has none but for its top
    // step.
    EXPECT_EQ(run.out, "0.0 2.8 False 9 6 10 7 6 159.58 0 0 2.8 159.58 []\n"
                       "3.0 5.8 False 7 3 10 7 4 161.14 0 0 2.8 155.44 []\n");
}

TEST(PlanTruth, DescribesTheAtticsRoofWindowsAndCurvedWall) {
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("plan.json"), planTruthJson(makeBuilding(2, 7, true)));
    const auto run = quarlis::testing::runPython(
        "import json,sys,math\n"
        "d=json.load(open(sys.argv[1]))\n"
        "s=d['storeys'][1]\n"
        "print(s['floorZ'],s['ceilZ'],s['attic'],len(s['walls']),len(s['rooms']),s['hspmean'],s['carrez'])\n"
        "for l in s['carrezline']: print(*l)\n"
        "for v in s['velux']: print(*v)\n"
        "for a in s['arcs']: print(*a)\n"
        "print(s['arcThick'])\n"
        "assert not d['storeys'][0]['attic'] and d['storeys'][0]['velux']==[]\n",
        {dir.file("plan.json")}, "python3");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Knee walls 1.6 m, ridge 4 m above the floor; windows 1.2 x 1.0 m and
    // 0.8 x 1.2 m in plan on the two slopes (pitch atan 0.5), their u along
    // the contour lines as the roof window detector turns it.
    // The 1.80 m line 0.4 m in from the knee walls' faces, broken by the
    // wall between the south rooms and by the stair opening.
    EXPECT_EQ(run.out,
              "3.0 7.0 True 7 4 2.795 142.59\n"
              "11.875 0.6 0.225 0.6\n12.775 0.6 12.125 0.6\n16.575 0.6 16.375 0.6\n17.775 0.6 16.825 0.6\n"
              "17.775 9.4 0.225 9.4\n"
              "3.6 2.1 -1.0 0.0 1.2 1.118 1.0 0.464\n"
              "10.4 8.0 1.0 0.0 0.8 1.342 1.2 0.464\n"
              "2.2 7.6 1.6 2.094 4.189\n"
              "[0.1]\n");
}

TEST(PlanTruth, ListsThreeStoreysAndTheAtticOverTwo) {
    for (bool attic : {false, true}) {
        quarlis::testing::TempDir dir;
        quarlis::testing::writeFile(dir.file("plan.json"), planTruthJson(makeBuilding(3, 7, attic)));
        const auto run = quarlis::testing::runPython(
            "import json,sys\n"
            "for s in json.load(open(sys.argv[1]))['storeys']:\n"
            "  print(s['floorZ'],s['ceilZ'],s['attic'],len(s['walls']),len(s['openings']),len(s['rooms']),len(s['velux']))\n",
            {dir.file("plan.json")}, "python3");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The top storey as the upper one of two, or the attic, 3 m higher.
        EXPECT_EQ(run.out, std::string("0.0 2.8 False 9 16 6 0\n3.0 5.8 False 7 13 4 0\n") +
                               (attic ? "6.0 10.0 True 7 7 4 2\n" : "6.0 8.8 False 7 13 4 0\n"));
    }
}

TEST(PlanTruth, TheAtticNeedsTwoStoreys) {
    quarlis::testing::TempDir dir;
    ScanSimOptions o;
    o.attic = true;
    const ScanSimResult r = generateScan(dir.file("scan"), o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "the attic is the top storey over full ones: it needs 2 or 3 storeys");
}

}  // namespace
}  // namespace quarlis::scansim
