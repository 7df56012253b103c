#pragma once
// JSON texts the engine writes: objects keep their keys sorted, numbers go
// through the locale-independent number text, and a value that JSON cannot
// hold (a non-finite number) fails the whole text instead of writing "nan".
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvex {

struct JsonEncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue>;  // sorted by key bytes

    JsonValue() = default;  // null
    JsonValue(bool b) : kind_(Kind::Bool), b_(b) {}
    JsonValue(int v) : kind_(Kind::Int), i_(v) {}
    JsonValue(long v) : kind_(Kind::Int), i_(v) {}
    JsonValue(long long v) : kind_(Kind::Int), i_(v) {}
    JsonValue(double v) : kind_(Kind::Number), d_(v) {}
    JsonValue(const char* s) : kind_(Kind::String), s_(s) {}
    JsonValue(std::string s) : kind_(Kind::String), s_(std::move(s)) {}
    JsonValue(Array a) : kind_(Kind::Array), a_(std::move(a)) {}
    JsonValue(Object o) : kind_(Kind::Object), o_(std::move(o)) {}

    // Writes the value; pretty: two-space indentation, one member a line.
    // Throws JsonEncodingError for a non-finite number.
    std::string text(bool pretty) const;

private:
    void write(std::string& out, bool pretty, int depth) const;
    enum class Kind { Null, Bool, Int, Number, String, Array, Object } kind_ = Kind::Null;
    bool b_ = false;
    long long i_ = 0;
    double d_ = 0;
    std::string s_;
    Array a_;
    Object o_;
};

// Rounds half away from zero to `decimals` decimal places (v x 10^d rounded,
// divided back).
double roundHalfAway(double v, int decimals);

}  // namespace talvex
