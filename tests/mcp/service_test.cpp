#include "mcp/service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "mcp/stateless.hpp"
#include "support/nested_json.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/line_io.hpp"
#include "util/runtime.hpp"

namespace quarnel::mcp {
namespace {

using namespace std::chrono_literals;

// A gate that tool calls wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

Handler fake_handler(Gate& gate) {
  Handler h;
  h.server_info = [] {
    ServerInfo info;
    info.capabilities = {{"tools", Json::object()}};
    info.name = "quarnel-mcp";
    info.version = "9.9";
    info.instructions = "Be brief.";
    return info;
  };
  h.list_tools = [] { return Json::array({{{"name", "echo"}}}); };
  h.call_tool = [&gate](const std::string& name, const Json& arguments) -> Reply {
    if (name == "slow") gate.wait();
    if (name == "throw") throw std::runtime_error("boom");
    return Json{{"tool", name}, {"arguments", arguments}};
  };
  return h;
}

// Runs a session on pipes: the test writes the client's lines and reads the
// server's.
class PipeSession {
 public:
  explicit PipeSession(const Handler& handler, std::chrono::milliseconds drain = 5s) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    fds_.client_write = in[1];
    fds_.server_read = in[0];
    fds_.server_write = out[1];
    fds_.client_read = out[0];
    reader_.emplace(fds_.server_read, "stdin");
    writer_.emplace(fds_.server_write, "stdout");
    done_ = std::async(std::launch::async,
                       [this, &handler, drain] { return serve(handler, runtime_, *reader_, *writer_, drain); });
  }

  ~PipeSession() {
    close_input();
    if (done_.valid()) done_.wait();
  }

  void send(std::string_view line) {
    std::string data(line);
    data += '\n';
    ASSERT_EQ(::write(fds_.client_write, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  void send_json(const Json& message) { send(message.dump()); }

  void close_input() {
    if (fds_.client_write >= 0) ::close(fds_.client_write);
    fds_.client_write = -1;
  }

  // The next line the server wrote, or nullopt after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fds_.client_read, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fds_.client_read, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next `n` lines, in any order: answers to different lines may come
  // in any order.
  std::multiset<std::string> read_lines(std::size_t n) {
    std::multiset<std::string> lines;
    for (std::size_t i = 0; i < n; ++i) lines.insert(read_line().value_or("<no line>"));
    return lines;
  }

  Json read_json(std::chrono::milliseconds timeout = 5s) {
    auto line = read_line(timeout);
    if (!line) return Json();
    return Json::parse(*line);
  }

  void initialize(std::string_view version = "2025-06-18") {
    send_json({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
               {"params", {{"protocolVersion", version}, {"capabilities", Json::object()},
                           {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}});
    const Json answer = read_json();
    ASSERT_EQ(answer["id"], 0) << answer;
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // The session's end, or its exception.
  SessionEnd finish() {
    close_input();
    return done_.get();
  }

  // True once every request task has ended, abandoned ones included.
  bool tasks_done(std::chrono::milliseconds timeout = 5s) { return runtime_.wait_idle(timeout); }

 private:
  struct Fds {
    int client_write = -1, server_read = -1, server_write = -1, client_read = -1;
    ~Fds() {
      for (int fd : {client_write, server_read, server_write, client_read}) {
        if (fd >= 0) ::close(fd);
      }
    }
  };

  // Members go in reverse order: the runtime first, which waits for the
  // tasks a session abandoned, then the reader and writer they use, then
  // the descriptors.
  Fds fds_;
  std::optional<util::LineReader> reader_;
  std::optional<util::LineWriter> writer_;
  util::Runtime runtime_{4};
  std::string buffer_;
  std::future<SessionEnd> done_;
};

Json call(int id, std::string_view tool) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}}}};
}

TEST(Handshake, AnswersAListedVersionWithItselfAndAnyOtherWithTheDefault) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2026-07-28"}, {"2024-10-07", "2025-11-25"},
      {"", "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases) {
    Gate gate;
    const Handler handler = fake_handler(gate);
    PipeSession session(handler);
    session.send_json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                       {"params", {{"protocolVersion", asked}, {"capabilities", Json::object()}}}});
    EXPECT_EQ(session.read_line(),
              R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"Be brief.",)"
              R"("protocolVersion":")" + answered + R"(","serverInfo":{"name":"quarnel-mcp","version":"9.9"}}})")
        << asked;
    EXPECT_EQ(session.finish(), SessionEnd::kDrained);
  }
}

