#include "remote/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/error.hpp"
#include "util/sha256.hpp"

namespace quarnel::remote {

OutputFile OutputFile::create(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw os_error(errno);
  return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) throw Error("write accepted no bytes");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool OutputFile::sync() { return ::fsync(fd_) == 0; }

void OutputFile::close() {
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
