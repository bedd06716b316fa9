#include "util/output.hpp"

#include <cerrno>

#include "util/error.hpp"

namespace quarnel::util {
namespace {

[[noreturn]] void fail(std::FILE* stream, int err) {
  throw Error(stream == stderr ? "write stderr" : "write stdout", os_error(err != 0 ? err : EIO));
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

}  // namespace quarnel::util