TEST(Handshake, FailsWhenInputEndsFirstOrTheOpeningRequestIsNotInitialize) {
  Gate gate;
  const Handler handler = fake_handler(gate);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "MCP handshake failed: input ended before the initialize request"},
      {{"", "not json"}, "MCP handshake failed: input ended before the initialize request"},
      {{R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}, "MCP handshake failed: input ended before the initialize request"},
      {{R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
       "MCP handshake failed: expected an initialize request, got tools/list"},
      {{R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
       "MCP handshake failed: expected an initialize request, got the notification notifications/initialized"},
  };
  for (const auto& [lines, message] : cases) {
    PipeSession session(handler);
    for (const auto& line : lines) session.send(line);
    try {
      session.finish();
      ADD_FAILURE() << "no throw for " << message;
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), message);
    }
  }
}

TEST(Handshake, AnswersPingAndDiscoveryBeforeInitialize) {
  Gate gate;
  const Handler handler = fake_handler(gate);
  PipeSession session(handler);
  session.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(session.read_line(), R"({"id":"p","jsonrpc":"2.0","result":{}})");
  session.send(R"({"jsonrpc":"2.0","id":2,"method":"server/discover"})");
  const Json discover = session.read_json();
  EXPECT_EQ(discover["result"]["supportedVersions"],
            Json::array({"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}));
  EXPECT_EQ(discover["result"]["capabilities"], Json({{"tools", Json::object()}}));
  session.initialize();
  EXPECT_EQ(session.finish(), SessionEnd::kDrained);
}

TEST(Handshake, AnswersInitializeFirstToAClientThatDoesNotWaitForIt) {
  Gate gate;
  const Handler handler = fake_handler(gate);
  // The answers race for the writer, so the order is checked many times.
  for (int round = 0; round < 200; ++round) {
    PipeSession session(handler);
    session.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    session.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    for (int id = 1; id <= 4; ++id) session.send_json(call(id, "echo"));
    session.send("not json, answered with nothing");
    session.send(R"({"jsonrpc":"1.0","id":5,"method":"ping"})");
    EXPECT_EQ(session.read_json()["id"], 0) << "round " << round;
    EXPECT_EQ(session.read_lines(5).size(), 5u);
    EXPECT_EQ(session.finish(), SessionEnd::kDrained);
  }
}

TEST(Transport, SkipsBadLinesAndAnswersRequestShapedOnesWithInvalidRequest) {
  Gate gate;
  const Handler handler = fake_handler(gate);
  PipeSession session(handler);
  session.send("\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\r");
  EXPECT_EQ(session.read_json()["result"]["protocolVersion"], "2025-11-25");
  session.send("");
  session.send("\r");
  session.send("hello, plain text");
  session.send("[1,2]");
  session.send(R"({"jsonrpc":"2.0","id":5,"method":3})");               // number method: skipped
  session.send(R"({"jsonrpc":"2.0","method":"ping"})");                 // notification: no answer
  session.send(R"({"jsonrpc":"2.0","id":9,"result":{}})");              // a response: skipped
  session.send(R"({"jsonrpc":"1.0","id":7,"method":"ping"})");          // wrong version
  session.send(R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})");        // id not string or integer
  session.send(R"({"jsonrpc":"2.0","id":8,"method":"ping","params":[1]})");  // params not an object
  session.send("\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":"last","method":"ping"})" "\r");
  EXPECT_EQ(session.read_lines(4),
            (std::multiset<std::string>{
                R"({"error":{"code":-32600,"message":"Invalid request"},"id":7,"jsonrpc":"2.0"})",
                R"({"error":{"code":-32600,"message":"Invalid request"},"id":1.5,"jsonrpc":"2.0"})",
                R"({"error":{"code":-32600,"message":"Invalid request"},"id":8,"jsonrpc":"2.0"})",
                R"({"id":"last","jsonrpc":"2.0","result":{}})"}));
  EXPECT_EQ(session.finish(), SessionEnd::kDrained);
  EXPECT_EQ(session.read_line(100ms), std::nullopt);
}

TEST(Transport, AnswersLinesNestedTooDeepAsInvalidAndServesThoseAtTheBound) {
  using test::nested_array;
  using test::nested_object;
  constexpr std::size_t kBound = util::kMaxJsonDepth;
  // The message object is the first level.
  const std::string deep_id = nested_array(kBound - 1, "7");
  const std::string deeper_id = nested_array(30500);
  const std::vector<std::string> too_deep = {
      R"({"jsonrpc":"2.0","id":)" + deeper_id + R"(,"method":"ping"})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + nested_array(30500) +
          "}}",  // a notification: no answer
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"q":)" +
          nested_object(100000) + "}}}",
      R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"x":)" + nested_array(kBound) + "}}",
      R"({"jsonrpc":"2.0","id":5,"method":"ping","x":)" + nested_array(kBound) + "}",  // one level too many
  };
  const auto invalid = [](std::string_view id) {
    return R"({"error":{"code":-32600,"message":"Invalid request"},"id":)" + std::string(id) + R"(,"jsonrpc":"2.0"})";
  };
  Gate gate;
  const Handler handler = fake_handler(gate);
  PipeSession session(handler);
  session.send(too_deep[0]);  // also before the handshake
  EXPECT_EQ(session.read_line(), invalid(deeper_id));
  session.initialize();
  for (const std::string& line : too_deep) session.send(line);
  EXPECT_EQ(session.read_lines(4),
            (std::multiset<std::string>{invalid(deeper_id), invalid("3"), invalid("4"), invalid("5")}));
  // At the bound: an id that is no id, a cancellation, and arguments that
  // come back in the answer.
  session.send(R"({"jsonrpc":"2.0","id":)" + deep_id + R"(,"method":"ping"})");
  session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
               nested_array(kBound - 2) + "}}");
  session.send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":)"
               R"({"query":"q","note":)" + nested_object(kBound - 3) + "}}}");
  EXPECT_EQ(session.read_lines(2),
            (std::multiset<std::string>{
                invalid(deep_id), R"({"id":4,"jsonrpc":"2.0","result":{"arguments":{"query":"q"},"tool":"echo"}})"}));
  session.send(R"({"jsonrpc":"2.0","id":"last","method":"ping"})");
  EXPECT_EQ(session.read_line(), R"({"id":"last","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(session.finish(), SessionEnd::kDrained);
}

