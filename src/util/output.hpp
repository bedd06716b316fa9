#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

// Writing results and status lines. A failed write (a closed pipe, a full
// disk) throws Error "write stdout" / "write stderr" with the system's
// message instead of going unnoticed.
namespace quarnel::util {

void write_out(std::FILE* stream, std::string_view text);

template <class... T>
void out(fmt::format_string<T...> format, T&&... args) {
  write_out(stdout, fmt::vformat(format, fmt::make_format_args(args...)));
}

template <class... T>
void err(fmt::format_string<T...> format, T&&... args) {
  write_out(stderr, fmt::vformat(format, fmt::make_format_args(args...)));
}

// Flushes stdout; throws Error "write stdout" when buffered output was lost.
void flush_out();

}  // namespace quarnel::util
