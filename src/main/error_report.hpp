#pragma once

#include <cstdio>
#include <string>

#include "util/error.hpp"

// The block that ends a failed run on stderr.
namespace quarnel::cli {

// "Error: " and the message of `e`, then, when it has causes, an empty line,
// "Caused by:" and one line per cause, outermost first: a single cause is
// indented by four spaces; two or more are numbered from 0, the number
// right-aligned in five columns and followed by ": ". A cause message that
// spans lines continues on lines indented to its text (four or seven
// spaces); further lines of the outermost message are printed as they are.
// The block ends with a line feed.
std::string format_report(const Error& e);

// Writes format_report(e) to `stream` and flushes it. A failed write is
// ignored: there is nowhere left to report it.
void report(std::FILE* stream, const Error& e);

}  // namespace quarnel::cli
