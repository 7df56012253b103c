#pragma once
// Values of the plug-in's method channel: what the statistics maps and the
// view dictionaries are made of. Maps keep their keys in insertion order.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarlis::lumeno {

struct LumenoValue;
using LumenoList = std::vector<LumenoValue>;
using LumenoMap = std::vector<std::pair<std::string, LumenoValue>>;

struct LumenoValue {
  std::variant<std::monostate, bool, int64_t, double, std::string, LumenoList, LumenoMap> v;

  LumenoValue() = default;
  LumenoValue(bool b) : v(b) {}
  LumenoValue(int i) : v(int64_t(i)) {}
  LumenoValue(int64_t i) : v(i) {}
  LumenoValue(double d) : v(d) {}
  LumenoValue(const char* s) : v(std::string(s)) {}
  LumenoValue(std::string s) : v(std::move(s)) {}
  LumenoValue(LumenoList l) : v(std::move(l)) {}
  LumenoValue(LumenoMap m) : v(std::move(m)) {}

  bool isBool() const { return std::holds_alternative<bool>(v); }
  bool isNumber() const { return std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v); }
  bool asBool() const { return std::get<bool>(v); }
  // The number as a 64-bit float (integers converted).
  double asDouble() const
  {
    if (auto* i = std::get_if<int64_t>(&v)) return double(*i);
    return std::get<double>(v);
  }
  int64_t asInt() const { return std::get<int64_t>(v); }
  const LumenoList* list() const { return std::get_if<LumenoList>(&v); }
  const LumenoMap* map() const { return std::get_if<LumenoMap>(&v); }
};

// The value under `key`, or null.
inline const LumenoValue* find(const LumenoMap& map, const std::string& key)
{
  for (const auto& [k, value] : map)
    if (k == key) return &value;
  return nullptr;
}

}  // namespace quarlis::lumeno
