#include "mcp/service.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "util/error.hpp"
#include "util/line_io.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace quarnel::mcp {
namespace {

using util::LogLevel;

constexpr std::string_view kTarget = "quarnel::mcp";

Json discover_result(const ServerInfo& info) {
  Json result = initialize_result(info);
  Json versions = Json::array();
  for (const auto v : kProtocolVersions) versions.push_back(v);
  result["supportedVersions"] = std::move(versions);
  return result;
}

std::string requested_version(const Json& params) {
  if (params.is_object()) {
    const auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

Json initialize_answer(const Handler& handler, const Json& params) {
  const std::string requested = requested_version(params);
  ServerInfo info = handler.server_info();
  info.protocol_version = std::string(negotiate_version(requested));
  if (info.protocol_version != requested) {
    util::log(kTarget, LogLevel::kWarn, "client asked for unsupported protocol version \"{}\"; answering {}",
              requested, info.protocol_version);
  }
  return initialize_result(info);
}

// A request that carries this request metadata opens a session of the
// stateless protocol version without an initialize handshake.
bool opens_stateless_session(const Request& request) {
  if (!request.params.is_object()) return false;
  const auto meta = request.params.find("_meta");
  return meta != request.params.end() && meta->is_object() && meta->contains(kProtocolVersionMeta);
}

// The requests in progress, by id text, with their cancellation marks.
// Shared with the tasks, which may outlive a session that was abandoned.
struct InFlight {
  std::mutex mutex;
  std::multimap<std::string, std::shared_ptr<std::atomic<bool>>> requests;

  std::shared_ptr<std::atomic<bool>> add(const std::string& key) {
    auto mark = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex);
    requests.emplace(key, mark);
    return mark;
  }

  void remove(const std::string& key, const std::shared_ptr<std::atomic<bool>>& mark) {
    std::lock_guard lock(mutex);
    auto [first, last] = requests.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (it->second == mark) {
        requests.erase(it);
        return;
      }
    }
  }

  bool cancel(const std::string& key) {
    std::lock_guard lock(mutex);
    auto [first, last] = requests.equal_range(key);
    for (auto it = first; it != last; ++it) it->second->store(true);
    return first != last;
  }
};

void write_or_log(util::LineWriter& out, const std::string& line) {
  try {
    out.write_line(line);
  } catch (const Error& e) {
    util::log(kTarget, LogLevel::kError, "{}", describe(e));
  }
}

// The handshake: reads until the session is open. Returns a request that
// must be handled as the first of the session (a stateless request), if
// any. Throws Error with the reason of a failure.
std::optional<Request> handshake(const Handler& handler, util::LineReader& in, util::LineWriter& out) {
  for (;;) {
    const std::optional<std::string> line = in.next();
    if (!line) throw Error("input ended before the initialize request");
    Incoming incoming = decode_line(*line);
    if (const auto* skipped = std::get_if<Skipped>(&incoming)) {
      util::log(kTarget, LogLevel::kDebug, "skipped input line: {}", skipped->why);
      continue;
    }
    if (const auto* invalid = std::get_if<InvalidRequest>(&incoming)) {
      out.write_line(invalid_request_line(invalid->id));
      continue;
    }
    if (const auto* note = std::get_if<Notification>(&incoming)) {
      throw Error("expected an initialize request, got the notification " + note->method);
    }
    auto& request = std::get<Request>(incoming);
    if (request.method == "initialize") {
      out.write_line(response_line(request.id, initialize_answer(handler, request.params)));
      util::log(kTarget, LogLevel::kInfo, "session initialized");
      return std::nullopt;
    }
    if (request.method == "ping") {
      out.write_line(response_line(request.id, Json::object()));
      continue;
    }
    if (request.method == "server/discover") {
      out.write_line(response_line(request.id, discover_result(handler.server_info())));
      continue;
    }
    if (opens_stateless_session(request)) return std::move(request);
    throw Error("expected an initialize request, got " + request.method);
  }
}

}  // namespace

std::string_view negotiate_version(std::string_view requested) {
  for (const auto v : kProtocolVersions) {
    if (v == requested) return v;
  }
  return kDefaultProtocolVersion;
}

