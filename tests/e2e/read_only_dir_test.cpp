// Readers given an index in a directory they cannot write to (a read-only
// mount, an image shipped read-only): the same answers as anywhere else,
// and nothing created beside the file. Root ignores directory permissions,
// so under root the binary runs as "nobody".
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "store/connection.hpp"
#include "support/child.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_index.hpp"

namespace quarnel::test {
namespace {

namespace fs = std::filesystem;

std::vector<store::Chunk> chunks_of(std::initializer_list<const char*> paths) {
  std::vector<store::Chunk> chunks;
  for (const char* path : paths) chunks.push_back(make_chunk(path, 0, {}, "Apples and pears.", path));
  return chunks;
}

void lock(const fs::path& dir) {
  fs::permissions(dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

void unlock(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add, ec);
}

class ReadOnlyDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!unprivileged_quarnel({})) GTEST_SKIP() << "running as root without setpriv";
    options_ = with_test_model(dir_.path());
    options_.timeout = std::chrono::seconds(60);
    write_file(dir_ / "cases.json", R"([{"query": "apples", "relevant": ["a.md#0"]}])");
    // Every reader must reach the files; only "ro" refuses new entries.
    fs::permissions(dir_.path(), fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec,
                    fs::perm_options::add);
    for (const char* name : {"rw", "ro"}) {
      fs::create_directory(dir_ / name);
      write_test_index(dir_ / name / "kb.db", chunks_of({"a.md", "b.md"}));
    }
    lock(dir_ / "ro");
  }

  void TearDown() override { unlock(dir_ / "ro"); }

  // The binary, run by a user who may not create files in "ro".
  RunResult reader(const std::vector<std::string>& args, std::string input = "") {
    RunOptions options = options_;
    options.input = std::move(input);
    const Command command = *unprivileged_quarnel(args);
    return run(command.program, command.args, options);
  }

  TempDir dir_;
  RunOptions options_;
};

std::string initialize_line(int id) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"initialize","params":{{"protocolVersion":"2025-06-18",)"
                     R"("capabilities":{{}},"clientInfo":{{"name":"t","version":"1"}}}}}})",
                     id);
}

TEST_F(ReadOnlyDir, EveryReaderAnswersAsItWouldInAWritableDirectory) {
  const std::string session =
      initialize_line(0) + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_documents","arguments":{}}})" + "\n";
  const std::vector<std::vector<std::string>> commands = {
      {"status"},           {"status", "--json"},    {"validate"}, {"search", "apples"},
      {"get", "--path", "a.md"}, {"eval", "--cases", "cases.json"}, {"serve"},
  };
  for (const auto& command : commands) {
    const std::string input = command[0] == "serve" ? session : "";
    std::vector<std::string> ro = command, rw = command;
    ro.insert(ro.end(), {"--db", "ro/kb.db"});
    rw.insert(rw.end(), {"--db", "rw/kb.db"});
    const RunResult got = reader(ro, input);
    RunOptions options = options_;
    options.input = input;
    const RunResult want = run_quarnel(rw, options);
    ASSERT_EQ(want.status, 0) << want.err;
    EXPECT_EQ(got.status, 0) << command[0] << ": " << got.err;
    std::string out = got.out;
    for (std::size_t at = out.find("ro/kb.db"); at != std::string::npos; at = out.find("ro/kb.db", at)) {
      out.replace(at, 2, "rw");
    }
    EXPECT_EQ(out, want.out) << command[0];
  }
  EXPECT_EQ(names_in(dir_ / "ro"), (std::set<std::string>{"kb.db"}));
}

TEST_F(ReadOnlyDir, ServeReloadsWhatIsWrittenThereMeanwhile) {
  const Command command = *unprivileged_quarnel({"serve", "--db", (dir_ / "ro" / "kb.db").string()});
  Child child(command.program, command.args, options_.env);
  auto call = [&](int id, const std::string& chunk_id) {
    child.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"get_chunk_by_id",)"
                           R"("arguments":{{"chunk_id":"{}"}}}}}})",
                           id, chunk_id));
    return child.read_line().value_or("(no answer)");
  };
  child.send(initialize_line(0));
  ASSERT_TRUE(child.read_line()) << child.err();
  child.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_NE(call(1, "a.md").find("Citation: a.md#0"), std::string::npos);

  // The owner of the directory writes a new index there meanwhile.
  unlock(dir_ / "ro");
  write_test_index(dir_ / "ro" / "kb.db", chunks_of({"z.md"}));
  lock(dir_ / "ro");
  EXPECT_NE(call(2, "z.md").find("Citation: z.md#0"), std::string::npos) << child.err();
  EXPECT_TRUE(child.wait_for_stderr("quarnel: reloaded index from"));
}

TEST_F(ReadOnlyDir, AWriteAheadLogIsReadThroughItsIndexFileAndRefusedWithoutIt) {
  // A writer that has committed into the WAL and not yet checkpointed.
  store::Connection writer(dir_ / "rw" / "kb.db", store::OpenFlags{});
  writer.exec("PRAGMA wal_autocheckpoint=0; DELETE FROM documents WHERE source_path = 'b.md'");
  unlock(dir_ / "ro");
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    fs::copy_file(dir_ / "rw" / ("kb.db" + suffix), dir_ / "ro" / ("kb.db" + suffix),
                  fs::copy_options::overwrite_existing);
  }
  lock(dir_ / "ro");
  const RunResult with_index = reader({"status", "--db", "ro/kb.db"});
  EXPECT_EQ(with_index.status, 0) << with_index.err;
  EXPECT_EQ(with_index.out, "1 chunks across 1 files (a.md) [BAAI/bge-small-en-v1.5/384d]\n");

  unlock(dir_ / "ro");
  fs::remove(dir_ / "ro" / "kb.db-shm");
  lock(dir_ / "ro");
  const RunResult without = reader({"status", "--db", "ro/kb.db"});
  EXPECT_EQ(without.status, 1);
  EXPECT_EQ(without.err,
            "Error: open ro/kb.db read-only\n\nCaused by:\n    its write-ahead log ro/kb.db-wal holds changes that "
            "need a ro/kb.db-shm file, which cannot be created in a read-only directory; open the database once "
            "where it can be written\n");
}

}  // namespace
}  // namespace quarnel::test
