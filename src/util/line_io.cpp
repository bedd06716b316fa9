#include "util/line_io.hpp"

#include <unistd.h>

#include <cerrno>

#include "util/error.hpp"

namespace quarnel::util {

LineReader::LineReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

bool LineReader::fill() {
  if (eof_) return false;
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno != EINTR) {
      eof_ = true;
      throw Error("read " + name_, os_error(errno));
    }
  }
}

std::optional<std::string> LineReader::next() {
  std::size_t searched = start_;
  for (;;) {
    const std::size_t nl = buffer_.find('\n', searched);
    if (nl != std::string::npos) {
      if (start_ == 0 && nl >= buffer_.size() / 2) {
        // A long line takes the buffer over instead of being copied out of
        // it; only the shorter rest is copied.
        std::string line = std::move(buffer_);
        buffer_ = line.substr(nl + 1);
        line.resize(nl);
        return line;
      }
      std::string line = buffer_.substr(start_, nl - start_);
      start_ = nl + 1;
      return line;
    }
    // fill() moves the unread part to the front, so the part already
    // searched ends at its old length.
    const std::size_t unread = buffer_.size() - start_;
    if (!fill()) break;
    searched = unread;
  }
  if (start_ < buffer_.size()) {
    std::string line = buffer_.substr(start_);
    buffer_ = {};
    start_ = 0;
    return line;
  }
  return std::nullopt;
}

LineWriter::LineWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

void LineWriter::write_line(std::string_view line) {
  if (closed_) return;
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line);
  data.push_back('\n');
  std::lock_guard lock(mutex_);
  if (closed_) return;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      throw Error("write " + name_, os_error(errno));
    }
  }
}

// Not under mutex_: its holder may be blocked in write() for good.
void LineWriter::close() { closed_ = true; }

}  // namespace quarnel::util
