#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Line-at-a-time reading and writing on file descriptors, for the message
// streams of `serve`.
namespace quarnel::util {

// Reads `fd` line by line with blocking reads. Not thread-safe: one reader
// thread. Borrows `fd`, which must stay open while the reader is used.
class LineReader {
 public:
  // `name` names the stream in errors ("stdin").
  LineReader(int fd, std::string name);

  // The next line without its line feed (a last line without one counts
  // too); nullopt at end of input. Throws Error "read {name}" with the
  // system's message when a read fails.
  std::optional<std::string> next();

 private:
  bool fill();

  int fd_;
  std::string name_;
  std::string buffer_;
  std::size_t start_ = 0;  // beginning of the unread part of buffer_
  bool eof_ = false;
};

// Writes whole lines to `fd`. Each line goes out complete, with its line
// feed, before another thread's line begins, and reaches the descriptor
// before write_line returns (nothing is buffered). Thread-safe. Borrows
// `fd`. A writer blocks while the descriptor takes no more (a pipe its
// reader has stopped reading), and the others wait for it.
class LineWriter {
 public:
  LineWriter(int fd, std::string name);

  // Writes `line` and a line feed. Dropped silently after close(). Throws
  // Error "write {name}" with the system's message (a closed pipe gives
  // EPIPE when SIGPIPE is ignored).
  void write_line(std::string_view line);

  // Every write_line that has not begun its line is dropped from now on; a
  // line already going out is finished (or stays blocked). Never waits for
  // a writer, so it returns at once even while one is blocked.
  void close();

 private:
  int fd_;
  std::string name_;
  std::mutex mutex_;
  std::atomic<bool> closed_{false};
};

}  // namespace quarnel::util
