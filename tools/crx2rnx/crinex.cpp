/*
 * Turns a whole Compact RINEX text back into RINEX in one pass. A Decoder reads it line by line:
 * the version line picks the column layout, the header is copied and yields the number of
 * observation types, and then one epoch after another is rebuilt. Epoch lines and flags go through
 * applyText, while clock and observations go through update, which sums integer differences. What
 * one epoch leaves in the Decoder is the base for the next, so lines have to be decoded strictly
 * in order.
 */
#include "tools/crx2rnx/crinex.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace quarlis::crinex {

namespace {

constexpr int kMaxOrder = 9;
constexpr int kMaxFields = 200;

// One difference-coded number: u[0] is the current value and u[j] its latest j-th difference, so
// order k needs k + 1 entries. Entries above arcOrder are still zero.
struct Field {
  bool valid = false;
  int order = 0;     // the order of differences in use
  int arcOrder = 0;  // differences accumulated since initialisation
  int64_t u[kMaxOrder + 1] = {};
};

// flags holds two characters per field, those of field t at 2t and 2t + 1. It may be shorter; what
// lies past its end is printed as blank.
struct Satellite {
  std::vector<Field> fields;
  std::string flags;
};

// The character-differenced text: a blank keeps the old character, '&'
// stands for a blank, any other character replaces; the line may grow.
std::string applyText(const std::string& old, const std::string& diff)
{
  std::string out = old;
  // A shorter diff leaves the tail of the old text alone. Sixteen blanks and a 3 turn an epoch's "
  // 0.0000000" into " 30.0000000".
  if (diff.size() > out.size())
    out.resize(diff.size(), ' ');
  for (size_t i = 0; i < diff.size(); ++i) {
    if (diff[i] == '&')
      out[i] = ' ';
    else if (diff[i] != ' ')
      out[i] = diff[i];
  }
  return out;
}

int64_t parseInt(const std::string& s)
{
  // Nineteen characters include the sign: enough for the largest int64_t, while a negative number
  // has room for 18 digits.
  if (s.empty() || s.size() > 19)
    throw CrinexError("bad number: " + s);
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size())
    throw CrinexError("bad number: " + s);
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9')
      throw CrinexError("bad number: " + s);
    // Digits add up as a positive number and the sign comes last, so the negation below cannot
    // overflow.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, s[i] - '0', &v))
      throw CrinexError("number outside the 64-bit range: " + s);
  }
  return s[0] == '-' ? -v : v;
}

// "k&v" starts a new arc of order k from v; else a k-th order difference.
void update(Field& f, const std::string& text)
{
  const size_t amp = text.find('&');
  if (amp != std::string::npos) {
    const int64_t order = parseInt(text.substr(0, amp));
    if (order < 0 || order > kMaxOrder)
      throw CrinexError("bad difference order: " + text);
    // Dropping the old differences restarts the arc: arcOrder is 0 again and climbs by one with
    // each later value until it reaches order.
    f = Field{};
    f.valid = true;
    f.order = int(order);
    f.u[0] = parseInt(text.substr(amp + 1));
    return;
  }
  if (!f.valid)
    throw CrinexError("difference without initialisation: " + text);
  const int64_t d = parseInt(text);
  // Order 3 from 1000 with the inputs 10, 5, 2, 1: the first is a first difference (1010), the
  // second a second difference (u[1] = 15, 1025), the third a third difference (1047), and from
  // then on all are third differences (1077).
  if (f.arcOrder < f.order)
    ++f.arcOrder;
  f.u[f.arcOrder] = d;
  // From the highest order down, because each sum needs the entry above it already brought up to
  // date.
  for (int j = f.arcOrder; j > 0; --j)
    if (__builtin_add_overflow(f.u[j - 1], f.u[j], &f.u[j - 1]))
      throw CrinexError("differences leave the 64-bit range: " + text);
}

// An integer count of 1/10^decimals as fixed-point text, right-aligned.
std::string fixedText(int64_t v, int decimals, int width)
{
  const bool neg = v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit the signed type.
  uint64_t a = neg ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i)
    scale *= 10;
  std::string frac = std::to_string(a % scale);
  // Restores the leading zeros: 7 with three decimals gives "007". The decimals must be at least
  // 1, as the remainder prints as one digit even for scale 1.
  frac.insert(0, size_t(decimals) - frac.size(), '0');
  std::string s;
  // The sign is written separately, since the whole part of -500 at three decimals is 0 and would
  // lose it: "-0.500".
  if (neg)
    s += '-';
  s.append(std::to_string(a / scale)).append(".").append(frac);
  // Width is a minimum; a longer number pushes the line wider instead of being cut.
  if (int(s.size()) < width)
    s.insert(0, size_t(width) - s.size(), ' ');
  return s;
}

