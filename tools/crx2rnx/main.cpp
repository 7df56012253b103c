// crx2rnx: Compact RINEX (Hatanaka) to RINEX observations.
//   crx2rnx [-f] FILE.crx -   the RINEX text on standard output
//   crx2rnx [-f] FILE.crx     writes FILE.rnx (FILE.yyd gives FILE.yyo)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/crx2rnx/crinex.h"

// Decompresses the one file named on the command line, to standard output or to a new file beside
// it. The input is read and decoded completely before any output is opened, so a refused file
// creates nothing. The exit status is 2 for wrong usage and 1 for input that cannot be opened or
// decoded or for a reported write failure.
int main(int argc, char** argv)
{
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string in;
  bool toStdout = false;
  for (const std::string& a : args) {
    if (a == "-f")
      continue;  // overwrite: always
    if (a == "-")
      toStdout = true;
    else if (in.empty())
      in = a;
    else {
      std::fprintf(stderr, "usage: crx2rnx [-f] FILE [-]\n");
      return 2;
    }
  }
  if (in.empty()) {
    std::fprintf(stderr, "usage: crx2rnx [-f] FILE [-]\n");
    return 2;
  }
  std::ifstream f(in, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "crx2rnx: cannot read %s\n", in.c_str());
    return 1;
  }
  std::ostringstream text;
  text << f.rdbuf();
  std::string out;
  try {
    out = quarlis::crinex::decompress(text.str());
  } catch (const quarlis::crinex::CrinexError& e) {
    std::fprintf(stderr, "crx2rnx: %s: %s\n", in.c_str(), e.what());
    return 1;
  }
  if (toStdout) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::string target = in;
  const size_t dot = target.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : target.substr(dot + 1);
  // The new extension keeps the case of the old one.
  if (ext == "crx" || ext == "CRX")
    target = target.substr(0, dot + 1) + (ext == "crx" ? "rnx" : "RNX");
  else if (ext.size() == 3 && (ext[2] == 'd' || ext[2] == 'D'))
    target = target.substr(0, dot + 1) + ext.substr(0, 2) + (ext[2] == 'd' ? "o" : "O");
  else
    target += ".rnx";
  // The text takes its final name only by the rename below, so an unfinished write does not appear
  // under it.
  const std::string tmp = target + ".part";
  {
    std::ofstream o(tmp, std::ios::binary);
    o << out;
    // Flushing here brings out write errors such as a full disk; the block then closes the file
    // before the rename.
    if (!o.flush()) {
      std::fprintf(stderr, "crx2rnx: cannot write %s\n", target.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    std::fprintf(stderr, "crx2rnx: cannot write %s\n", target.c_str());
    return 1;
  }
  return 0;
}
