// A command whose stdout reader has gone (`quarnel ... | head -1`) ends
// quietly, as command-line tools do, with the status a shell gives a
// command that SIGPIPE ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_index.hpp"

namespace quarnel::test {
namespace {

TEST(ClosedStdout, EveryCommandThatWritesThereEndsQuietlyWithStatus141) {
  TempDir dir;
  RunOptions options = with_test_model(dir.path());
  options.timeout = std::chrono::seconds(60);
  options.stdout_closed = true;
  write_file(dir / "docs/a.md", "# Alpha\nApples and pears.\n");
  write_file(dir / "cases.json", R"([{"query": "apples", "relevant": ["a.md#0"]}])");
  const std::vector<store::Chunk> chunks = {make_chunk("a.md", 0, {"Alpha"}, "Apples and pears.", "id")};
  write_test_index(dir / "kb.db", chunks);

  const std::vector<std::vector<std::string>> commands = {
      {"index", "--input", "docs", "--dry-run"},
      {"index", "--input", "docs", "--db", "new.db"},
      {"search", "--db", "kb.db", "apples"},
      {"get", "--db", "kb.db", "--path", "a.md"},
      {"embed", "apples"},
      {"eval", "--db", "kb.db", "--cases", "cases.json"},
      {"status", "--db", "kb.db"},
      {"status", "--db", "kb.db", "--json"},
      {"validate", "--db", "kb.db"},
      {"model-status"},
      {"model-download"},
      {"help"},
      {"help", "search"},
      {"--help"},
      {"get", "--help"},
  };
  for (const auto& args : commands) {
    const RunResult r = run_quarnel(args, options);
    EXPECT_EQ(r.err, "") << args[0] << " " << args[1 % args.size()];
    EXPECT_EQ(r.status, 141) << args[0] << " " << args[1 % args.size()];
  }

  // The server's stdout is its message stream: a client gone before the
  // handshake's answer ends it just as quietly, after its banner.
  RunOptions serve = options;
  serve.input = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                "\n";
  const RunResult served = run_quarnel({"serve", "--db", "kb.db"}, serve);
  EXPECT_EQ(served.err, "quarnel: serving MCP stdio (1 chunks from kb.db, hybrid search, BAAI/bge-small-en-v1.5)\n");
  EXPECT_EQ(served.status, 141);

  // A failure that is no write still reports itself.
  const RunResult missing = run_quarnel({"search", "--db", "missing.db", "apples"}, options);
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: open missing.db read-only\n")) << missing.err;
}

}  // namespace
}  // namespace quarnel::test
