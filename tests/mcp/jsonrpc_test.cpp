#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/nested_json.hpp"
#include "util/json.hpp"

namespace quarnel::mcp {
namespace {

// One line per kind, with the parts a decoded message keeps.
std::string describe(const Incoming& incoming) {
  if (const auto* r = std::get_if<Request>(&incoming)) {
    return fmt::format("request {} {} {}", r->id.dump(), r->method, r->params.dump());
  }
  if (const auto* n = std::get_if<Notification>(&incoming)) return fmt::format("note {} {}", n->method, n->params.dump());
  if (const auto* i = std::get_if<InvalidRequest>(&incoming)) return "invalid " + i->id;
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
      {R"({"jsonrpc":"2.0","id":9,"method":"ping"} x)", "skipped not a JSON object"},
      {R"([{"jsonrpc":"2.0","id":9,"method":"ping"}])", "skipped not a JSON object"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(describe(decode_line(line)), expected) << line;
}

TEST(DecodeLine, AnswersALineWhoseIdsHoldMoreThanTenThousandValuesWithTheIdAsWritten) {
  // The array is a value too.
  const auto id = [](std::size_t values) {
    std::string out = "[0";
    for (std::size_t i = 2; i < values; ++i) out += ",0";
    return out + "]";
  };
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","method":"ping","id":)" + id(10000) + "}", "invalid " + id(10000)},
      {R"({"jsonrpc":"2.0","method":"ping","id":)" + id(10001) + "}", "invalid " + id(10001)},
      {R"({"jsonrpc":"2.0","method":"ping","id": [ 0 , 0 ,)" + id(10001).substr(5) + "}", "invalid " + id(10001)},
      // Ids and cancelled request ids count together; past the budget the
      // request is answered as invalid.
      {R"({"jsonrpc":"2.0","method":"ping","id":7,"params":{"requestId":)" + id(9999) + "}}",
       R"(request 7 ping {"requestId":)" + id(9999) + "}"},
      {R"({"jsonrpc":"2.0","method":"ping","id":7,"params":{"requestId":)" + id(10000) + "}}", "invalid 7"},
      // A notification stays unanswered.
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id(10001) + "}}",
       "skipped does not decode, and has no id or no text method"},
      // Dropped members cost nothing of the budget.
      {R"({"jsonrpc":"2.0","method":"ping","id":1,"x":)" + id(200000) + "}", "request 1 ping null"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(describe(decode_line(line)), expected) << line.size();
}

// U+FFFD as UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(DecodeLine, ReadsTextWithoutAUnicodeReadingAsReplacementCharacters) {
  const auto query = [](std::string_view text) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"semantic_search",)"
           R"("arguments":{"query":")" + std::string(text) + R"("}}})";
  };
  const auto served = [](std::string_view text) {
    return R"(request 1 tools/call {"arguments":{"query":")" + std::string(text) + R"("},"name":"semantic_search"})";
  };
  const std::pair<std::string, std::string> cases[] = {
      // Escapes of lone surrogates, as JSON.stringify and json.dumps write them.
      {query(R"(alpha \ud800 beta)"), served("alpha " + kFffd + " beta")},
      {query(R"(\uDBFF)"), served(kFffd)},
      {query(R"(\udc00x)"), served(kFffd + "x")},
      {query(R"(\ud800\u0041)"), served(kFffd + "A")},
      {query(R"(\ud800\n)"), served(kFffd + "\\n")},
      {query(R"(\ud83d\ud83d\ude00)"), served(kFffd + "\xF0\x9F\x98\x80")},
      {query(R"(\ude00\ud83d)"), served(kFffd + kFffd)},
      {query(R"(\ud83d\ude00)"), served("\xF0\x9F\x98\x80")},
      {query(R"(\\ud800)"), served(R"(\\ud800)")},  // an escaped backslash, then text
      // Ill-formed UTF-8: each maximal ill-formed part is one U+FFFD.
      {query("caf\xE9"), served("caf" + kFffd)},
      {query("\xE2\x82!"), served(kFffd + "!")},
      {query("\xED\xA0\x80"), served(kFffd + kFffd + kFffd)},  // a surrogate written as UTF-8
      {query("\xC0\xAF"), served(kFffd + kFffd)},  // an overlong form
      // In keys, in the method and in the id.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"s","arguments":{"query":"q","\ud800":1}}})",
       R"(request 1 tools/call {"arguments":{"query":"q"},"name":"s"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"s","arguments":{"query":"q","qu)"
       "\xFF"
       R"(ery":1}}})",
       R"(request 1 tools/call {"arguments":{"query":"q"},"name":"s"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping\udfff"})", "request 1 ping" + kFffd + " null"},
      {R"({"jsonrpc":"2.0","id":"a\ud800","method":"ping"})", R"(request "a)" + kFffd + R"(" ping null)"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\xFE\",\"method\":\"ping\"}", R"(request "a)" + kFffd + R"(" ping null)"},
      {R"({"jsonrpc":"1.0","id":"\udc00","method":"ping"})", R"(invalid ")" + kFffd + R"(")"},
      {R"({"jsonrpc":"2.0","method":"ping\ud800"})", "note ping" + kFffd + " null"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(describe(decode_line(line)), expected) << line;
}

