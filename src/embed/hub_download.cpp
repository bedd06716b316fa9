#include "embed/hub_download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace quarnel::embed {
namespace {

constexpr std::uint64_t kProgressMinBytes = 1 << 20;

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in ASCII lowercase
};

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
    if (drawn_ && done < total && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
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
};

struct Transfer {
  int fd = -1;
  util::Sha256 sha;
  std::uint64_t received = 0;
  int write_errno = 0;
  std::vector<Response> responses;  // one per response of the redirect chain
  Progress* progress = nullptr;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    Response r;
    if (auto sp = line.find(' '); sp != std::string_view::npos) r.status = std::strtol(line.data() + sp + 1, nullptr, 10);
    t->responses.push_back(std::move(r));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && !t->responses.empty()) {
    t->responses.back().headers[util::ascii_lowercase(line.substr(0, colon))] =
        std::string(util::trim(line.substr(colon + 1)));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The body of an error response is not the file.
  if (t->responses.empty() || t->responses.back().status != 200) return n;
  for (std::size_t done = 0; done < n;) {
    const ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->write_errno = errno;
      return 0;  // aborts the transfer
    }
    done += static_cast<std::size_t>(w);
  }
  t->sha.update(data, n);
  t->received += n;
  return n;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (total > 0) t->progress->update(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total));
  return 0;
}

// The first value of header `name` in the chain (the hub puts its X-Linked-*
// headers on the redirect), or of the final response alone when `final_only`.
std::optional<std::string> header(const std::vector<Response>& chain, const std::string& name, bool final_only) {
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

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

void fetch(const std::string& url, const std::filesystem::path& dest, std::string_view label) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::error_code ec;
  std::filesystem::create_directories(dest.parent_path(), ec);
  if (ec) throw Error(fmt::format("create {}", util::path_text(dest.parent_path())), os_error(ec.value()));

  TempFile temp(dest);
  Progress progress(label);
  Transfer t;
  t.fd = temp.fd();
  t.progress = &progress;

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw Error("curl_easy_init failed");
  char errbuf[CURL_ERROR_SIZE] = "";
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "quarnel/" QUARNEL_VERSION);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // Give up on a stalled transfer rather than hang: under 1 byte/s for a minute.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = curl_easy_perform(h);
  if (t.write_errno != 0) throw Error(fmt::format("write {}", util::path_text(dest)), os_error(t.write_errno));
  if (code != CURLE_OK) throw Error(*errbuf != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code)));
  if (t.responses.empty()) throw Error("no HTTP response");
  if (const long status = t.responses.back().status; status != 200) throw Error(fmt::format("HTTP status {}", status));

  std::optional<std::uint64_t> size = parse_size(header(t.responses, "x-linked-size", false));
  if (!size) size = parse_size(header(t.responses, "content-length", true));
  if (size && *size != t.received) {
    throw Error(fmt::format("size mismatch: received {} bytes, expected {}", t.received, *size));
  }
  std::optional<std::string> digest = parse_sha256(header(t.responses, "x-linked-etag", false));
  if (!digest) digest = parse_sha256(header(t.responses, "etag", true));
  if (digest) {
    const std::string got = t.sha.hex_digest();
    if (got != *digest) throw Error(fmt::format("SHA-256 mismatch: received {}, expected {}", got, *digest));
  }
  temp.commit(dest);
}

}  // namespace

void download_file(const std::string& url, const std::filesystem::path& dest, std::string_view label) {
  context(fmt::format("download {}", util::to_valid_utf8(url)), [&] { fetch(url, dest, label); });
}

}  // namespace quarnel::embed
