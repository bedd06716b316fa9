#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

namespace quarnel {
class Error;
}

// Writing results and status lines. A failed write of a result on stdout
// (a closed pipe, a full disk) throws Error "write stdout" with the system's
// message instead of going unnoticed; a closed pipe is told apart by
// stdout_reader_gone, since a reader that stopped reading is no failure. Status and progress lines on stderr
// are only for the operator: losing one must not cost the work they report,
// so a failed write there is dropped.
namespace quarnel::util {

// Writes `text` to `stream`; throws Error "write stdout" (or "write stderr")
// when it does not all get through.
void write_out(std::FILE* stream, std::string_view text);

// Writes `text` to stderr, ignoring a failure. Never throws.
void write_status(std::string_view text) noexcept;

template <class... T>
void out(fmt::format_string<T...> format, T&&... args) {
  write_out(stdout, fmt::vformat(format, fmt::make_format_args(args...)));
}

// A status or progress line on stderr; see write_status.
template <class... T>
void err(fmt::format_string<T...> format, T&&... args) {
  write_status(fmt::vformat(format, fmt::make_format_args(args...)));
}

// Flushes stdout; throws Error "write stdout" when buffered output was lost.
void flush_out();

// True when `e`, or an error it wraps, is a write to stdout that failed
// because its reader has gone: "write stdout" caused by EPIPE (SIGPIPE is
// ignored), as write_out and flush_out throw it, and serve's LineWriter on
// stdout too.
bool stdout_reader_gone(const Error& e);

}  // namespace quarnel::util
