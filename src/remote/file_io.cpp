#include "remote/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/error.hpp"
#include "util/sha256.hpp"

namespace quarnel::remote {
namespace {

// Large enough that a write costs little per byte, small enough to stay in
// the processor's cache while it is filled and written: 1 MiB made a
// download slower here than this.
constexpr std::size_t kBufferSize = 128 * 1024;
constexpr std::uint64_t kWriteBackStep = 8 << 20;

}  // namespace

OutputFile OutputFile::create(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw os_error(errno);
  return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(other.fd_),
      buffer_(std::move(other.buffer_)),
      written_(other.written_),
      written_back_to_(other.written_back_to_) {
  other.fd_ = -1;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write(std::string_view bytes) {
  if (buffer_.empty() && bytes.size() >= kBufferSize) {
    write_out(bytes);
    return;
  }
  if (buffer_.capacity() < kBufferSize) buffer_.reserve(kBufferSize);
  std::size_t take = std::min(bytes.size(), kBufferSize - buffer_.size());
  buffer_.append(bytes.substr(0, take));
  bytes.remove_prefix(take);
  if (buffer_.size() < kBufferSize) return;
  write_buffer();
  if (bytes.size() >= kBufferSize) {
    write_out(bytes);
  } else {
    buffer_.append(bytes);
  }
}

void OutputFile::write_buffer() {
  // Emptied also when the write fails, which leaves the file of no use.
  try {
    write_out(buffer_);
  } catch (...) {
    buffer_.clear();
    throw;
  }
  buffer_.clear();
}

void OutputFile::write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) throw Error("write accepted no bytes");
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  // Only starts the writing; sync() waits for it. Not every file supports
  // this, and sync() reports what matters, so a failure is ignored.
  if (written_ - written_back_to_ >= kWriteBackStep) {
    ::sync_file_range(fd_, static_cast<off_t>(written_back_to_),
                      static_cast<off_t>(written_ - written_back_to_), SYNC_FILE_RANGE_WRITE);
    written_back_to_ = written_;
  }
}

bool OutputFile::sync() {
  if (!buffer_.empty()) write_buffer();
  return ::fsync(fd_) == 0;
}

void OutputFile::close() {
  if (!buffer_.empty()) write_buffer();
  int fd = fd_;
  fd_ = -1;
  // The descriptor is gone whatever close reports, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) throw os_error(errno);
}

std::optional<std::string> hash_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  util::Sha256 hash;
  std::vector<char> buffer(65536);
  bool failed = false;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return hash.hex_digest();
}

}  // namespace quarnel::remote