TEST(MethodTable, AnswersEveryMethodOrNamesTheUnknownOne) {
  Gate gate;
  const Handler handler = fake_handler(gate);
  const std::pair<std::string, std::string> cases[] = {
      {"ping", R"({})"},
      {"tools/list", R"({"tools":[{"name":"echo"}]})"},
      {"prompts/list", R"({"prompts":[]})"},
      {"resources/list", R"({"resources":[]})"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
      {"completion/complete", R"({"completion":{"values":[]}})"},
      {"prompts/get", "error -32601 prompts/get"},
      {"resources/read", "error -32601 resources/read"},
      {"logging/setLevel", "error -32601 logging/setLevel"},
      {"tasks/get", "error -32601 tasks/get"},
      {"no/such/method", "error -32601 no/such/method"},
  };
  for (const auto& [method, expected] : cases) {
    const Reply reply = handle_mcp_request(handler, Request{1, method, Json()});
    if (const auto* result = std::get_if<Json>(&reply)) {
      EXPECT_EQ(result->dump(), expected) << method;
    } else {
      const auto& error = std::get<RpcError>(reply);
      EXPECT_EQ("error " + std::to_string(error.code) + " " + error.message, expected) << method;
    }
  }
}

TEST(MethodTable, PassesToolCallsToTheHandler) {
  Gate gate;
  const Handler handler = fake_handler(gate);
  const Reply reply =
      handle_mcp_request(handler, Request{1, "tools/call", {{"name", "echo"}, {"arguments", {{"a", 1}}}}});
  EXPECT_EQ(std::get<Json>(reply).dump(), R"({"arguments":{"a":1},"tool":"echo"})");
  const Reply absent = handle_mcp_request(handler, Request{1, "tools/call", {{"name", "echo"}}});
  EXPECT_EQ(std::get<Json>(absent).dump(), R"({"arguments":null,"tool":"echo"})");
  const Reply nameless = handle_mcp_request(handler, Request{1, "tools/call", Json()});
  EXPECT_EQ(std::get<RpcError>(nameless).code, kInvalidParams);
}

// The `params` of a request of the stateless revision, `more` and the
// envelope naming `version`.
Json stateless_params(Json more = Json::object(), std::string_view version = "2026-07-28") {
  more["_meta"] = {{"io.modelcontextprotocol/protocolVersion", version},
                   {"io.modelcontextprotocol/clientCapabilities", Json::object()},
                   {"io.modelcontextprotocol/clientInfo", {{"name", "test"}, {"version", "1"}}}};
  return more;
}

Json stateless(Json id, std::string_view method, Json more = Json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", stateless_params(std::move(more))}};
}

const std::string kStamp = R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quarnel-mcp","version":"9.9"}})";
const std::string kVersions = R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])";

