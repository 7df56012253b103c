#include "testing/scansim/plan_truth.h"

#include <gtest/gtest.h>

#include "testing/peers.h"

namespace quarlis::scansim {
namespace {

TEST(PlanTruth, DescribesEveryStoreyOfTheBuilding) {
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("plan.json"), planTruthJson(makeBuilding(2, 7), 0.2));
    const auto run = quarlis::testing::runPython(
        "import json,sys\n"
        "d=json.load(open(sys.argv[1]))\n"
        "for s in d['storeys']:\n"
        "  doors=[o for o in s['openings'] if not o['win']]\n"
        "  wins=[o for o in s['openings'] if o['win']]\n"
        "  print(s['floorZ'],s['ceilZ'],len(s['walls']),len(doors),len(wins),sum(o['glazed'] for o in wins))\n"
        "  assert all(len(w)==5 and w[4]==0.2 for w in s['walls'])\n"
        "  assert all(o['w']==0.9 and o['h']==2.1 and o['sill']==0 for o in doors)\n"
        "  assert all(o['w']==1.2 and o['h']==1.2 and o['sill']==0.9 for o in wins)\n"
        "  for o in s['openings']:\n"
        "    x0,y0,x1,y1,t=s['walls'][o['wall']]\n"
        "    for px,py in (o['a'],o['b']):\n"
        "      assert abs((px-x0)*(y1-y0)-(py-y0)*(x1-x0))<1e-3, o\n",
        {dir.file("plan.json")}, "python3");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "0.0 2.8 9 6 10 7\n3.0 5.8 7 3 10 7\n");
}

}  // namespace
}  // namespace quarlis::scansim
