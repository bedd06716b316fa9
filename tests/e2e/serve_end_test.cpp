// How `quarnel serve` ends when its client stops reading: the built binary
// over pipes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_index.hpp"

namespace quarnel {
namespace {

using namespace std::chrono_literals;

// `line` with the digits of its leading "id" member left out, so that
// answers that differ only in their ids compare equal.
std::string without_id(std::string_view line) {
  constexpr std::string_view kId = R"({"id":)";
  if (!line.starts_with(kId)) return std::string(line);
  std::size_t end = kId.size();
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  return std::string(kId) + std::string(line.substr(end));
}

TEST(ServeEnd, EndsAfterTheDrainTimeWhenTheClientStopsReading) {
  test::TempDir dir;
  const test::RunOptions options = test::with_test_model(dir.path());
  std::string body;
  while (body.size() < 51000) body += "Pears and apples grow in the orchard behind the house. ";
  test::write_test_index(dir / "q.db", std::vector{test::make_chunk("big.md", 0, {"Big"}, body, "")});

  test::Child child(QUARNEL_BINARY, {"serve", "--db", (dir / "q.db").string()}, options.env);
  child.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
             R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
  ASSERT_TRUE(child.read_line()) << child.err();
  child.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // Far more than the stdout pipe holds, and never read while serve runs.
  constexpr int kCalls = 200;
  for (int id = 1; id <= kCalls; ++id) {
    child.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call",)"
                           R"("params":{{"name":"get_document","arguments":{{"source_path":"big.md"}}}}}})",
                           id));
  }
  child.close_stdin();
  // The drain time is 5 s; the rest is margin for a loaded machine.
  EXPECT_EQ(child.wait(20s), 0) << child.err();

  std::vector<std::string> lines;
  while (auto line = child.read_line(1s)) lines.push_back(std::move(*line));
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.size(), static_cast<std::size_t>(kCalls));
  std::set<int> ids;
  for (const std::string& line : lines) {
    const nlohmann::json answer = nlohmann::json::parse(line);
    ids.insert(answer["id"].get<int>());
    EXPECT_EQ(without_id(line), without_id(lines.front()));
    EXPECT_NE(answer["result"]["content"][0]["text"].get<std::string>().find(body), std::string::npos);
  }
  EXPECT_EQ(ids.size(), lines.size());
  // A line the process was still writing when it ended can only be the
  // last, cut short: the start of an answer like the others.
  EXPECT_TRUE(without_id(lines.front()).starts_with(without_id(child.unread())));
}

}  // namespace
}  // namespace quarnel