void rtrim(std::string& s)
{
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r'))
    s.pop_back();
}

// Reads a right-aligned count from len columns at pos; all blanks mean 0. Only leading blanks are
// skipped, so parseInt refuses a trailing one.
int countAt(const std::string& line, size_t pos, size_t len)
{
  if (line.size() < pos + len)
    throw CrinexError("epoch line too short: " + line);
  const std::string t = line.substr(pos, len);
  size_t i = 0;
  while (i < t.size() && t[i] == ' ')
    ++i;
  const int64_t n = i == t.size() ? 0 : parseInt(t.substr(i));
  if (n < 0 || n > 999)
    throw CrinexError("bad count: " + t);
  return int(n);
}

class Decoder {
 public:
  explicit Decoder(const std::string& text) : m_in(text) {}

  std::string run()
  {
    std::string line;
    if (!next(line) || line.size() < 20)
      throw CrinexError("not a Compact RINEX file");
    const std::string ver = line.substr(0, 20);
    if (ver.find("1.0") != std::string::npos)
      m_version = 1;
    else if (ver.find("3.0") != std::string::npos)
      m_version = 3;
    else
      throw CrinexError("unknown Compact RINEX version: " + ver);
    // The second next() consumes the program and date line, which does not belong to the RINEX
    // output.
    if (line.find("CRINEX VERS") == std::string::npos || !next(line))
      throw CrinexError("not a Compact RINEX file");
    try {
      header();
      while (epoch()) {
      }
    } catch (const CrinexError& e) {
      // The count is of compact lines read so far, so the message points at the input line being
      // decoded.
      throw CrinexError("line " + std::to_string(m_line) + ": " + e.what());
    }
    return m_out;
  }

 private:
  bool next(std::string& line)
  {
    if (!std::getline(m_in, line))
      return false;
    ++m_line;
    // A '\r' left here would end up in the last number of a data line and make parseInt fail.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    return true;
  }

  void emit(std::string line)
  {
    rtrim(line);
    m_out += line;
    m_out += '\n';
  }

  void header()
  {
    std::string line;
    char system = ' ';
    int remaining = 0;
    while (next(line)) {
      m_out += line + '\n';
      const std::string label = line.size() > 60 ? line.substr(60) : "";
      if (label.rfind("END OF HEADER", 0) == 0)
        return;
      if (m_version == 1 && label.rfind("# / TYPES OF OBSERV", 0) == 0) {
        // Continuation lines leave the count columns blank and must not overwrite the count.
        // Version 1 has one list for all systems, kept under the key ' '.
        if (line.substr(0, 6).find_first_not_of(' ') != std::string::npos)
          m_types[' '] = countAt(line, 0, 6);
      } else if (m_version == 3 && label.rfind("SYS / # / OBS TYPES", 0) == 0) {
        if (line[0] != ' ') {
          system = line[0];
          m_types[system] = countAt(line, 3, 3);
        }
        (void)remaining;
      }
    }
    throw CrinexError("header without END OF HEADER");
  }

  int typesOf(const std::string& sat) const
  {
    const auto it = m_types.find(m_version == 1 ? ' ' : sat.empty() ? ' ' : sat[0]);
    if (it == m_types.end())
      throw CrinexError("no observation types for " + sat);
    // Bounds the fields allocated for each satellite, whatever count the header gives.
    if (it->second > kMaxFields)
      throw CrinexError("too many observation types");
    return it->second;
  }

