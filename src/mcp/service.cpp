#include "mcp/service.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <future>
#include <optional>

#include "mcp/stateless.hpp"
#include "util/error.hpp"
#include "util/line_io.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace quarnel::mcp {
namespace {

using util::LogLevel;

constexpr std::string_view kTarget = "quarnel::mcp";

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

// The first error set, shared with the tasks that may set it.
class FirstFailure {
 public:
  void set(const Error& e) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = e;
  }
  std::optional<Error> get() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  std::optional<Error> error_;
};

void write_or_log(util::LineWriter& out, const std::string& line) {
  try {
    out.write_line(line);
  } catch (const Error& e) {
    util::log(kTarget, LogLevel::kError, "{}", describe(e));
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
  auto handshake_failure = std::make_shared<FirstFailure>();
  // Ready once the initialize answer has been written. Every later answer
  // waits for it, so that it comes first also to a client that sends its
  // requests without waiting for it.
  std::shared_future<void> handshake_written;

  // Runs `request` as its own task, answered by `handle`.
  auto start = [&](Request request, Reply (*handle)(const Handler&, const Request&)) {
    const std::string key = request.id.dump();
    auto mark = in_flight->add(key);
    runtime.spawn([&handler, &out, in_flight, key, mark, handle, after = handshake_written,
                   request = std::move(request)] {
      Reply reply;
      try {
        reply = handle(handler, request);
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
      if (after.valid()) after.wait();
      write_or_log(out, response_line(request.id, reply));
    });
  };

  // Reads the input to its end; runs on a thread that blocks on it.
  const auto read_input = [&] {
    // A legacy session opens with initialize; a stateless request needs no
    // opening. Until one of them came, input that fits neither era ends
    // the connection as a failed handshake. A discovery probe opens
    // nothing, but a connection that only probed has ended well.
    bool initialized = false;
    bool stateless = false;
    bool probed = false;
    const auto opened = [&] { return initialized || stateless; };
    // Answers this thread gives itself are written by a worker too, so that
    // it goes on reading and sees the end of input even when the client has
    // stopped reading. A failed write of an answer given before the
    // connection was open fails the handshake, as the client left during
    // it. `written`, when given, is set once the line is out.
    const auto write_now = [&](std::string line, std::shared_ptr<std::promise<void>> written = nullptr) {
      const bool during_handshake = !opened();
      runtime.spawn([&out, handshake_failure, during_handshake, after = handshake_written, written,
                     line = std::move(line)] {
        if (after.valid()) after.wait();
        if (!during_handshake) {
          write_or_log(out, line);
        } else {
          try {
            out.write_line(line);
          } catch (const Error& e) {
            handshake_failure->set(e);
          }
        }
        if (written) written->set_value();
      });
    };

    const auto on_request = [&](Request& request) {
      if (request.method != "initialize" && claims_stateless(request)) {
        stateless = true;
        start(std::move(request), handle_stateless_request);
      } else if (initialized) {
        start(std::move(request), handle_mcp_request);
      } else if (request.method == "initialize") {
        auto written = std::make_shared<std::promise<void>>();
        write_now(response_line(request.id, initialize_answer(handler, request.params)), written);
        handshake_written = written->get_future().share();
        initialized = true;
        util::log(kTarget, LogLevel::kInfo, "session initialized");
      } else if (request.method == "ping") {
        write_now(response_line(request.id, Json::object()));
      } else if (request.method == "server/discover") {
        write_now(response_line(request.id, discover_result(handler.server_info())));
        probed = true;
      } else if (stateless) {
        // Without a handshake every request must carry the envelope; the
        // stateless answer says what it lacks.
        start(std::move(request), handle_stateless_request);
      } else {
        throw Error("expected an initialize request, got " + request.method);
      }
    };

    for (;;) {
      try {
        std::optional<std::string> line;
        try {
          line = in.next();
        } catch (const Error& e) {
          if (!opened()) throw;
          util::log(kTarget, LogLevel::kError, "{}", describe(e));
          break;
        }
        if (!line) break;
        Incoming incoming = decode_line(*line);
        if (auto* request = std::get_if<Request>(&incoming)) {
          on_request(*request);
        } else if (const auto* note = std::get_if<Notification>(&incoming)) {
          if (!opened()) throw Error("expected an initialize request, got the notification " + note->method);
          if (note->method == "notifications/cancelled" && note->params.is_object() &&
              note->params.contains("requestId")) {
            const std::string key = note->params["requestId"].dump();
            if (in_flight->cancel(key)) util::log(kTarget, LogLevel::kDebug, "request {} cancelled", key);
          } else {
            util::log(kTarget, LogLevel::kDebug, "notification {}", note->method);
          }
        } else if (const auto* invalid = std::get_if<InvalidRequest>(&incoming)) {
          write_now(invalid_request_line(invalid->id));
        } else {
          util::log(kTarget, LogLevel::kDebug, "skipped input line: {}", std::get<Skipped>(incoming).why);
        }
      } catch (const Error& e) {
        throw Error("MCP handshake failed", e);
      }
    }
    if (!opened() && !probed) {
      throw Error("MCP handshake failed", Error("input ended before the initialize request"));
    }
  };

  // A handshake that failed while reading is reported only once the
  // answers that workers write have ended.
  std::optional<Error> failed;
  try {
    runtime.run_blocking(read_input);
  } catch (const Error& e) {
    failed = e;
  }

  util::log(kTarget, LogLevel::kInfo, "input ended");
  const bool drained = runtime.wait_idle(drain);
  // A failed write tells more than what this thread saw after it (the end
  // of input, say): the client left during the handshake.
  if (std::optional<Error> failure = handshake_failure->get()) failed = Error("MCP handshake failed", *failure);
  if (drained) {
    if (failed) throw *failed;
    return SessionEnd::kDrained;
  }
  out.close();
  // Tasks still use `handler` and `out`, so nothing may unwind past the
  // caller now: a failure is only logged.
  if (failed) util::log(kTarget, LogLevel::kError, "{}", describe(*failed));
  util::log(kTarget, LogLevel::kWarn, "requests still running after the end of input were abandoned");
  return SessionEnd::kAbandoned;
}

}  // namespace quarnel::mcp
