/*
 * Turns a JsonValue tree into JSON text, compact or indented. The whole tree goes through one
 * string: write appends to it and calls itself for elements and members with depth one greater.
 * Keys and string values share the same escaping. Rounding is separate, as write never applies it.
 */
#include "engine/core/common/json_writer.h"

#include <cmath>

#include "engine/core/common/numfmt.h"

namespace talvex {

namespace {

void quoted(std::string& out, const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

void newline(std::string& out, bool pretty, int depth) {
    if (!pretty) return;
    out += '\n';
    out.append(size_t(depth) * 2, ' ');
}

}  // namespace

void JsonValue::write(std::string& out, bool pretty, int depth) const {
    switch (kind_) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += b_ ? "true" : "false"; break;
    case Kind::Int: out += formatInt(i_); break;
    case Kind::Number:
        // JSON has no form for NaN or infinity; on the throw, text already appended to out stays
        // there. Below, the 1e15 bound keeps the cast within long long: 3.0 gives 3, while 2.5
        // goes to formatShortest.
        if (!std::isfinite(d_)) throw JsonEncodingError("nombre non fini");
        // Whole numbers read as integers ("3", not "3.0"); -0 as 0.
        if (d_ == std::trunc(d_) && std::fabs(d_) < 1e15) out += formatInt((long long)d_);
        else out += formatShortest(d_);
        break;
    case Kind::String: quoted(out, s_); break;
    case Kind::Array:
        if (a_.empty()) {
            out += "[]";
            break;
        }
        out += '[';
        for (size_t i = 0; i < a_.size(); ++i) {
            if (i) out += ',';
            newline(out, pretty, depth + 1);
            a_[i].write(out, pretty, depth + 1);
        }
        // Back at the parent's depth, so the bracket lines up with the line that opened it.
        newline(out, pretty, depth);
        out += ']';
        break;
    case Kind::Object: {
        if (o_.empty()) {
            out += "{}";
            break;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, value] : o_) {
            if (!first) out += ',';
            first = false;
            newline(out, pretty, depth + 1);
            quoted(out, key);
            out += pretty ? " : " : ":";
            value.write(out, pretty, depth + 1);
        }
        newline(out, pretty, depth);
        out += '}';
        break;
    }
    }
}

std::string JsonValue::text(bool pretty) const {
    std::string out;
    write(out, pretty, 0);
    return out;
}

double roundHalfAway(double v, int decimals) {
    const double scale = std::pow(10.0, decimals);
    // Ties leave zero: 0.125 to 2 decimals is 12.5, then 13, then 0.13; -0.125 gives -0.13.
    return std::round(v * scale) / scale;
}

}  // namespace talvex