std::string result_line(std::string_view id, std::string_view result) {
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{}}})", id, result);
}

std::string error_line(std::string_view id, int code, std::string_view message) {
  return fmt::format(R"({{"error":{{"code":{},"message":"{}"}},"id":{},"jsonrpc":"2.0"}})", code, message, id);
}

std::string discover_line(std::string_view id) {
  return result_line(id, "{" + kStamp +
                             R"(,"cacheScope":"public","capabilities":{"tools":{}},"instructions":"Be brief.",)"
                             R"("resultType":"complete","serverInfo":{"name":"quarnel-mcp","version":"9.9"},)"
                             R"("supportedVersions":)" + kVersions + R"(,"ttlMs":0})");
}

// A slow tool call and a quick request after it, in a session opened by
// the handshake and in the stateless revision.
struct EraCase {
  const char* name;
  bool initialize;
  Json slow;
  Json quick;
};

std::vector<EraCase> both_eras() {
  return {{"after initialize", true, call(1, "slow"), {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}}},
          {"stateless", false, stateless(1, "tools/call", {{"name", "slow"}}), stateless(2, "tools/list")}};
}

TEST(Stateless, ChecksTheEnvelopeBeforeTheMethod) {
  Gate gate;
  const Handler handler = fake_handler(gate);
  const std::string lacks = "params._meta lacks io.modelcontextprotocol/";
  const auto unsupported = [&](std::string_view version, std::string_view message) {
    return fmt::format(R"({{"error":{{"code":-32022,"data":{{"requested":"{}","supported":{}}},"message":"{}"}},)"
                       R"("id":1,"jsonrpc":"2.0"}})",
                       version, kVersions, message);
  };
  const Json capabilities_only = {{"_meta", {{"io.modelcontextprotocol/clientCapabilities", Json::object()}}}};
  const Json version_only = {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}};
  Json number_version = stateless_params();
  number_version["_meta"]["io.modelcontextprotocol/protocolVersion"] = 20260728;
  const std::pair<Json, std::string> cases[] = {
      {Json(), error_line("1", -32602, lacks + "protocolVersion and io.modelcontextprotocol/clientCapabilities")},
      {{{"_meta", "x"}}, error_line("1", -32602, lacks + "protocolVersion and io.modelcontextprotocol/clientCapabilities")},
      {capabilities_only, error_line("1", -32602, lacks + "protocolVersion")},
      {version_only, error_line("1", -32602, lacks + "clientCapabilities")},
      {number_version, error_line("1", -32602, "io.modelcontextprotocol/protocolVersion is not a text")},
      {stateless_params(Json::object(), "2025-11-25"),
       unsupported("2025-11-25", "protocol version 2025-11-25 needs the initialize handshake")},
      {stateless_params(Json::object(), "2027-01-01"), unsupported("2027-01-01", "Unsupported protocol version")},
  };
  for (const auto& [params, expected] : cases) {
    for (const char* method : {"tools/list", "no/such/method"}) {
      EXPECT_EQ(response_line(1, handle_stateless_request(handler, Request{1, method, params})), expected)
          << method << " " << params;
    }
  }
}

