#include "main/error_report.hpp"

#include <fmt/format.h>

#include <string_view>

namespace quarnel::cli {
namespace {

// Appends `message` after `first_prefix`; each of its further lines starts
// with `indent` spaces.
void append_indented(std::string& out, std::string_view first_prefix, std::size_t indent,
                     std::string_view message) {
  out += first_prefix;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = message.find('\n', start);
    out += message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    out.append(indent, ' ');
    start = end + 1;
  }
}

}  // namespace

std::string format_report(const Error& e) {
  std::string out = "Error: ";
  out += e.message();
  out += '\n';
  const auto& causes = e.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    append_indented(out, "    ", 4, causes.front());
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    append_indented(out, fmt::format("{:>5}: ", i), 7, causes[i]);
  }
  return out;
}

void report(std::FILE* stream, const Error& e) {
  const std::string text = format_report(e);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace quarnel::cli
