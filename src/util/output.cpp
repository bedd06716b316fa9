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

void flush_out() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail(stdout, errno);
}

}  // namespace quarnel::util
