#include "remote/sha256_file.hpp"

#include <fmt/format.h>


#include "remote/file_io.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace quarnel::remote {
namespace {

bool is_hex_digest(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

std::string parse_sha256_text(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim(line);
    if (!line.empty()) {
      std::size_t pos = 0;
      std::size_t token_end = line.size();
      while (pos < line.size()) {
        std::size_t at = pos;
        if (util::is_white_space(util::next_char(line, pos))) {
          token_end = at;
          break;
        }
      }
      std::string_view token = line.substr(0, token_end);
      if (!is_hex_digest(token)) throw Error(fmt::format("invalid sha256 digest in {}", line));
      return util::ascii_lowercase(token);
    }
    start = end + 1;
  }
  throw Error("empty sha256 file");
}

std::optional<std::string> read_sha256_file(const std::filesystem::path& path) {
  // Unreadable, not UTF-8 or not a digest file: all mean no digest.
  try {
    return parse_sha256_text(util::read_text_file(path));
  } catch (const Error&) {
    return std::nullopt;
  }
}

void write_sha256_file(const std::filesystem::path& path, std::string_view digest) {
  context(fmt::format("write {}", util::path_text(path)), [&] {
    OutputFile file = OutputFile::create(path);
    file.write(fmt::format("{}  {}\n", digest, kDbFileName));
    file.close();
  });
}

}  // namespace quarnel::remote
