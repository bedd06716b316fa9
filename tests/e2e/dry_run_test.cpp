// `quarnel index --dry-run` run as a binary: the listing on stdout, and bad
// input ending with its message, status 1 and nothing written.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/chunk_refusal.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quarnel::test {
namespace {

namespace fs = std::filesystem;

// The binary with a private HOME and cache, so that nothing outside `tmp`
// can be touched.
RunResult run_in(const TempDir& tmp, const std::vector<std::string>& args, const fs::path& cwd) {
  RunOptions options;
  options.env["HOME"] = tmp.path().string();
  options.env["XDG_CACHE_HOME"] = (tmp / "cache").string();
  options.cwd = cwd;
  return run_quarnel(args, options);
}

TEST(DryRun, ListsEveryChunkWithItsHeadingsAndPreview) {
  TempDir tmp;
  const RunResult r = run_in(tmp,
                             {"index", "--input", "docs", "--db", (tmp / "x.db").string(), "--dry-run",
                              "--instructions", "a", "--instructions-file", "/nonexistent"},
                             fixtures_dir() / "dry_run");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "chunked 3 pieces from docs\n"
            "  guide/setup.md: [0] (root) | Welcome to the guide. This text comes before any heading.\n"
            "  guide/setup.md: [1] Setup | Setup  Install the tool with the package manager of your system, then "
            "check that the binary is on your PATH and that ...\n"
            "  guide/setup.md: [2] Setup > Linux | Setup > Linux  Run the script.\n");
  EXPECT_FALSE(fs::exists(tmp / "x.db"));
  EXPECT_FALSE(fs::exists(tmp / "cache"));
}

TEST(DryRun, PrintsOnlyTheCountForAnEmptyTreeWithSync) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  const RunResult r = run_in(tmp, {"index", "--input", "empty", "--dry-run", "--sync"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "chunked 0 pieces from empty\n");
  EXPECT_EQ(r.err, "");
}

TEST(DryRun, EndsBadInputWithItsMessageAndStatus1) {
  TempDir tmp;
  write_file(tmp / "latin1/a.md", "caf\xe9\n");
  write_file(tmp / "dangling/ok.md", "ok\n");
  fs::create_symlink("missing.md", tmp / "dangling/gone.md");
  write_file(tmp / "linkdir/ok.md", "ok\n");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "linkdir/folder.md");
  write_file(tmp / "notes.txt", "text\n");
  write_file(tmp / "blank/empty.md", "");
  // Front matter of 120,000 small values through aliases over many small
  // sections: copied into every chunk, it once ended the program by a signal.
  std::string values = "---\na: &a [0";
  for (int i = 1; i < 1000; ++i) values += ", 0";
  values += "]\nb: [*a";
  for (int i = 1; i < 120; ++i) values += ", *a";
  values += "]\n---\n";
  for (int i = 0; i < 10000; ++i) values += "# a\nb\n";
  write_file(tmp / "values/a.md", values);
  const std::string refused = chunk_refusal(32 * values.size() + (64 << 20), values.size());
  struct Case {
    const char* input;
    const char* outer;
    std::string cause;
  };
  const Case cases[] = {
      {"latin1", "read latin1/a.md", "stream did not contain valid UTF-8"},
      {"dangling", "read dangling/gone.md", "No such file or directory"},
      {"linkdir", "read linkdir/folder.md", "Is a directory"},
      {"blank", "index input blank", "no markdown chunks found; pass --sync to reconcile an empty corpus"},
      {"missing", "stat missing", "No such file or directory"},
      {"values", "chunk values/a.md", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    for (const bool dry_run : {true, false}) {
      std::vector<std::string> args = {"index", "--input", c.input, "--db", (tmp / "x.db").string()};
      if (dry_run) args.push_back("--dry-run");
      const RunResult r = run_in(tmp, args, tmp.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, fmt::format("Error: {}\n\nCaused by:\n    {}\n", c.outer, c.cause));
      EXPECT_FALSE(fs::exists(tmp / "x.db"));
    }
  }
  const RunResult txt = run_in(tmp, {"index", "--input", "notes.txt", "--dry-run"}, tmp.path());
  EXPECT_EQ(txt.status, 1);
  EXPECT_EQ(txt.out, "");
  EXPECT_EQ(txt.err, "Error: notes.txt: only .md files are supported\n");
}

}  // namespace
}  // namespace quarnel::test
