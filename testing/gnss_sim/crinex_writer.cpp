/*
 * Compresses RINEX text in one pass: the header is copied behind two CRINEX lines, then each
 * observation epoch becomes an epoch line, a clock line and one line per satellite. Text is sent
 * as character differences against the previous epoch, numbers as differences whose order grows
 * while an arc lasts. That state lives in prevEpoch, clock and sats, and a decoder rebuilds it
 * from the output, so whatever resets it here must show in the text written.
 */
#include "testing/gnss_sim/crinex_writer.h"

#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quarlis::gnsssim {

namespace {

std::string rtrim(std::string s)
{
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}

// Character differences: blank for unchanged, '&' for a new blank.
std::string textDiff(const std::string& old, const std::string& now)
{
  std::string d;
  // The shorter text counts as padded with blanks. From "12 4" to "1  5" the result is " & 5": the
  // 2 was blanked and the 4 became 5.
  const size_t n = std::max(old.size(), now.size());
  for (size_t i = 0; i < n; ++i) {
    const char o = i < old.size() ? old[i] : ' ', c = i < now.size() ? now[i] : ' ';
    d += o == c ? ' ' : c == ' ' ? '&' : c;
  }
  return rtrim(d);
}

struct Arc {
  bool valid = false;
  int order = 0;
  int64_t d[4] = {};  // the value and its differences at the last epoch
};

// The first value of an arc goes out whole behind its order, later ones as differences of rising
// order. With maxOrder 3, the values 100, 103, 108, 120 give "3&100", "3", "2", "5".
std::string encode(Arc& a, int64_t x, int maxOrder)
{
  if (!a.valid) {
    a = Arc{};
    a.valid = true;
    a.d[0] = x;
    return std::to_string(maxOrder) + "&" + std::to_string(x);
  }
  int64_t nd[4] = {x, 0, 0, 0};
  // The higher differences mean nothing until enough epochs have passed; order keeps them out of
  // the output until then.
  for (int k = 1; k <= 3; ++k)
    nd[k] = nd[k - 1] - a.d[k - 1];
  if (a.order < maxOrder)
    ++a.order;
  const int64_t out = nd[a.order];
  for (int k = 0; k < 4; ++k)
    a.d[k] = nd[k];
  return std::to_string(out);
}

// Dropping the point turns a fixed-decimal field into an integer, so 23456789.123 becomes
// 23456789123 and differences stay exact. A blank field would make stoll throw, hence callers test
// for blanks first.
int64_t fixedValue(const std::string& text)
{
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '.')
      digits += c;
  return std::stoll(digits);
}

struct Sat {
  std::vector<Arc> arcs;
  std::string flags;
};

}  // namespace