Json initialize_result(const ServerInfo& info) {
  return {
      {"protocolVersion", info.protocol_version},
      {"capabilities", info.capabilities},
      {"serverInfo", {{"name", info.name}, {"version", info.version}}},
      {"instructions", info.instructions},
  };
}

Reply handle_mcp_request(const Handler& handler, const Request& request) {
  const std::string& method = request.method;
  if (method == "tools/call") {
    const Json& params = request.params;
    const auto name = params.is_object() ? params.find("name") : params.end();
    if (!params.is_object() || name == params.end() || !name->is_string()) {
      return RpcError{kInvalidParams, "failed to deserialize parameters: missing field `name`"};
    }
    static const Json kAbsent;
    const auto arguments = params.find("arguments");
    return handler.call_tool(name->get<std::string>(), arguments == params.end() ? kAbsent : *arguments);
  }
  if (method == "tools/list") return Json{{"tools", handler.list_tools()}};
  if (method == "ping") return Json::object();
  if (method == "initialize") return initialize_answer(handler, request.params);
  if (method == "server/discover") return discover_result(handler.server_info());
  if (method == "prompts/list") return Json{{"prompts", Json::array()}};
  if (method == "resources/list") return Json{{"resources", Json::array()}};
  if (method == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
  if (method == "completion/complete") return Json{{"completion", {{"values", Json::array()}}}};
  return RpcError{kMethodNotFound, method};
}

SessionEnd serve(const Handler& handler, util::Runtime& runtime, util::LineReader& in, util::LineWriter& out,
                 std::chrono::milliseconds drain) {
  auto in_flight = std::make_shared<InFlight>();

  auto start = [&](Request request) {
    const std::string key = request.id.dump();
    auto mark = in_flight->add(key);
    runtime.spawn([&handler, &out, in_flight, key, mark, request = std::move(request)] {
      Reply reply;
      try {
        reply = handle_mcp_request(handler, request);
      } catch (const std::exception& e) {
        reply = RpcError{kInternalError, e.what()};
      } catch (...) {
        reply = RpcError{kInternalError, "internal error"};
      }
      in_flight->remove(key, mark);
      if (mark->load()) {
        util::log(kTarget, LogLevel::kDebug, "dropped the response to cancelled request {}", key);
        return;
      }
      write_or_log(out, response_line(request.id, reply));
    });
  };

  runtime.run_blocking([&] {
    std::optional<Request> first;
    try {
      first = handshake(handler, in, out);
    } catch (const Error& e) {
      throw Error("MCP handshake failed", e);
    }
    if (first) start(std::move(*first));

    for (;;) {
      std::optional<std::string> line;
      try {
        line = in.next();
      } catch (const Error& e) {
        util::log(kTarget, LogLevel::kError, "{}", describe(e));
        break;
      }
      if (!line) break;
      Incoming incoming = decode_line(*line);
      if (auto* request = std::get_if<Request>(&incoming)) {
        start(std::move(*request));
      } else if (const auto* note = std::get_if<Notification>(&incoming)) {
        if (note->method == "notifications/cancelled" && note->params.is_object() &&
            note->params.contains("requestId")) {
          const std::string key = note->params["requestId"].dump();
          if (in_flight->cancel(key)) util::log(kTarget, LogLevel::kDebug, "request {} cancelled", key);
        } else {
          util::log(kTarget, LogLevel::kDebug, "notification {}", note->method);
        }
      } else if (const auto* invalid = std::get_if<InvalidRequest>(&incoming)) {
        // Written by a worker: this thread must go on reading, to see the
        // end of input even when the client has stopped reading our answers.
        runtime.spawn([&out, line = invalid_request_line(invalid->id)] { write_or_log(out, line); });
      } else {
        util::log(kTarget, LogLevel::kDebug, "skipped input line: {}", std::get<Skipped>(incoming).why);
      }
    }
  });

  util::log(kTarget, LogLevel::kInfo, "input ended");
  if (runtime.wait_idle(drain)) return SessionEnd::kDrained;
  out.close();
  util::log(kTarget, LogLevel::kWarn, "requests still running after the end of input were abandoned");
  return SessionEnd::kAbandoned;
}

}  // namespace quarnel::mcp
