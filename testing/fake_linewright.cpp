// A stand-in for the DWG converter Linewright with its command line
//   linewright run <dxf> --cmd <command>… --save <dwg>
// for the DWG export's tests. In the folder named by FAKE_LINEWRIGHT_DIR it
// notes its arguments (args.txt, one a line), its working folder (cwd.txt)
// and the DXF it was handed (handed.dxf), then does what the word in
// "scenario" says: "save" writes the DWG, "fail" writes four lines on
// standard error and exits 3, "nothing" exits 0 without saving, "wait"
// saves once a file "go" appears there.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

namespace {

std::string readAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A real converter is a large program: the tool manager refuses a short one.
volatile char kBulk[70000] = {1};

}  // namespace

int main(int argc, char** argv)
{
  const char* dir = std::getenv("FAKE_LINEWRIGHT_DIR");
  if (!dir) {
    std::cerr << "FAKE_LINEWRIGHT_DIR not set\n";
    return 9;
  }
  const std::string folder = dir;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::ofstream(folder + "/cwd.txt") << std::filesystem::current_path().string();
  {
    std::ofstream noted(folder + "/args.txt");
    for (const std::string& a : args)
      noted << a << '\n';
  }
  if (args.size() < 4 || args[0] != "run" || args[args.size() - 2] != "--save") {
    std::cerr << "usage: linewright run <dxf> --cmd <command>... --save <dwg>\n";
    return 2;
  }
  const std::string dxf = readAll(args[1]);
  std::ofstream(folder + "/handed.dxf", std::ios::binary) << dxf;
  if (dxf.find("SECTION") == std::string::npos || dxf.find("EOF") == std::string::npos) {
    std::cerr << "not a DXF: " << args[1] << '\n';
    return 4;
  }
  std::string scenario = readAll(folder + "/scenario");
  while (!scenario.empty() && std::isspace(static_cast<unsigned char>(scenario.back())))
    scenario.pop_back();
  if (scenario == "fail") {
    std::cerr << "  \nerror: unknown entity near line 12\nwhile reading plan.dxf\nconversion aborted\nbye\n\n";
    return 3;
  }
  if (scenario == "nothing")
    return 0;
  for (int i = 0; scenario == "wait" && i < 600 && !std::filesystem::exists(folder + "/go"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ofstream(args.back(), std::ios::binary) << "AC1032 fake DWG from " << args[1] << " with " << (args.size() - 4) / 2
                                               << " commands";
  return kBulk[0] == 1 ? 0 : 1;
}
