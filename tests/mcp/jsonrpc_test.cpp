#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quarnel::mcp {
namespace {

// One line per kind, with the parts a decoded message keeps.
std::string describe(const Incoming& incoming) {
  if (const auto* r = std::get_if<Request>(&incoming)) {
    return fmt::format("request {} {} {}", r->id.dump(), r->method, r->params.dump());
  }
  if (const auto* n = std::get_if<Notification>(&incoming)) return fmt::format("note {} {}", n->method, n->params.dump());
  if (const auto* i = std::get_if<InvalidRequest>(&incoming)) return fmt::format("invalid {}", i->id.dump());
  return "skipped " + std::get<Skipped>(incoming).why;
}

TEST(DecodeLine, KeepsOnlyWhatTheServerReads) {
  const std::pair<std::string, std::string> cases[] = {
      // Tool arguments keep the request fields; a container where a value
      // is expected keeps its type.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","extra":[1,2],"params":{"name":"s","other":{"a":1},)"
       R"("arguments":{"query":"q","limit":2,"x":[1,2],"tag":[1,[2]],"heading":{"a":1},"path_prefix":null}}})",
       R"(request 1 tools/call {"arguments":{"heading":{},"limit":2,"path_prefix":null,"query":"q","tag":[]},"name":"s"})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":["x"],"arguments":[1,{"query":"q"}]}})",
       R"(request "a" tools/call {"arguments":[],"name":[]})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_document",)"
       R"("arguments":{"source_path":"a.md","chunk_index":3,"offset":1.5,"chunk_id":true}}})",
       R"(request 2 tools/call {"arguments":{"chunk_id":true,"chunk_index":3,"offset":1.5,"source_path":"a.md"},"name":"get_document"})"},
      // Ids and cancelled request ids stay whole.
      {R"({"jsonrpc":"2.0","id":[1,{"b":[2,{}]}],"method":"ping"})", R"(invalid [1,{"b":[2,{}]}])"},
      {R"({"jsonrpc":"2.0","id":{"z":1,"a":[null]},"method":"ping","params":{"x":1}})", R"(invalid {"a":[null],"z":1})"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":{"a":[1]},"reason":"r"}})",
       R"(note notifications/cancelled {"requestId":{"a":[1]}})"},
      {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
       R"("clientInfo":{"name":"c"},"_meta":{"io.modelcontextprotocol/protocolVersion":"x","other":[1]}}})",
       R"(request 0 initialize {"_meta":{"io.modelcontextprotocol/protocolVersion":"x"},"protocolVersion":"2025-06-18"})"},
      // The last of repeated members counts, as for any JSON reader here.
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"x","method":"ping"})", R"(request 2 ping null)"},
      // Shapes decide as they did before anything was dropped.
      {R"({"jsonrpc":["2.0"],"id":7,"method":"ping"})", "invalid 7"},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping","params":[1,[2]]})", "invalid 8"},
      {R"({"jsonrpc":"2.0","id":8,"method":{"m":1}})", "skipped not a JSON-RPC message"},
      {R"({"jsonrpc":"2.0","id":9,"result":{"big":[1,2,3]}})", "skipped a response"},
      {R"({"jsonrpc":"2.0","id":9,"error":[]})", "skipped a response"},
      {R"({"jsonrpc":"2.0","id":9,"method":"ping"} x)", "skipped not JSON, or beyond the bounds"},
      {R"([{"jsonrpc":"2.0","id":9,"method":"ping"}])", "skipped not a JSON object"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(describe(decode_line(line)), expected) << line;
}

TEST(DecodeLine, SkipsALineWhoseIdsHoldMoreThanTenThousandValues) {
  // The array is a value too.
  const auto id = [](std::size_t values) {
    std::string out = "[0";
    for (std::size_t i = 2; i < values; ++i) out += ",0";
    return out + "]";
  };
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","method":"ping","id":)" + id(10000) + "}", "invalid " + id(10000)},
      {R"({"jsonrpc":"2.0","method":"ping","id":)" + id(10001) + "}", "skipped not JSON, or beyond the bounds"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","id":[1,2],"params":{"requestId":)" + id(9997) + "}}",
       "invalid [1,2]"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","id":[1,2],"params":{"requestId":)" + id(9998) + "}}",
       "skipped not JSON, or beyond the bounds"},
      // Dropped members cost nothing of the budget.
      {R"({"jsonrpc":"2.0","method":"ping","id":1,"x":)" + id(200000) + "}", "request 1 ping null"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(describe(decode_line(line)), expected) << line.size();
}

}  // namespace
}  // namespace quarnel::mcp