  bool epoch()
  {
    std::string line;
    if (!next(line))
      return false;
    const char initMark = m_version == 1 ? '&' : '>';
    if (!line.empty() && line[0] == initMark) {
      m_epoch = line;
      if (m_version == 1)
        m_epoch[0] = ' ';
      // An initialised epoch forgets all satellites, so each number in it has to start its own arc
      // with "k&v".
      m_sats.clear();
    } else {
      if (m_epoch.empty())
        throw CrinexError("first epoch not initialised");
      m_epoch = applyText(m_epoch, line);
    }
    // Columns of the event flag, the three-digit count and the satellite list, which differ
    // between the two layouts.
    const size_t flagAt = m_version == 1 ? 28 : 31;
    const size_t countPos = m_version == 1 ? 29 : 32;
    const size_t listAt = m_version == 1 ? 32 : 41;
    if (m_epoch.size() <= flagAt)
      throw CrinexError("epoch line too short: " + m_epoch);
    const char flag = m_epoch[flagAt];
    const int n = countAt(m_epoch, countPos, 3);
    if (flag >= '2' && flag <= '5') {
      // An event: its epoch line and header records pass unchanged, and the
      // next epoch starts again from scratch.
      emit(m_epoch.substr(0, listAt));
      for (int i = 0; i < n; ++i) {
        if (!next(line))
          throw CrinexError("event records cut short");
        emit(line);
      }
      // With m_epoch empty, a following line without the initialisation mark is refused.
      m_epoch.clear();
      return true;
    }

    std::string clockLine;
    if (!next(clockLine))
      throw CrinexError("epoch without its clock line");
    std::optional<int64_t> clock;
    if (!clockLine.empty()) {
      update(m_clock, clockLine);
      clock = m_clock.u[0];
    } else {
      // An empty clock line ends the clock's arc; the next clock value must initialise again.
      m_clock = Field{};
    }

    std::vector<std::string> sats;
    for (int i = 0; i < n; ++i) {
      const size_t at = listAt + size_t(i) * 3;
      sats.push_back(at + 3 <= m_epoch.size() ? m_epoch.substr(at, 3) : std::string(3, ' '));
    }
    std::map<std::string, Satellite> current;
    std::vector<std::string> dataLines;
    for (const std::string& sat : sats) {
      if (!next(line))
        throw CrinexError("data cut short");
      // Starts from the satellite's state in the previous epoch, or from nothing if it was not
      // listed there.
      Satellite s = m_sats.count(sat) ? m_sats[sat] : Satellite{};
      const int types = typesOf(sat);
      s.fields.resize(size_t(types));
      size_t pos = 0;
      std::string rest;
      bool more = true;
      for (int t = 0; t < types; ++t) {
        std::string token;
        if (more) {
          // A single blank ends each number, so two blanks in a row mean an empty field between
          // them. Once the line runs out, the remaining fields are empty too.
          const size_t sp = line.find(' ', pos);
          token = line.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
          if (sp == std::string::npos) {
            more = false;
            pos = line.size();
          } else {
            pos = sp + 1;
          }
        }
        if (token.empty())
          s.fields[size_t(t)] = Field{};
        else
          update(s.fields[size_t(t)], token);
      }
      // What follows the last number's blank is the flag diff. With two types, "30000 40000   &"
      // leaves "  &", which turns the flags "  11" into "   1".
      const std::string flagDiff = more ? line.substr(pos) : std::string();
      s.flags = applyText(s.flags, flagDiff);
      current[sat] = s;

      std::string out = m_version == 3 ? sat : std::string();
      for (int t = 0; t < types; ++t) {
        // Version 1 output wraps after five fields of 16 characters, which is 80 columns.
        if (m_version == 1 && t > 0 && t % 5 == 0) {
          dataLines.push_back(out);
          out.clear();
        }
        const Field& f = s.fields[size_t(t)];
        out += f.valid ? fixedText(f.u[0], 3, 14) : std::string(14, ' ');
        for (int k = 0; k < 2; ++k) {
          const size_t i = size_t(t) * 2 + size_t(k);
          out += i < s.flags.size() ? s.flags[i] : ' ';
        }
      }
      dataLines.push_back(out);
    }
    // Replacing the map drops satellites missing from this epoch; when one returns, it has to be
    // initialised again.
    m_sats = std::move(current);

    if (m_version == 1) {
      std::string first = m_epoch.substr(0, listAt);
      for (int i = 0; i < n; ++i) {
        // Twelve three-character names after 32 columns end at column 68, where the clock goes. It
        // belongs on the first line only, so it is added at i == 12 or, for up to 12 satellites,
        // after the loop.
        if (i > 0 && i % 12 == 0) {
          if (i == 12 && clock) {
            first.resize(68, ' ');
            first += fixedText(*clock, 9, 12);
          }
          emit(first);
          first = std::string(32, ' ');
        }
        first += sats[size_t(i)];
      }
      if (n <= 12 && clock) {
        first.resize(68, ' ');
        first += fixedText(*clock, 9, 12);
      }
      emit(first);
    } else {
      // The satellite list of the compact line is left out here: each observation line begins with
      // its own satellite name.
      std::string first = m_epoch.substr(0, std::min(m_epoch.size(), size_t(35)));
      first.resize(41, ' ');
      // Without a clock offset its field stays blank, as RTKLIB writes it.
      first += clock ? fixedText(*clock, 12, 15) : std::string(15, ' ');
      m_out += first + '\n';
    }
    // Observation lines keep their full width, blanks included, as RTKLIB writes them.
    for (std::string& d : dataLines)
      m_out += d + '\n';
    return true;
  }

  std::istringstream m_in;
  size_t m_line = 0;  // the number of the last line read
  std::string m_out;
  int m_version = 0;
  std::map<char, int> m_types;
  std::string m_epoch;
  Field m_clock;
  std::map<std::string, Satellite> m_sats;
};

}  // namespace

std::string decompress(const std::string& compact) { return Decoder(compact).run(); }

}  // namespace quarlis::crinex
