#include "embed/hub_download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "util/error.hpp"
#include "util/http.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace quarnel::embed {
namespace {

constexpr std::uint64_t kProgressMinBytes = 1 << 20;

// The download progress line on stderr. Redrawn in place on a terminal;
// elsewhere a single line announces the download. Errors writing it are
// ignored: progress must not fail a download.
class Progress {
 public:
  explicit Progress(std::string_view label) : label_(label), tty_(isatty(STDERR_FILENO) == 1) {}

  void update(std::uint64_t done, std::uint64_t total) {
    if (total < kProgressMinBytes) return;
    const double mib = 1024.0 * 1024.0;
    if (!tty_) {
      if (!announced_) std::fprintf(stderr, "quarnel: downloading %s (%.1f MiB)\n", label_.c_str(), total / mib);
      announced_ = true;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && (done == last_done_ || (done < total && now - last_ < std::chrono::milliseconds(200)))) return;
    last_ = now;
    last_done_ = done;
    drawn_ = true;
    std::fprintf(stderr, "\rquarnel: downloading %s %.1f / %.1f MiB (%d%%)", label_.c_str(), done / mib,
                 total / mib, static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total)));
    std::fflush(stderr);
  }

  ~Progress() {
    if (drawn_) std::fputc('\n', stderr);
  }

 private:
  std::string label_;
  bool tty_;
  bool announced_ = false;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t last_done_ = 0;
};

// The first value of header `name` in the chain (the hub puts its X-Linked-*
// headers on the redirect), or of the final response alone when `final_only`.
std::optional<std::string> header(const std::vector<util::HttpHead>& chain, const std::string& name, bool final_only) {
  for (std::size_t i = final_only ? chain.size() - 1 : 0; i < chain.size(); ++i) {
    if (auto it = chain[i].headers.find(name); it != chain[i].headers.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_size(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::strtoull(text->c_str(), nullptr, 10);
}

// An entity tag that is a SHA-256 digest ("abc...", W/"abc..."), lowercased.
std::optional<std::string> parse_sha256(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view tag = *text;
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  if (tag.size() != 64 || tag.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    return std::nullopt;
  }
  return util::ascii_lowercase(tag);
}

// The temporary file, removed unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& dest) {
    std::string pattern = fmt::format("{}.partial.{}.XXXXXX", dest.string(), getpid());
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw Error(fmt::format("create {}", util::path_text(pattern)), os_error(errno));
    path_ = pattern;
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }

  void commit(const std::filesystem::path& dest) {
    if (::fsync(fd_) != 0) throw Error(fmt::format("write {}", util::path_text(path_)), os_error(errno));
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) throw Error(fmt::format("write {}", util::path_text(path_)), os_error(errno));
    if (::rename(path_.c_str(), dest.c_str()) != 0) {
      throw Error(fmt::format("rename {} -> {}", util::path_text(path_), util::path_text(dest)), os_error(errno));
    }
    path_.clear();
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

void fetch(const std::string& url, const std::filesystem::path& dest, std::string_view label) {
  std::error_code ec;
  std::filesystem::create_directories(dest.parent_path(), ec);
  if (ec) throw Error(fmt::format("create {}", util::path_text(dest.parent_path())), os_error(ec.value()));

  TempFile temp(dest);
  Progress progress(label);
  std::vector<util::HttpHead> chain;  // one head per response of the redirect chain
  util::Sha256 sha;
  std::uint64_t received = 0;

  util::HttpRequest request;
  request.url = url;
  request.max_redirects = 10;
  util::HttpHandlers handlers;
  handlers.on_headers = [&](const std::vector<util::HttpHead>& heads) { chain = heads; };
  handlers.on_body = [&](std::string_view piece) {
    // The body of an error response is not the file.
    if (chain.back().status != 200) return;
    for (std::size_t done = 0; done < piece.size();) {
      const ssize_t w = ::write(temp.fd(), piece.data() + done, piece.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw Error(fmt::format("write {}", util::path_text(dest)), os_error(errno));
      }
      done += static_cast<std::size_t>(w);
    }
    sha.update(piece.data(), piece.size());
    received += piece.size();
  };
  handlers.on_progress = [&](std::uint64_t done, std::uint64_t total) {
    if (total > 0) progress.update(done, total);
  };

  if (std::optional<Error> failure = util::http_perform(request, handlers)) throw *failure;
  if (const long status = chain.back().status; status != 200) throw Error(fmt::format("HTTP status {}", status));

  std::optional<std::uint64_t> size = parse_size(header(chain, "x-linked-size", false));
  if (!size) size = parse_size(header(chain, "content-length", true));
  if (size && *size != received) {
    throw Error(fmt::format("size mismatch: received {} bytes, expected {}", received, *size));
  }
  std::optional<std::string> digest = parse_sha256(header(chain, "x-linked-etag", false));
  if (!digest) digest = parse_sha256(header(chain, "etag", true));
  if (digest) {
    const std::string got = sha.hex_digest();
    if (got != *digest) throw Error(fmt::format("SHA-256 mismatch: received {}, expected {}", got, *digest));
  }
  temp.commit(dest);
}

}  // namespace

void download_file(const std::string& url, const std::filesystem::path& dest, std::string_view label) {
  context(fmt::format("download {}", util::to_valid_utf8(url)), [&] { fetch(url, dest, label); });
}

}  // namespace quarnel::embed
