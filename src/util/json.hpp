#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Reading JSON from outside the program: every text the program parses
// (MCP lines, database columns, model and credentials files, evaluation
// cases) goes through here, so that one bound on nesting holds everywhere.
namespace quarnel::util {

// The deepest nesting of arrays and objects a parsed text may have ("[]"
// is 1 deep, "1" is 0). Real inputs nest a handful of levels. A parsed
// value is later copied, compared and dumped by recursive code; 512 levels
// of that take under 128 KiB of stack (about 2 MiB with AddressSanitizer),
// a small part of a thread's 8 MiB.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The offset of the first '[' or '{' of `text` that opens a level deeper
// than `max_depth`, counting brackets outside strings; nullopt when there is
// none. Exact for valid JSON; for invalid text it agrees with any reader up
// to the point where the text stops being JSON. A NUL byte outside a string
// ends the text, as it ends the JSON reader's input. Linear, never fails.
std::optional<std::size_t> json_too_deep_at(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// `text` as one JSON value (white space around it allowed); nullopt when
// it is not JSON or nests deeper than kMaxJsonDepth, and then `error`, when
// given, receives the reason: the parser's message (which may quote part of
// `text`) or "nested deeper than 512 levels at byte N". Never throws.
std::optional<nlohmann::json> parse_json(std::string_view text, std::string* error = nullptr);

}  // namespace quarnel::util
