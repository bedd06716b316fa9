#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

// The program's HTTP client: one request at a time on the calling thread, the
// body streamed to a handler. This is the only unit that talks to libcurl.
// It never logs; requests and responses (which may carry credentials) are
// not printed anywhere. Only http and https are spoken, TLS peers and host
// names are always verified, and the User-Agent is "quarnel/VERSION".
namespace quarnel::util {

// Starts libcurl's process-wide state (TLS included). Safe to call more than
// once and from any thread; main calls it first, before other threads exist,
// and http_perform calls it too. A failure is not reported here: the first
// transfer reports it.
void init_http();

// Response headers, names lowercased. The values of a repeated header are
// joined with ", ", in the order received.
using HttpHeaders = std::map<std::string, std::string>;

// The status and headers of one response.
struct HttpHead {
  long status = 0;
  HttpHeaders headers;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with POST
  long connect_timeout_ms = 30000;
  long timeout_ms = 0;  // the whole exchange; 0 for no limit
  // A transfer slower than `stall_min_rate` bytes per second for
  // `stall_timeout_s` seconds is a transport error, so a stalled or
  // trickling connection cannot hang the program. 0 for no limit.
  long stall_timeout_s = 60;
  long stall_min_rate = 1;
  // Redirects are followed, at most this many, to http and https URLs only.
  // With 0 a redirect is the final response.
  long max_redirects = 0;
  // Send the URL's path as written, without removing "." and ".." segments.
  bool path_as_is = false;
  // How much is read from the connection at once: a large body arrives
  // faster with more. 0 for libcurl's default of 16 KiB. It does not make
  // the pieces given to the body handler larger.
  long receive_buffer = 0;
};

struct HttpHandlers {
  // Called once the head of the final response is in, before any byte of its
  // body. `heads` holds the head of every response of the exchange in order,
  // the final one last: redirects followed and interim 1xx replies come
  // before it. Never empty.
  std::function<void(const std::vector<HttpHead>& heads)> on_headers;
  // Called with each piece of the final response's body, in order.
  std::function<void(std::string_view piece)> on_body;
  // When set, called now and then during the transfer with the body bytes
  // received so far and their expected total (0 while unknown).
  std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
};

// Performs `request`. Returns nothing when the exchange completed, whatever
// the HTTP status; otherwise the transport error (no connection, TLS failure,
// timeout, a body cut short, too many redirects), with libcurl's message. An
// exception thrown by a handler stops the transfer and is rethrown unchanged.
std::optional<Error> http_perform(const HttpRequest& request, const HttpHandlers& handlers);

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;
};

// `request` with the final response in memory, for small replies. Throws the
// transport error of http_perform.
HttpResponse http_fetch(const HttpRequest& request);

// `text` percent-encoded for use as one URL path segment or form value:
// everything but ASCII letters, digits and "-_.~" is escaped, and so are the
// dots of "." and "..".
std::string url_encode(std::string_view text);

}  // namespace quarnel::util
