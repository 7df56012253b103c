#pragma once
#include <stdexcept>
#include <string>

namespace quarlis::lumeno {

// The plug-in's failures; the channel maps the kinds to its error codes.
class LumenoError : public std::runtime_error {
 public:
  enum class Kind { invalid, unavailable, fileIO };
  LumenoError(Kind kind, const std::string& message) : std::runtime_error(message), m_kind(kind) {}
  Kind kind() const { return m_kind; }
  static LumenoError invalid(const std::string& m) { return {Kind::invalid, m}; }
  static LumenoError unavailable(const std::string& m) { return {Kind::unavailable, m}; }
  static LumenoError fileIO(const std::string& m) { return {Kind::fileIO, m}; }

 private:
  Kind m_kind;
};

}  // namespace quarlis::lumeno
