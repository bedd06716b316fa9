#include "util/text.hpp"

#include "util/unicode.hpp"

namespace quarnel::util {

std::string preview_text(std::string_view text, std::size_t n) {
  const std::size_t cut = prefix_bytes(text, n);
  std::string out(text.substr(0, cut));
  if (cut < text.size()) out += "...";
  for (char& ch : out) {
    if (ch == '\n') ch = ' ';
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

}  // namespace quarnel::util
