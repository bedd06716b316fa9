#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store/connection.hpp"
#include "support/nested_json.hpp"
#include "support/temp_dir.hpp"
#include "support/test_index.hpp"
#include "util/sha256.hpp"

namespace quarnel::test {
namespace {

store::Chunk chunk(std::string path, std::uint64_t i, std::vector<std::string> headings, std::string body,
                   nlohmann::json metadata = nlohmann::json::object()) {
  store::Chunk c = make_chunk(std::move(path), i, std::move(headings), body, "");
  metadata["_chunk_id"] = util::sha256_hex(c.text).substr(0, 16);
  metadata["_start_line"] = 1;
  metadata["_end_line"] = 2;
  c.metadata = std::move(metadata);
  return c;
}

const std::vector<store::Chunk>& corpus_chunks() {
  static const std::vector<store::Chunk> chunks = {
      chunk("guide/install.md", 0, {"Install"}, "Run the install command to setup the tool.", {{"tags", "setup, Guide"}}),
      chunk("guide/install.md", 1, {"Install", "Linux"}, "On linux the tool installs from a package."),
      chunk("guide/install.md", 2, {"Install", "Windows"}, "On windows run the installer program."),
      chunk("notes.md", 0, {}, "The dog is running in the park.\nThe dog likes the park."),
      chunk("recipes/pizza.md", 0, {"Pizza"},
            "Cook the pizza in a hot kitchen.\nPut cheese and bread on the table. Eat the pizza for dinner "
            "with coffee or tea, then read a book about cooking, food and recipes. The pizza recipe is "
            "long enough that its preview is cut after two hundred and thirty seven characters."),
  };
  return chunks;
}

class Readers : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = with_test_model(dir_.path());
    write_test_index(dir_ / "kb.db", corpus_chunks());
  }
  RunResult quarnel(std::vector<std::string> args) { return run_quarnel(args, options_); }

  TempDir dir_;
  RunOptions options_;
};

// The exact bytes of `error_report` for a message with one cause.
std::string report(std::string_view message, std::string_view cause) {
  return fmt::format("Error: {}\n\nCaused by:\n    {}\n", message, cause);
}

TEST_F(Readers, SearchPrintsTheHeaderAndOneBlockPerHit) {
  const RunResult r = quarnel({"search", "--db", "kb.db", "  install   the tool "});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "query=install   the tool mode=Hybrid (5 indexed chunks)\n"
            "\n"
            "1. score=0.0325 (dense=0.5548 lexical=1.8710)  guide/install.md#1\n"
            "   Install > Linux  On linux the tool installs from a package.\n"
            "\n"
            "2. score=0.0323 (dense=0.3920 lexical=2.0869)  guide/install.md#0\n"
            "   Install  Run the install command to setup the tool.\n"
            "\n"
            "3. score=0.0310 (dense=0.2093 lexical=0.1556)  notes.md#0\n"
            "   The dog is running in the park. The dog likes the park.\n"
            "\n"
            "4. score=0.0310 (dense=0.3305 lexical=0.1120)  recipes/pizza.md#0\n"
            "   Pizza  Cook the pizza in a hot kitchen. Put cheese and bread on the table. Eat the pizza for "
            "dinner with coffee or tea, then read a book about cooking, food and recipes. The pizza recipe is "
            "long enough that its preview is cut after two h...\n");
}

