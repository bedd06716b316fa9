#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The file work of the database cache, on POSIX descriptors.
namespace quarnel::remote {

// A file opened for writing, written through a buffer of 128 KiB: a
// download arrives in pieces of 16 KiB, and a write of each costs far more
// than copying them. While it grows, the file's pages are handed to the disk
// every 8 MiB, so that the disk works during the download and sync() at the
// end has less to wait for. Move-only; the destructor closes the file,
// dropping what is still buffered and any error.
class OutputFile {
 public:
  // Creates `path` or truncates it, with permission bits 0666 before the
  // umask. Throws the system's error (os_error), for the caller to wrap.
  static OutputFile create(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  // Appends `bytes`: into the buffer, and to the file whenever the buffer
  // is full. Interrupted writes are retried; a write that accepts no bytes
  // is an error. Throws the system's error, which may thus belong to bytes
  // given before.
  void write(std::string_view bytes);
  // Writes what is buffered, then flushes the file to stable storage.
  // Throws as write does; returns false when only the flush failed.
  bool sync();
  // Writes what is buffered and closes the file. Throws the system's error.
  void close();

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  void write_out(std::string_view bytes);
  void write_buffer();

  int fd_ = -1;
  std::string buffer_;
  std::uint64_t written_ = 0;          // bytes in the file
  std::uint64_t written_back_to_ = 0;  // the disk has been given the file up to here
};

// The SHA-256 of the file at `path`, read in reads of 65,536 bytes, or nothing
// when it cannot be opened or a read fails.
std::optional<std::string> hash_file(const std::filesystem::path& path);

}  // namespace quarnel::remote
