#include "util/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "util/unicode.hpp"

namespace quarnel::util {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks share during one transfer. A handler's exception is
// kept here and rethrown after curl has unwound, since it must not cross
// libcurl's C frames.
struct Transfer {
  CURL* curl = nullptr;
  const HttpHandlers* handlers = nullptr;
  std::vector<HttpHead> heads;
  bool headers_delivered = false;
  std::exception_ptr failure;

  // The final response's status is libcurl's, which has parsed its status
  // line; heads.back() is that response, since its body has begun or the
  // exchange has ended.
  void deliver_headers() {
    if (headers_delivered) return;
    headers_delivered = true;
    if (heads.empty()) heads.emplace_back();
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &heads.back().status);
    if (handlers->on_headers) handlers->on_headers(heads);
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line starts the head of another response: a redirect
  // followed, or the real reply after a "100 Continue".
  if (line.starts_with("HTTP/")) {
    HttpHead head;
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      head.status = std::strtol(line.data() + sp + 1, nullptr, 10);
    }
    t->heads.push_back(std::move(head));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && !t->heads.empty()) {
    std::string& value = t->heads.back().headers[ascii_lowercase(line.substr(0, colon))];
    if (!value.empty()) value += ", ";
    value += trim(line.substr(colon + 1));
  }
  return size * count;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    t->deliver_headers();
    if (t->handlers->on_body) t->handlers->on_body(std::string_view(data, size * count));
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

int on_progress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  try {
    t->handlers->on_progress(static_cast<std::uint64_t>(received > 0 ? received : 0),
                             static_cast<std::uint64_t>(total > 0 ? total : 0));
  } catch (...) {
    t->failure = std::current_exception();
    return 1;  // aborts the transfer
  }
  return 0;
}

}  // namespace

void init_http() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<Error> http_perform(const HttpRequest& request, const HttpHandlers& handlers) {
  init_http();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error("initialise libcurl");
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& h : request.headers) {
    curl_slist* grown = curl_slist_append(header_list.get(), h.c_str());
    if (grown == nullptr) return Error("build HTTP request headers");
    header_list.release();
    header_list.reset(grown);
  }

  Transfer transfer;
  transfer.curl = c;
  transfer.handlers = &handlers;
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (request.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (request.path_as_is) curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (request.receive_buffer > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, request.receive_buffer);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quarnel/" QUARNEL_VERSION);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  if (request.timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  if (request.stall_timeout_s > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(request.stall_min_rate, 1L));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stall_timeout_s);
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_piece);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (handlers.on_progress) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  }
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    return Error("unsupported HTTP method " + request.method);
  }

  CURLcode code = curl_easy_perform(c);
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (code != CURLE_OK) {
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return Error(std::move(text));
  }
  if (transfer.heads.empty()) return Error("no HTTP response");
  // A response without a body still reports its status and headers.
  transfer.deliver_headers();
  return std::nullopt;
}

HttpResponse http_fetch(const HttpRequest& request) {
  HttpResponse response;
  HttpHandlers handlers;
  handlers.on_headers = [&](const std::vector<HttpHead>& heads) {
    response.status = heads.back().status;
    response.headers = heads.back().headers;
  };
  handlers.on_body = [&](std::string_view piece) { response.body.append(piece); };
  if (auto error = http_perform(request, handlers)) throw *error;
  return response;
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." are path steps, not names: escape their dots too.
  bool only_dots = !text.empty() && text.size() <= 2 && text.find_first_not_of('.') == text.npos;
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace quarnel::util