TEST(DecodeLine, AnswersAnObjectThatDoesNotDecodeWhenItsIdAndMethodCanBeRead) {
  using test::nested_array;
  using test::nested_object;
  constexpr std::size_t kBound = util::kMaxJsonDepth;
  const auto with = [](std::string_view member) {
    return R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"semantic_search","arguments":)"
           R"({"query":"q",)" + std::string(member) + "}}}";
  };
  const std::pair<std::string, std::string> cases[] = {
      // Nested past the bound: in the arguments, in an ignored member, in
      // the id itself (given back as written, without white space).
      {with(R"("limit":)" + nested_array(kBound)), "invalid 3"},
      {with(R"("note":)" + nested_object(100000)), "invalid 3"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","x":)" + nested_array(kBound) + "}", "invalid 3"},
      {R"({"x":)" + nested_array(kBound) + R"(,"method":"ping","id":"z"})", R"(invalid "z")"},
      {R"({"jsonrpc":"2.0","id":)" + nested_array(30500, "7") + R"(,"method":"ping"})",
       "invalid " + nested_array(30500, "7")},
      {R"({"jsonrpc":"2.0","method":"ping","id": [ [ "a b" , {"k" : 1} ],)" + nested_array(kBound) + "]}",
       R"(invalid [["a b",{"k":1}],)" + nested_array(kBound) + "]"},
      {R"({"jsonrpc":"2.0","id":)" + nested_array(kBound, "7") + R"(,"method":"ping","x":)" +
           nested_array(kBound) + "}",
       "invalid " + nested_array(kBound, "7")},
      // Members that do not decode.
      {with("\"tag\":\"a\tb\""), "invalid 3"},           // a control character
      {with("\"tag\":\"a\x01\""), "invalid 3"},
      {with(R"("tag":"a\x")"), "invalid 3"},             // an unknown escape
      {with(R"("tag":"\u12")"), "invalid 3"},            // a short \u escape
      {with(R"("tag":"\ud800\u12")"), "invalid 3"},
      {with(R"("limit":1e400)"), "invalid 3"},           // a number out of range
      {with(R"("limit":-1)" + std::string(400, '0')), "invalid 3"},
      {with("\"ta\tg\":1"), "invalid 3"},                // in a key
      {R"({"jsonrpc":"2.0","id":-12,"method":"ping","x":"a)" "\x7f\x1f" R"("})", "invalid -12"},
      // The id and method are found as when the line decodes: by the
      // decoded key, the last of repeated members counting.
      {R"({"\u0069d":5,"m\u0065thod":"ping","x":1e999})", "invalid 5"},
      {R"({"id":1,"method":7,"x":1e999,"id":2,"method":"ping"})", "invalid 2"},
      {R"({"id":1,"method":"ping","x":1e999,"method":[]})", "skipped does not decode, and has no id or no text method"},
      {R"({"id":1,"method":"ping","x":1e999,"id":1e999})", "skipped does not decode, nor does its id"},
      {R"({"jsonrpc":"2.0","id":1,"method":"pi\ng","x":1e999})", "invalid 1"},
      // No id, no text method, a damaged method or id: no answer.
      {R"({"jsonrpc":"2.0","method":"ping","x":1e999})", "skipped does not decode, and has no id or no text method"},
      {R"({"jsonrpc":"2.0","id":1,"method":3,"x":1e999})", "skipped does not decode, and has no id or no text method"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"pi\tng\"}",
       "skipped does not decode, and has no id or no text method"},
      {R"({"jsonrpc":"2.0","id":"\q","method":"ping"})", "skipped does not decode, nor does its id"},
      {"{\"jsonrpc\":\"2.0\",\"i\td\":1,\"method\":\"ping\"}",
       "skipped does not decode, and has no id or no text method"},
      // A NUL byte after the object ends the line, for the JSON reader and
      // the scan alike; before it, or in a string, it is a fault.
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","x":)" + nested_array(kBound) + std::string("}\0\0", 3),
       "invalid 3"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","x":)" + nested_array(kBound) + std::string("} \0 {", 5),
       "invalid 3"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","x":)" + nested_array(kBound) + std::string(",\0}", 3),
       "skipped not a JSON object"},
      {with(std::string("\"tag\":\"a\0b\"", 11)), "invalid 3"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + std::string(1, '\0') + nested_array(kBound + 1),
       "request 3 ping null"},
      {R"({"jsonrx":"2.0","id":3,"method":"ping"})" + std::string(1, '\0') + nested_array(kBound + 1), "invalid 3"},
      // Lines that are no JSON object stay unanswered.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","x":[1,,2]})", "skipped not a JSON object"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","x":01})", "skipped not a JSON object"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","x":1.})", "skipped not a JSON object"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","x":tru})", "skipped not a JSON object"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","x":"\x",})", "skipped not a JSON object"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","x":"\x"} {})", "skipped not a JSON object"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","x":"\x")", "skipped not a JSON object"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","x":")", "skipped not a JSON object"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","x":{"a":1 "b":2}})", "skipped not a JSON object"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","x":)" + nested_array(kBound) + "", "skipped not a JSON object"},
      {"[" + nested_array(kBound) + R"(,{"jsonrpc":"2.0","id":1,"method":"ping"}])", "skipped not a JSON object"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping","x":"\x"}])", "skipped not a JSON object"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(describe(decode_line(line)), expected) << line.substr(0, 200);
}

TEST(InvalidRequestLine, CarriesTheIdTextAsGiven) {
  EXPECT_EQ(invalid_request_line(R"([1,{"a":"\u00e9"}])"),
            R"({"error":{"code":-32600,"message":"Invalid request"},"id":[1,{"a":"\u00e9"}],"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace quarnel::mcp