TEST(Stateless, AnswersTheMethodTableInTheRevisionsShapes) {
  Gate gate;
  const Handler handler = fake_handler(gate);
  const std::string list_hints = R"(,"ttlMs":3600000)";
  const std::pair<Request, std::string> cases[] = {
      {{1, "server/discover", stateless_params()}, discover_line("1")},
      {{1, "tools/list", stateless_params()},
       result_line("1", "{" + kStamp + R"(,"cacheScope":"public","resultType":"complete","tools":[{"name":"echo"}])" +
                            list_hints + "}")},
      {{1, "tools/call", stateless_params({{"name", "echo"}, {"arguments", {{"a", 1}}}})},
       result_line("1", "{" + kStamp + R"(,"arguments":{"a":1},"resultType":"complete","tool":"echo"})")},
      {{1, "tools/call", stateless_params()},
       error_line("1", -32602, "failed to deserialize parameters: missing field `name`")},
      {{1, "prompts/list", stateless_params()},
       result_line("1", "{" + kStamp + R"(,"cacheScope":"public","prompts":[],"resultType":"complete")" + list_hints +
                            "}")},
      {{1, "resources/list", stateless_params()},
       result_line("1", "{" + kStamp + R"(,"cacheScope":"public","resources":[],"resultType":"complete")" +
                            list_hints + "}")},
      {{1, "resources/templates/list", stateless_params()},
       result_line("1", "{" + kStamp + R"(,"cacheScope":"public","resourceTemplates":[],"resultType":"complete")" +
                            list_hints + "}")},
      {{1, "completion/complete", stateless_params()},
       result_line("1", "{" + kStamp + R"(,"completion":{"values":[]},"resultType":"complete"})")},
      {{1, "ping", stateless_params()}, error_line("1", -32601, "ping")},
      {{1, "logging/setLevel", stateless_params({{"level", "debug"}})}, error_line("1", -32601, "logging/setLevel")},
      {{1, "initialize", stateless_params()}, error_line("1", -32601, "initialize")},
      {{1, "prompts/get", stateless_params()}, error_line("1", -32601, "prompts/get")},
      {{1, "no/such/method", stateless_params()}, error_line("1", -32601, "no/such/method")},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(response_line(1, handle_stateless_request(handler, request)), expected) << request.method;
  }
}

TEST(Stateless, ServesRequestsWithoutAHandshakeWhateverCameBefore) {
  Gate gate;
  const Handler handler = fake_handler(gate);
  PipeSession session(handler);
  session.send_json(stateless(1, "tools/list"));
  EXPECT_EQ(session.read_json()["result"]["resultType"], "complete");
  // No handshake came, so a request without the envelope is told what it lacks.
  session.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(session.read_line(),
            error_line("2", -32602,
                       "params._meta lacks io.modelcontextprotocol/protocolVersion and "
                       "io.modelcontextprotocol/clientCapabilities"));
  // A legacy session opened on the same connection is answered as always,
  // and stateless requests among it in their own era.
  session.initialize();
  const std::pair<Json, std::string> lines[] = {
      {{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}}, result_line("3", "{}")},
      {stateless(4, "ping"), error_line("4", -32601, "ping")},
      {{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "tools/list"}}, result_line("5", R"({"tools":[{"name":"echo"}]})")},
      {stateless(6, "completion/complete"),
       result_line("6", "{" + kStamp + R"(,"completion":{"values":[]},"resultType":"complete"})")},
  };
  for (const auto& [request, expected] : lines) {
    session.send_json(request);
    EXPECT_EQ(session.read_line(), expected) << request;
  }
  EXPECT_EQ(session.finish(), SessionEnd::kDrained);
}

