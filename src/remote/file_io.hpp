#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The file work of the database cache, on POSIX descriptors.
namespace quarnel::remote {

// A file opened for writing. Move-only; the destructor closes it, dropping
// any error.
class OutputFile {
 public:
  // Creates `path` or truncates it, with permission bits 0666 before the
  // umask. Throws the system's error (os_error), for the caller to wrap.
  static OutputFile create(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `bytes`, retrying interrupted writes. A write that accepts
  // no bytes is an error. Throws the system's error.
  void write(std::string_view bytes);
  // Flushes the file to stable storage; false when that failed.
  bool sync();
  // Closes the file. Throws the system's error.
  void close();

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The SHA-256 of the file at `path`, read in reads of 65,536 bytes, or nothing
// when it cannot be opened or a read fails.
std::optional<std::string> hash_file(const std::filesystem::path& path);

}  // namespace quarnel::remote
