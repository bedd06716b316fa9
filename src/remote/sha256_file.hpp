#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The checksum text of a database: the sidecar beside a cached copy and the
// ".sha256" object its publisher stores beside the database object. Writers
// produce the sha256sum line "{digest}  quarnel.db\n"; readers take the first
// whitespace-separated token of the first non-blank line.
namespace quarnel::remote {

// The file name that every sidecar line names.
inline constexpr const char* kDbFileName = "quarnel.db";

// The digest in `text` as 64 lowercase hex digits. Lines end at "\n" (one "\r"
// before it is dropped) and are trimmed; the first non-blank line decides and
// its first token must be 64 hex digits of either case. Throws Error
// "invalid sha256 digest in {line}" or "empty sha256 file".
std::string parse_sha256_text(std::string_view text);

// The digest in the file at `path`, or nothing when the file is missing,
// unreadable, not UTF-8 or does not parse.
std::optional<std::string> read_sha256_file(const std::filesystem::path& path);

// Creates or truncates `path` (0666 before the umask) and writes the line
// "{digest}  quarnel.db\n", without fsync. Throws Error "write {path}".
void write_sha256_file(const std::filesystem::path& path, std::string_view digest);

}  // namespace quarnel::remote