TEST(Stateless, DiscoveryGivesOneAnswerWithOrWithoutTheEnvelope) {
  Gate gate;
  const Handler handler = fake_handler(gate);
  PipeSession session(handler);
  session.send(R"({"jsonrpc":"2.0","id":"a","method":"server/discover"})");
  EXPECT_EQ(session.read_line(), discover_line(R"("a")"));
  session.send_json(stateless("b", "server/discover"));
  EXPECT_EQ(session.read_line(), discover_line(R"("b")"));
  session.initialize();
  session.send(R"({"jsonrpc":"2.0","id":"c","method":"server/discover"})");
  EXPECT_EQ(session.read_line(), discover_line(R"("c")"));
  EXPECT_EQ(session.finish(), SessionEnd::kDrained);
}

TEST(Stateless, AConnectionThatOnlyProbesOrSkipsTheHandshakeEndsWell) {
  Gate gate;
  const Handler handler = fake_handler(gate);
  const std::vector<std::string> connections[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})"},
      {stateless(1, "server/discover").dump()},
      {stateless(1, "tools/call", {{"name", "echo"}}).dump(),
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})"},
      {stateless(1, "server/discover", Json::object()).dump(), R"({"jsonrpc":"2.0","id":2,"method":"ping"})"},
  };
  for (const auto& lines : connections) {
    PipeSession session(handler);
    for (const auto& line : lines) session.send(line);
    EXPECT_NO_THROW(EXPECT_EQ(session.finish(), SessionEnd::kDrained)) << lines[0];
  }
}

TEST(Requests, RunAtOnceAndAnswerAsTheyFinish) {
  Gate gate;
  const Handler handler = fake_handler(gate);
  PipeSession session(handler);
  session.initialize();
  session.send_json(call(1, "slow"));
  session.send_json(call(2, "echo"));
  session.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  std::set<int> early;
  early.insert(session.read_json()["id"].get<int>());
  early.insert(session.read_json()["id"].get<int>());
  EXPECT_EQ(early, (std::set<int>{2, 3}));
  gate.open();
  EXPECT_EQ(session.read_json()["id"], 1);
  EXPECT_EQ(session.finish(), SessionEnd::kDrained);
}

TEST(Requests, ACancelledRequestGetsNoResponse) {
  for (const EraCase& c : both_eras()) {
    SCOPED_TRACE(c.name);
    Gate gate;
    const Handler handler = fake_handler(gate);
    PipeSession session(handler);
    if (c.initialize) session.initialize();
    session.send_json(c.slow);
    session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"x"}})");
    // The notification is handled before this request is read.
    session.send_json(c.quick);
    EXPECT_EQ(session.read_json()["id"], 2);
    gate.open();
    EXPECT_EQ(session.finish(), SessionEnd::kDrained);
    EXPECT_EQ(session.read_line(100ms), std::nullopt);
  }
}

TEST(Requests, AThrowingHandlerStillGetsAnAnswer) {
  Gate gate;
  const Handler handler = fake_handler(gate);
  PipeSession session(handler);
  session.initialize();
  session.send_json(call(4, "throw"));
  EXPECT_EQ(session.read_line(), R"({"error":{"code":-32603,"message":"boom"},"id":4,"jsonrpc":"2.0"})");
  EXPECT_EQ(session.finish(), SessionEnd::kDrained);
}

TEST(EndOfInput, WaitsForARunningRequestAndWritesItsResponse) {
  for (const EraCase& c : both_eras()) {
    SCOPED_TRACE(c.name);
    Gate gate;
    const Handler handler = fake_handler(gate);
    PipeSession session(handler);
    if (c.initialize) session.initialize();
    session.send_json(c.slow);
    session.close_input();
    std::thread opener([&] {
      std::this_thread::sleep_for(200ms);
      gate.open();
    });
    const Json answer = session.read_json();
    EXPECT_EQ(answer["id"], 1);
    if (!c.initialize) EXPECT_EQ(answer["result"]["resultType"], "complete");
    EXPECT_EQ(session.finish(), SessionEnd::kDrained);
    opener.join();
  }
}

