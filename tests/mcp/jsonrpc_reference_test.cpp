// The reading that the JSON-RPC fuzz harness judges decode_line by: it must
// agree with the server on lines whose keys are written with escapes, and
// still refuse an answer that is wrong.
#include "jsonrpc_reference.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mcp/jsonrpc.hpp"

namespace quarnel::jsonrpc_reference {
namespace {

using mcp::InvalidRequest;

// A line that is answered as invalid, or skipped, with the id the answer
// carries ("" when skipped).
struct Case {
  std::string line;
  std::string answer_id;
};

std::string answered_id(std::string_view line) {
  const mcp::Incoming incoming = mcp::decode_line(line);
  const auto* invalid = std::get_if<InvalidRequest>(&incoming);
  return invalid ? invalid->id : "";
}

TEST(JsonRpcReference, ReadsEscapedKeysAsTheServerDoes) {
  const Case cases[] = {
      // Keys written with escapes, beside a member the JSON reader refuses.
      {R"({"i\u0064":0,"method":"","":"\q"})", "0"},
      {R"({"jsonrpc":"2.0","id":1,"\u006dethod":"ping","x":1e400})", "1"},
      {R"({"\u006asonrpc":"2.0","id":2,"method":"ping","x":"\q"})", "2"},
      {R"({"jsonrpc":"2.0","\u0069\u0064":"a\u0062","method":"p\u0069ng","x":"\u12"})", R"("ab")"},
      {R"({"jsonrpc":"2.0","id":3,"\u006D\u0065thod":"ping","\ud83d\ude00":1e400})", "3"},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","\ud83d\ude00\u0069d":5,"x":"\q"})", "4"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\\u00e9\\t\\/\",\"method\":\"\\u0070ing\",\"x\":\"a\tb\"}", "\"\u00e9\\t/\""},
      {R"({"id":1,"i\u0064":{"b":[2,"\u0063"],"a":null},"method":"ping","x":"\q"})", R"({"a":null,"b":[2,"c"]})"},
      {R"( { "i\u0064" : [ 1 , "x" ] , "method" : "m" , "x" : 1e400 } )", R"([1,"x"])"},
      // A lone surrogate is read as U+FFFD, in a key as anywhere.
      {R"({"id\ud800":1,"id":2,"method":"ping","x":"\q"})", "2"},
      // No answer is due: the key is not `id` or `method` once decoded, the
      // method or the id does not decode, or the line is no object (also
      // where only its grammar fails).
      {R"({"i\u0064x":0,"method":"","":"\q"})", ""},
      {R"({"\u0049D":0,"method":"","":"\q"})", ""},
      {R"({"i\d":0,"method":"","":"\q"})", ""},
      {R"({"id":0,"method":"\q","x":1e400})", ""},
      {R"({"id":0,"m\u0065thod":7,"x":1e400})", ""},
      {R"({"id":1e400,"method":"ping","x":"\q"})", ""},
      {R"({"id":[1,"\q"],"method":"ping"})", ""},
      {R"({"id":0,"method":"ping","x":"\q"} x)", ""},
      {R"([{"id":0,"method":"ping","x":"\q"}])", ""},
      {R"({"i\u0064":0,"method":"ping","x":[1,,2]})", ""},
      {R"({"i\u0064":0,"method":"ping","x":01})", ""},
  };
  for (const auto& [line, answer_id] : cases) {
    SCOPED_TRACE(line);
    std::string storage;
    const std::string_view read = as_read(line, storage);
    EXPECT_EQ(answered_id(line), answer_id);
    const Reading reading = read_line(read);
    EXPECT_EQ(reading.kind, answer_id.empty() ? 's' : 'i');
    if (!answer_id.empty()) {
      EXPECT_TRUE(sound_answer(reading, answer_id));
    }
  }
}

TEST(JsonRpcReference, RefusesAWrongAnswer) {
  const Case cases[] = {
      // Another id, or the first of repeated ids.
      {R"({"i\u0064":0,"method":"","":"\q"})", "1"},
      {R"({"i\u0064":0,"method":"","":"\q"})", R"("0")"},
      {R"({"id":1,"i\u0064":2,"method":"ping","x":"\q"})", "1"},
      {R"({"jsonrpc":"2.0","id":[1,{"a":2}],"method":"ping","x":1e400})", R"([1,{"a":3}])"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":[]})", "8"},
      // An answer where none is due.
      {R"({"i\u0064x":0,"method":"","":"\q"})", "0"},
      {R"({"id":0,"method":"\q","x":1e400})", "0"},
      {R"({"id":0,"method":"ping","x":"\q"} x)", "0"},
      // An answer that is no JSON text.
      {R"({"i\u0064":0,"method":"","":"\q"})", "0,"},
  };
  for (const auto& [line, answer_id] : cases) {
    std::string storage;
    EXPECT_FALSE(sound_answer(read_line(as_read(line, storage)), answer_id)) << line << " answered " << answer_id;
  }
}

TEST(JsonRpcReference, ComparesIdsTooDeepToBuildAsWritten) {
  const std::string deep = std::string(600, '[') + "1" + std::string(600, ']');
  const std::string line = R"({"jsonrpc":"2.0","i\u0064":)" + deep + R"(,"method":"ping","x":"\q"})";
  std::string storage;
  const Reading reading = read_line(as_read(line, storage));
  EXPECT_EQ(answered_id(line), deep);
  EXPECT_TRUE(sound_answer(reading, deep));
  EXPECT_FALSE(sound_answer(reading, std::string(600, '[') + "2" + std::string(600, ']')));
  EXPECT_FALSE(sound_answer(reading, std::string(599, '[') + "1" + std::string(599, ']')));
}

}  // namespace
}  // namespace quarnel::jsonrpc_reference