std::string compressRinex(const std::string& rinex)
{
  std::istringstream in(rinex);
  std::string line, out;
  std::getline(in, line);
  const bool v3 = line.size() > 5 && line[5] == '3';
  std::string first = v3 ? "3.0" : "1.0";
  first.resize(20, ' ');
  first += "COMPACT RINEX FORMAT";
  first.resize(60, ' ');
  out += first + "CRINEX VERS   / TYPE\n";
  std::string prog = "test";
  prog.resize(60, ' ');
  out += prog + "CRINEX PROG / DATE\n";
  std::map<char, int> types;
  for (;;) {
    out += line + "\n";
    const std::string label = line.size() > 60 ? line.substr(60) : "";
    if (label.rfind("END OF HEADER", 0) == 0)
      break;
    // Continuation lines leave the count blank and are skipped here. RINEX 2 has one list for all
    // systems, kept under the key ' '.
    if (!v3 && label.rfind("# / TYPES OF OBSERV", 0) == 0 && line.substr(0, 6) != "      ")
      types[' '] = std::stoi(line.substr(0, 6));
    if (v3 && label.rfind("SYS / # / OBS TYPES", 0) == 0 && line[0] != ' ')
      types[line[0]] = std::stoi(line.substr(3, 3));
    if (!std::getline(in, line))
      throw std::runtime_error("no END OF HEADER");
  }

  std::string prevEpoch;
  Arc clock;
  std::map<std::string, Sat> sats;
  while (std::getline(in, line)) {
    if (line.empty())
      continue;
    const size_t flagAt = v3 ? 31 : 28;
    const char flag = line[flagAt];
    const int n = std::stoi(line.substr(flagAt + 1, 3));
    // For these event flags n counts the lines that follow, not satellites. They are copied
    // unchanged, and clearing prevEpoch makes the next epoch start afresh, satellite arcs
    // included.
    if (flag >= '2' && flag <= '5') {
      std::string e = rtrim(line);
      if (!v3)
        e[0] = '&';
      out += e + "\n";
      for (int i = 0; i < n; ++i) {
        std::getline(in, line);
        out += line + "\n";
      }
      prevEpoch.clear();
      continue;
    }
    std::string clockText = v3 ? (line.size() > 41 ? line.substr(41) : "") : (line.size() > 68 ? line.substr(68) : "");
    std::vector<std::string> list;
    std::string epoch = line.substr(0, v3 ? 35 : 32);
    if (v3) {
      epoch.resize(41, ' ');
    } else {
      std::string sl = line.substr(32, std::min<size_t>(36, line.size() > 32 ? line.size() - 32 : 0));
      for (int i = 0; i < n; ++i) {
        // An epoch line holds twelve satellites, so the thirteenth is read from a continuation
        // line at the same column.
        if (i > 0 && i % 12 == 0) {
          std::getline(in, line);
          sl = line.substr(32);
        }
        list.push_back(sl.substr(size_t(i % 12) * 3, 3));
      }
    }
    std::vector<std::string> data;
    if (v3) {
      for (int i = 0; i < n; ++i) {
        std::getline(in, line);
        list.push_back(line.substr(0, 3));
        data.push_back(line.size() > 3 ? line.substr(3) : "");
      }
    } else {
      const int t = types[' '];
      for (int i = 0; i < n; ++i) {
        std::string d;
        // Five observations of 16 characters fit a line, so seven types take two lines. Padding to
        // 80 keeps the columns aligned where trailing blanks were trimmed.
        for (int l = 0; l < (t + 4) / 5; ++l) {
          std::getline(in, line);
          line.resize(80, ' ');
          d += line.substr(0, 80);
        }
        data.push_back(d);
      }
    }
    for (const std::string& s : list)
      epoch += s;
    // A full epoch line tells the decoder to start again. RINEX 2 marks it with '&' in the copy
    // only, so that the next difference is taken against the plain text; RINEX 3 lines keep their
    // own first character.
    if (prevEpoch.empty()) {
      std::string e = epoch;
      if (!v3)
        e[0] = '&';
      out += rtrim(e) + "\n";
      sats.clear();
    } else {
      out += textDiff(prevEpoch, epoch) + "\n";
    }
    prevEpoch = epoch;
    if (rtrim(clockText).empty()) {
      clock = Arc{};
      out += "\n";
    } else {
      out += encode(clock, fixedValue(clockText), 2) + "\n";
    }
    // Only satellites of this epoch are carried over: one that is missing loses its arcs and flags
    // and starts anew when it returns.
    std::map<std::string, Sat> now;
    for (int i = 0; i < n; ++i) {
      Sat s = sats.count(list[size_t(i)]) ? sats[list[size_t(i)]] : Sat{};
      const int t = types[v3 ? list[size_t(i)][0] : ' '];
      s.arcs.resize(size_t(t));
      std::string d = data[size_t(i)];
      d.resize(size_t(t) * 16, ' ');
      std::vector<std::string> fields;
      std::string flags;
      for (int k = 0; k < t; ++k) {
        const std::string v = d.substr(size_t(k) * 16, 14);
        flags += d.substr(size_t(k) * 16 + 14, 2);
        // A blank observation ends its arc. The empty field still gets its separator, which keeps
        // later fields in place.
        if (rtrim(v).empty()) {
          s.arcs[size_t(k)] = Arc{};
          fields.push_back("");
        } else {
          fields.push_back(encode(s.arcs[size_t(k)], fixedValue(v), 3));
        }
      }
      std::string text;
      for (size_t k = 0; k < fields.size(); ++k)
        text += (k ? " " : "") + fields[k];
      const std::string fd = textDiff(s.flags, flags);
      s.flags = flags;
      // Trailing separators may be trimmed only when no flags follow; otherwise they tell the
      // decoder where the flags begin.
      out += fd.empty() ? rtrim(text) + "\n" : text + " " + fd + "\n";
      now[list[size_t(i)]] = s;
    }
    sats = std::move(now);
  }
  return out;
}

}  // namespace quarlis::gnsssim
