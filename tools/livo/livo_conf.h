#pragma once
// Reading livo.conf: one "key = value" (or "key: value") per line, "#" starts
// a comment anywhere. Numbers use the C syntax whatever the locale.
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "tools/livo/settings.h"

namespace trelk {

using MessageSink = std::function<void(const std::string&)>;

// config_dir + "/livo.conf"; no "/" added when the folder is empty or already
// ends with "/" or "\".
std::string settingsPath(const std::string& configDir);

// Applies every valid line of the file at `path` to `s`; each bad line or
// value is reported through `warn` and skipped. After a read file, pads
// layer_init_num to max_layer + 1 entries and clamps point_filter_num and
// progress_every to at least 1. False, with `s` untouched, when the file
// cannot be opened.
bool readLivoConf(const std::string& path, TrelkSettings& s, const MessageSink& warn);
// The same on text already open; `path` names it in the messages.
void readLivoConf(std::istream& in, const std::string& path, TrelkSettings& s, const MessageSink& warn);

// TRELK_VERBOSE's rule: an integer read from the start of the text, 0 when
// none is there.
int32_t leadingInt(const char* text);

// The number at the start of `text`, C syntax; text after it is ignored.
// Nothing, with `reason` set, when there is no number or it is out of range.
std::optional<double> leadingDouble(std::string_view text, std::string* reason);
std::optional<int32_t> leadingInt32(std::string_view text, std::string* reason);

}  // namespace trelk