TEST(EndOfInput, AbandonsRequestsThatOutlastTheDrainTime) {
  Gate gate;
  const Handler handler = fake_handler(gate);
  PipeSession session(handler, 200ms);
  session.initialize();
  session.send_json(call(1, "slow"));
  EXPECT_EQ(session.finish(), SessionEnd::kAbandoned);
  gate.open();
  ASSERT_TRUE(session.tasks_done());
  EXPECT_EQ(session.read_line(100ms), std::nullopt);  // the late response was dropped
}

TEST(EndOfInput, EndsOnTimeWhileAWriterIsBlockedOnAFullPipe) {
  Gate gate;
  Handler handler = fake_handler(gate);
  const std::string big(300000, 'x');
  handler.call_tool = [&big](const std::string&, const Json&) -> Reply { return Json{{"text", big}}; };
  struct Case {
    const char* name;
    std::vector<std::string> requests;
    std::set<std::string> answers;  // each written whole or not at all
    bool initialize = true;
  };
  std::vector<Case> cases(4);
  // Each answer is larger than a pipe holds: the first writer blocks until
  // the test reads, and the others wait for it.
  cases[0].name = "tool answers";
  for (int id = 1; id <= 8; ++id) {
    cases[0].requests.push_back(call(id, "big").dump());
    cases[0].answers.insert(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", {{"text", big}}}}.dump());
  }
  // Answers to lines that are no requests fill the pipe too; the reading
  // thread must still see the end of input.
  cases[1].name = "invalid-request answers";
  for (int n = 1; n <= 10; ++n) {
    const std::string id = fmt::format("{}-{}", n, std::string(10000, 'i'));
    cases[1].requests.push_back(Json{{"jsonrpc", "1.0"}, {"id", id}, {"method", "ping"}}.dump());
    cases[1].answers.insert(
        Json{{"error", {{"code", -32600}, {"message", "Invalid request"}}}, {"id", id}, {"jsonrpc", "2.0"}}.dump());
  }
  // Answers the reading thread gives before any handshake, and answers to
  // requests of the stateless revision, which needs none.
  cases[2].name = "pings before the handshake";
  cases[2].initialize = false;
  for (int n = 1; n <= 10; ++n) {
    const std::string id = fmt::format("{}-{}", n, std::string(10000, 'p'));
    cases[2].requests.push_back(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump());
    cases[2].answers.insert(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", Json::object()}}.dump());
  }
  cases[3].name = "stateless tool answers";
  cases[3].initialize = false;
  for (int id = 1; id <= 8; ++id) {
    const Json request = stateless(id, "tools/call", {{"name", "big"}});
    cases[3].requests.push_back(request.dump());
    cases[3].answers.insert(
        response_line(id, handle_stateless_request(handler, Request{id, "tools/call", request["params"]})));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeSession session(handler, 200ms);
    if (c.initialize) session.initialize();
    for (const std::string& request : c.requests) session.send(request);
    auto ended = std::async(std::launch::async, [&] { return session.finish(); });
    const bool in_time = ended.wait_for(20s) == std::future_status::ready;

    // Reading now lets the blocked writer finish its line; the waiting ones
    // must drop theirs. Everything is read once every task has ended.
    std::vector<std::string> lines;
    for (bool done = false; !done;) {
      done = session.tasks_done(0ms);
      while (auto line = session.read_line(100ms)) lines.push_back(std::move(*line));
    }
    ASSERT_TRUE(in_time) << "serve did not return while a writer was blocked";
    EXPECT_EQ(ended.get(), SessionEnd::kAbandoned);
    EXPECT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), c.requests.size());
    std::set<std::string> seen;
    for (const std::string& line : lines) {
      EXPECT_TRUE(c.answers.contains(line)) << line.substr(0, 80);
      EXPECT_TRUE(seen.insert(line).second) << "written twice: " << line.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace quarnel::mcp
