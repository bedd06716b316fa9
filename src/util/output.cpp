#include "util/output.hpp"

#include <cerrno>
#include <cstring>

#include "util/error.hpp"

namespace quarnel::util {
namespace {

constexpr std::string_view kWriteStdout = "write stdout";

[[noreturn]] void fail(std::FILE* stream, int err) {
  throw Error(std::string(stream == stderr ? "write stderr" : kWriteStdout), os_error(err != 0 ? err : EIO));
}

}  // namespace

void write_out(std::FILE* stream, std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) fail(stream, errno);
}

void write_status(std::string_view text) noexcept {
  // stderr is unbuffered, so nothing of a failed line lingers for later writes.
  if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size()) std::clearerr(stderr);
}

void flush_out() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail(stdout, errno);
}

bool stdout_reader_gone(const Error& e) {
  // The chain of messages, outermost first: "write stdout" and then its cause.
  const std::string_view broken_pipe = std::strerror(EPIPE);
  std::string_view previous = e.message();
  for (const std::string& cause : e.causes()) {
    if (previous == kWriteStdout && cause == broken_pipe) return true;
    previous = cause;
  }
  return false;
}

}  // namespace quarnel::util