TEST_F(Readers, SearchModeWordsChooseTheRanking) {
  const RunResult lexical = quarnel({"search", "--db", "kb.db", "--mode", "BM25", "install", "tool"});
  EXPECT_EQ(lexical.status, 0) << lexical.err;
  EXPECT_EQ(lexical.out,
            "query=install tool mode=Lexical (5 indexed chunks)\n"
            "\n"
            "1. score=1.9485 (dense=0.0000 lexical=1.9485)  guide/install.md#0\n"
            "   Install  Run the install command to setup the tool.\n"
            "\n"
            "2. score=1.7626 (dense=0.0000 lexical=1.7626)  guide/install.md#1\n"
            "   Install > Linux  On linux the tool installs from a package.\n"
            "\n"
            "3. score=0.6919 (dense=0.0000 lexical=0.6919)  guide/install.md#2\n"
            "   Install > Windows  On windows run the installer program.\n");

  const RunResult dense = quarnel({"search", "--db", "kb.db", "--mode", "Vector", "--limit", "2", "dog park"});
  EXPECT_EQ(dense.status, 0) << dense.err;
  EXPECT_EQ(dense.out,
            "query=dog park mode=Dense (5 indexed chunks)\n"
            "\n"
            "1. score=0.3759 (dense=0.3759 lexical=0.0000)  guide/install.md#1\n"
            "   Install > Linux  On linux the tool installs from a package.\n"
            "\n"
            "2. score=0.2335 (dense=0.2335 lexical=0.0000)  guide/install.md#2\n"
            "   Install > Windows  On windows run the installer program.\n");

  const RunResult unknown = quarnel({"search", "--db", "kb.db", "--mode", "Fuzzy", "dog"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: unknown --mode Fuzzy (expected hybrid, dense, or lexical)\n");
}

TEST_F(Readers, SearchFiltersNarrowTheCorpus) {
  const RunResult none = quarnel({"search", "--db", "kb.db", "--path-prefix", "Guide/", "install"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "query=install mode=Hybrid (5 indexed chunks)\n");

  const RunResult tagged = quarnel({"search", "--db", "kb.db", "--tag", "GUIDE", "--mode", "lexical", "install"});
  EXPECT_EQ(tagged.status, 0) << tagged.err;
  EXPECT_EQ(tagged.out,
            "query=install mode=Lexical (5 indexed chunks)\n"
            "\n"
            "1. score=0.8576 (dense=0.0000 lexical=0.8576)  guide/install.md#0\n"
            "   Install  Run the install command to setup the tool.\n");
}

TEST_F(Readers, SearchRefusesBadInputBeforeTouchingTheDatabase) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"search", "--db", "missing.db", " \t "}, "Error: usage: quarnel search --db quarnel.db <query>\n"},
      {{"search", "--db", "missing.db", "--mode", "Fuzzy"}, "Error: usage: quarnel search --db quarnel.db <query>\n"},
      {{"search", "--db", "missing.db", "--mode", "Fuzzy", "x"},
       "Error: unknown --mode Fuzzy (expected hybrid, dense, or lexical)\n"},
  };
  for (const auto& [args, err] : cases) {
    const RunResult r = quarnel(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db"));
}

TEST_F(Readers, SearchAndValidateOnADatabaseWithoutChunksFail) {
  write_test_index(dir_ / "empty.db", {});
  const RunResult r = quarnel({"search", "--db", " empty.db ", "dog"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: database empty.db has no documents\n");
  // serve refuses it, so validate may not call it ok.
  const RunResult validate = quarnel({"validate", "--db", "empty.db"});
  EXPECT_EQ(validate.status, 1);
  EXPECT_EQ(validate.err, "Error: database empty.db has no documents; run index first\n");
  EXPECT_EQ(validate.out, "");
}

TEST_F(Readers, DbLocationsAreParsedBeforeAnythingIsOpened) {
  EXPECT_EQ(quarnel({"status", "--db", "gs://docs"}).err, "Error: gs:// URL missing object path: gs://docs\n");
  // Without credentials or an emulator, a well-formed location fails at the storage client.
  EXPECT_TRUE(quarnel({"get", "--db", "gs://docs/kb.db", "--path", "a.md"})
                  .err.starts_with("Error: build Google Cloud Storage client (check Application Default "
                                   "Credentials)\n\nCaused by:\n"));
  EXPECT_EQ(quarnel({"validate", "--db", "  "}).err, "Error: --db must not be empty\n");
}

TEST_F(Readers, GetPrintsOneChunkOrAllChunksOfAPath) {
  const RunResult one = quarnel({"get", "--db", "kb.db", "--path", "guide/install.md", "--chunk", "1"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "guide/install.md#1 [Install > Linux]\nInstall > Linux\n\nOn linux the tool installs from a package.\n");

  const RunResult all = quarnel({"get", "--db", "kb.db", "--path", "guide/install.md"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out,
            "guide/install.md#0 [Install]\nInstall\n\nRun the install command to setup the tool.\n\n"
            "guide/install.md#1 [Install > Linux]\nInstall > Linux\n\nOn linux the tool installs from a package.\n\n"
            "guide/install.md#2 [Install > Windows]\nInstall > Windows\n\nOn windows run the installer program.\n\n");

  const RunResult plain = quarnel({"get", "--db", "kb.db", "--path", "notes.md", "--chunk", "0"});
  EXPECT_EQ(plain.out, "notes.md#0\nThe dog is running in the park.\nThe dog likes the park.\n");

  const RunResult no_chunk = quarnel({"get", "--db", "kb.db", "--path", "guide/install.md", "--chunk", "3"});
  EXPECT_EQ(no_chunk.status, 1);
  EXPECT_EQ(no_chunk.err, "Error: no chunk guide/install.md#3\n");
  const RunResult no_path = quarnel({"get", "--db", "kb.db", "--path", "Guide/install.md"});
  EXPECT_EQ(no_path.status, 1);
  EXPECT_EQ(no_path.err, "Error: no chunks for Guide/install.md\n");
}

TEST_F(Readers, EvalAveragesRecallAndReciprocalRank) {
  // The hybrid hits of "install the tool" are install.md#1, #0, notes.md#0, pizza.md#0.
  write_file(dir_ / "eval" / "cases.json",
             "[\n"
             "  {\"query\": \"install the tool\", \"relevant\": [\"guide/install.md#1\"], \"note\": \"top hit\"},\n"
             "  [\"install the tool\", [\"guide/install.md#0\", \"missing.md#0\"]]\n"
             "]\n");
  const RunResult r = quarnel({"eval", "--db", "kb.db"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "cases=2 recall@5=0.7500 mrr=0.7500\n");

  const RunResult zero = quarnel({"eval", "--db", "kb.db", "--limit", "0"});
  EXPECT_EQ(zero.out, "cases=2 recall@0=0.0000 mrr=0.7500\n");

  write_file(dir_ / "empty.json", " [ ] ");
  EXPECT_EQ(quarnel({"eval", "--db", "kb.db", "--cases", "empty.json"}).out, "cases=0 recall@5=0.0000 mrr=0.0000\n");
}

TEST_F(Readers, EvalNamesTheFileOrTheParseError) {
  write_file(dir_ / "bad.json", "[\n  {\"query\": \"dog\"}\n]\n");
  const RunResult bad = quarnel({"eval", "--db", "kb.db", "--cases", "bad.json"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, report("parse evaluation cases JSON", "missing field `relevant` at line 2 column 18"));
  EXPECT_EQ(bad.out, "");

  const RunResult missing = quarnel({"eval", "--db", "kb.db", "--cases", "nope.json"});
  EXPECT_EQ(missing.err, report("read evaluation cases nope.json", "No such file or directory"));

  write_file(dir_ / "latin1.json", "[{\"query\": \"caf\xe9\", \"relevant\": []}]");
  EXPECT_EQ(quarnel({"eval", "--db", "kb.db", "--cases", "latin1.json"}).err,
            report("read evaluation cases latin1.json", "stream did not contain valid UTF-8"));
}

TEST_F(Readers, StatusPrintsTheSummaryOrJson) {
  const RunResult line = quarnel({"status", "--db", "kb.db"});
  EXPECT_EQ(line.status, 0) << line.err;
  EXPECT_EQ(line.out, "5 chunks across 3 files (guide/install.md, notes.md, recipes/pizza.md) [BAAI/bge-small-en-v1.5/384d]\n");

  const RunResult json = quarnel({"status", "--db", "kb.db", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"chunker_version\":\"4\",\"chunks\":5,\"embedding_fingerprint\":\"v1|onnx:BAAI/bge-small-en-v1.5|dim:384|"
            "pool:model-default|l2:true|query:bge-v1.5\",\"files\":3,\"model_id\":\"BAAI/bge-small-en-v1.5\","
            "\"path\":\"kb.db\"}\n");
}

TEST_F(Readers, StatusReportsWhatValidateRefuses) {
  {
    store::Connection db(dir_ / "kb.db", store::OpenFlags{});
    db.exec("DELETE FROM meta WHERE key = 'embedding_fingerprint'");
    db.exec("UPDATE meta SET value = 'other \"model\"\\' WHERE key = 'model_id'");
  }
  const RunResult json = quarnel({"status", "--db", "kb.db", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"chunker_version\":\"4\",\"chunks\":5,\"embedding_fingerprint\":null,\"files\":3,"
            "\"model_id\":\"other \\\"model\\\"\\\\\",\"path\":\"kb.db\"}\n");

  const RunResult validate = quarnel({"validate", "--db", "kb.db"});
  EXPECT_EQ(validate.status, 1);
  EXPECT_EQ(validate.err, "Error: database has no embedding_fingerprint; re-run index\n");
}

TEST_F(Readers, ValidateRunsTheIntegrityCheck) {
  const RunResult good = quarnel({"validate", "--db", "kb.db"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out,
            "ok: 5 chunks across 3 files (guide/install.md, notes.md, recipes/pizza.md) [BAAI/bge-small-en-v1.5/384d]\n");

  // An index whose stored entries no longer match its definition.
  {
    store::Connection db(dir_ / "kb.db", store::OpenFlags{});
    db.exec("CREATE INDEX damaged ON documents(source_path)");
  }
  {
    store::Connection db(dir_ / "kb.db", store::OpenFlags{});
    db.exec("PRAGMA writable_schema = ON");
    db.exec("UPDATE sqlite_schema SET sql = 'CREATE INDEX damaged ON documents(text)' WHERE name = 'damaged'");
  }
  const RunResult bad = quarnel({"validate", "--db", "kb.db"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "Error: SQLite integrity_check failed: row 1 missing from index damaged\n");
}

}  // namespace
}  // namespace quarnel::test

namespace quarnel::test {
namespace {

// JSON columns nested beyond the bound read as empty, in every reader;
// those at the bound are used as they are.
TEST_F(Readers, DeeplyNestedJsonColumnsReadAsEmptyInSearchAndServe) {
  {
    store::Connection db(dir_ / "kb.db", store::OpenFlags{});
    db.exec(R"(UPDATE documents SET metadata = '{"tags":"deep","x":)" + nested_array(511) +
            R"(}' WHERE source_path = 'notes.md')");
    db.exec(R"(UPDATE documents SET metadata = '{"tags":"deep","x":)" + nested_array(100000) +
            "}', headings = '" + nested_array(100000) + "' WHERE source_path = 'recipes/pizza.md'");
  }
  const RunResult search = quarnel({"search", "--db", "kb.db", "--tag", "deep", "--mode", "lexical", "dog", "pizza"});
  EXPECT_EQ(search.status, 0) << search.err;
  EXPECT_TRUE(search.out.starts_with("query=dog pizza mode=Lexical (5 indexed chunks)\n\n1. ")) << search.out;
  EXPECT_NE(search.out.find("notes.md#0"), std::string::npos) << search.out;
  EXPECT_EQ(search.out.find("pizza.md"), std::string::npos) << search.out;

  RunOptions serve = options_;
  serve.input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"semantic_search",)"
      R"("arguments":{"query":"dog pizza","tag":"deep"}}})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_documents",)"
      R"("arguments":{"path_prefix":"recipes/"}}})" "\n";
  const RunResult served = run_quarnel({"serve", "--db", "kb.db"}, serve);
  EXPECT_EQ(served.status, 0) << served.err;
  std::map<int, std::string> texts;
  std::size_t at = 0;
  for (std::size_t nl; (nl = served.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    const auto message = nlohmann::json::parse(served.out.substr(at, nl - at));
    if (message["id"] != 0) texts[message["id"].get<int>()] = message["result"]["content"][0]["text"];
  }
  ASSERT_EQ(texts.size(), 2u) << served.out << served.err;
  EXPECT_NE(texts[1].find("notes.md#0"), std::string::npos) << texts[1];
  EXPECT_EQ(texts[1].find("pizza.md"), std::string::npos) << texts[1];
  EXPECT_EQ(texts[2].substr(0, texts[2].find("  ")), "Showing 1 document chunks:\n- recipes/pizza.md#0 [(root)] Pizza")
      << texts[2];
}

}  // namespace
}  // namespace quarnel::test
