#pragma once

#include <optional>
#include <string_view>

#include <fmt/format.h>

// The log of `serve`: lines on stderr for the operator, never on stdout.
// Each line carries a time stamp, the level, the target (the part of the
// program that logs, such as "quarnel::mcp") and the message.
namespace quarnel::util {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError, kOff };

// Installs the process-wide log: lines go to stderr without colour, and
// `directives` (a filter text such as "info" or "debug,quarnel::mcp=trace",
// or nullopt when none is configured) decides which reach it. Entries are
// comma-separated, each a level or "target=level", where a target matches
// every target it is a prefix of and the longest match wins; empty entries
// are skipped and an entry that does not parse is reported on stderr and
// ignored. Targets no directive names, and every target when no directive
// is valid, log errors only. Only the first call has an effect. Until it
// runs nothing is logged.
void install_logging(std::optional<std::string_view> directives);

// True when an event of `level` for `target` passes the installed filter.
bool log_enabled(std::string_view target, LogLevel level);

// Writes one line for `target`. Thread-safe.
void log_line(std::string_view target, LogLevel level, std::string_view message);

template <class... T>
void log(std::string_view target, LogLevel level, fmt::format_string<T...> format, T&&... args) {
  if (log_enabled(target, level)) {
    log_line(target, level, fmt::vformat(format, fmt::make_format_args(args...)));
  }
}

}  // namespace quarnel::util
