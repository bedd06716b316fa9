// The built binary's command line: where help and usage errors go, and the
// exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quarnel::test {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(CliBinary, NoArgumentsPrintsHelpOnStderrWithStatus2) {
  const RunResult none = run_quarnel({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(contains(none.err, "Semantic search MCP server for markdown knowledge bases\n")) << none.err;
  for (const char* name : {"index", "serve", "search", "get", "embed", "eval", "status", "validate",
                           "model-status", "model-download", "help"}) {
    EXPECT_TRUE(contains(none.err, std::string("\n  ") + name + " ")) << name;
  }
  EXPECT_LT(none.err.find("  index "), none.err.find("  model-download "));

  const RunResult help = run_quarnel({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, none.err);
}

TEST(CliBinary, HelpOfSearchListsOptionsDefaultsAndHelpTexts) {
  const RunResult r = run_quarnel({"help", "search"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Search the database (CLI)\n"
            "\n"
            "Usage: quarnel search [OPTIONS] [QUERY]...\n"
            "\n"
            "Arguments:\n"
            "  [QUERY]...  Query text\n"
            "\n"
            "Options:\n"
            "      --db <DB>                    Local path, or `gs://bucket/object` / "
            "`gs://projects/PROJECT/buckets/BUCKET/objects/OBJECT` [default: quarnel.db]\n"
            "      --limit <LIMIT>              [default: 5]\n"
            "      --mode <MODE>                Search mode: hybrid (default), dense, or lexical "
            "[default: hybrid]\n"
            "      --path-prefix <PATH_PREFIX>  Only search source_path values with this prefix\n"
            "      --heading <HEADING>          Only search chunks whose heading contains this substring\n"
            "      --tag <TAG>                  Only search chunks with this metadata tag\n"
            "  -h, --help                       Print help\n");
  EXPECT_EQ(run_quarnel({"search", "--help"}).out, r.out);
}

TEST(CliBinary, HelpOfEverySubcommandShowsItsOptions) {
  const struct {
    const char* command;
    std::vector<std::string> parts;
  } cases[] = {
      {"index",
       {"Usage: quarnel index [OPTIONS] --input <INPUT>\n", "--input <INPUT>", "Markdown file or directory",
        "--db <DB>", "Local SQLite database path [default: quarnel.db]", "--dry-run", "--batch <BATCH>",
        "Embedding batch size [default: 16]", "--full", "--sync", "--instructions <INSTRUCTIONS>",
        "--instructions-file <INSTRUCTIONS_FILE>"}},
      {"serve", {"Start the MCP server (stdio)\n", "--db <DB>", "[default: quarnel.db]"}},
      {"get", {"Usage: quarnel get [OPTIONS] --path <PATH>\n", "--chunk <CHUNK>", "Chunk index; omit"}},
      {"embed", {"Usage: quarnel embed [TEXT]...\n", "[TEXT]..."}},
      {"eval", {"--cases <CASES>", "[default: eval/cases.json]", "--limit <LIMIT>", "[default: 5]"}},
      {"status", {"--json\n"}},
      {"validate", {"Validate database integrity and model compatibility\n"}},
      {"model-status", {"Usage: quarnel model-status\n"}},
      {"model-download", {"Download and initialize the embedding model cache\n"}},
  };
  for (const auto& c : cases) {
    const RunResult r = run_quarnel({c.command, "-h"});
    EXPECT_EQ(r.status, 0) << c.command;
    for (const auto& part : c.parts) {
      EXPECT_TRUE(contains(r.out, part)) << c.command << ": " << part << "\n" << r.out;
    }
  }
}

TEST(CliBinary, UsageErrorsEndWithStatus2OnStderr) {
  const std::vector<std::vector<std::string>> cases = {
      {"index"},
      {"index", "--dry-run"},
      {"get"},
      {"get", "--chunk", "1"},
      {"status", "--db", "a.db", "--db", "b.db"},
      {"status", "--json", "--json"},
      {"search", "--limit", "-1"},
      {"search", "--limit", "abc"},
      {"eval", "--limit="},
      {"frobnicate"},
      {"search", "--frobnicate"},
      {"search", "--mode", "\xff\xfe"},
      {"status", "--db"},
      {"--db", "x.db"},
      {"help", "frobnicate"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    const RunResult r = run_quarnel(args);
    EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_TRUE(r.err.starts_with("error: ")) << shown << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, "\nUsage: quarnel")) << shown << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, "--help")) << shown << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, "Error: ")) << shown << "\n" << r.err;
  }
}

// The parse reaches the driver; the driver then fails on the missing
// database, so these end with an error report instead of a usage error.
TEST(CliBinary, CommandsThatParseReachTheirDriver) {
  TempDir dir;
  const std::string db = (dir.path() / "missing.db").string();
  const std::vector<std::vector<std::string>> cases = {
      {"search", "--db", db, "--limit", "+3", "a", "query"},
      {"status", "--db", db},
      {"validate", "--db=" + db},
  };
  for (const auto& args : cases) {
    const RunResult r = run_quarnel(args);
    EXPECT_EQ(r.status, 1) << args.front() << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << args.front() << "\n" << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
}

// Runs quarnel with `redirections` applied by the shell, e.g. ">&-".
RunResult run_redirected(const std::string& redirections, const std::vector<std::string>& args) {
  std::string script = "exec \"$0\"";
  for (std::size_t i = 0; i < args.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
  script += " " + redirections;
  std::vector<std::string> sh_args = {"-c", script, QUARNEL_BINARY};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  return run("/bin/sh", sh_args);
}

TEST(CliBinary, ClosedStandardDescriptorsDoNotCrash) {
  // A closed stdout is reopened on /dev/null: the help is written there.
  EXPECT_EQ(run_redirected(">&-", {"--help"}).status, 0);
  const RunResult closed = run_redirected("<&- >&-", {"help", "search"});
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.err, "");
  EXPECT_EQ(run_redirected("<&- >&- 2>&-", {"status", "--db", "/nonexistent/dir/x.db"}).status, 1);
  EXPECT_EQ(run_redirected("2>&-", {"frobnicate"}).status, 2);
}

TEST(CliBinary, HelpThatCannotBeWrittenIsAnError) {
  const RunResult r = run_redirected(">/dev/full", {"--help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: write stdout\n\nCaused by:\n    No space left on device\n");
}

}  // namespace
}  // namespace quarnel::test
