#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

// A small HTTP client for the Cloud Storage layer: one request at a time on
// the calling thread, the body streamed to a handler. This is the only unit
// of the remote module that talks to libcurl. It never logs; requests and
// responses (which may carry credentials) are not printed anywhere.
namespace quarnel::remote {

// Response headers, names lowercased. A repeated header keeps its last value.
using HttpHeaders = std::map<std::string, std::string>;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with POST
  long connect_timeout_ms = 30000;
  long timeout_ms = 0;  // the whole exchange; 0 for no limit
  // A transfer slower than 1 byte per second for this long is a transport
  // error, so a stalled connection cannot hang the program.
  long stall_timeout_s = 60;
};

struct HttpHandlers {
  // Called once the status and headers of the final response are in, before
  // any byte of its body.
  std::function<void(long status, const HttpHeaders& headers)> on_headers;
  // Called with each piece of the body, in order.
  std::function<void(std::string_view piece)> on_body;
};

// Performs `request`. Returns nothing when the exchange completed, whatever
// the HTTP status; otherwise the transport error (no connection, TLS failure,
// timeout, a body cut short), with libcurl's message. An exception thrown by a
// handler stops the transfer and is rethrown unchanged. Redirects are not
// followed; only http and https are spoken.
std::optional<Error> http_perform(const HttpRequest& request, const HttpHandlers& handlers);

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;
};

// `request` with the whole response in memory, for small replies. Throws the
// transport error of http_perform.
HttpResponse http_fetch(const HttpRequest& request);

// `text` percent-encoded for use as one URL path segment or form value:
// everything but ASCII letters, digits and "-_.~" is escaped.
std::string url_encode(std::string_view text);

}  // namespace quarnel::remote
