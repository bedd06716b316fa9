#include "mcp/tools.hpp"

#include <gtest/gtest.h>

#include "mcp/server_fixture.hpp"

namespace quarnel::mcp {
namespace {

class Tools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const auto chunks = sample_chunks();
    test::write_test_index(*dir_ / "q.db", chunks);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { server_ = open_server(*dir_ / "q.db"); }

  std::string list(const char* arguments) {
    return tool_list_documents(decode_list_request(Json::parse(arguments)), *server_);
  }
  std::string get(const char* arguments) {
    return tool_get_document(decode_get_document_request(Json::parse(arguments)), *server_);
  }
  std::string by_id(const char* arguments) {
    return tool_get_chunk_by_id(decode_get_chunk_by_id_request(Json::parse(arguments)), *server_);
  }
  std::string search(const char* arguments) {
    return tool_semantic_search(decode_search_request(Json::parse(arguments)), *server_);
  }

  static test::TempDir* dir_;
  std::unique_ptr<McpServer> server_;
};

test::TempDir* Tools::dir_ = nullptr;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

const char* const kStorage1 =
    "Citation: teams/storage.md#1\nChunk ID: aaaa000000000002\nHeadings: Storage team > Backup process\n---\n"
    "Storage team > Backup process\n\nBackups run every night.\n";

TEST_F(Tools, ListDocumentsPagesInPathOrderWithClampedLimits) {
  const std::string page = list("{}");
  EXPECT_EQ(page.substr(0, page.find('\n') + 1), "Showing 50 document chunks:\n");
  EXPECT_EQ(count(page, "\n- "), 50u);
  const std::string head =
      "Showing 50 document chunks:\n- 100%/x.md#0 [P] P  percent\n- 1000/x.md#0 [P] P  thousand\n"
      "- a_b/x.md#0 [A] A  under a_b\n- axb/x.md#0 [A] A  under axb\n- big.md#0 [Big > Part 0] Big > Part 0  part 0 "
      "of the big file\n";
  EXPECT_EQ(page.substr(0, head.size()), head);
  EXPECT_EQ(count(list(R"({"limit":0})"), "\n- "), 1u);
  EXPECT_EQ(count(list(R"({"limit":1000})"), "\n- "), 200u);
  EXPECT_EQ(list(R"({"offset":258})"), "Showing 0 document chunks:\n");
  EXPECT_EQ(list(R"({"offset":18446744073709551615})"), "Showing 0 document chunks:\n");
  EXPECT_EQ(list(R"({"limit":2,"offset":1})"),
            "Showing 2 document chunks:\n- 1000/x.md#0 [P] P  thousand\n- a_b/x.md#0 [A] A  under a_b\n");
}

TEST_F(Tools, ListDocumentsMatchesThePrefixLiterallyButIgnoresAsciiCase) {
  EXPECT_EQ(list(R"({"path_prefix":"a_b/"})"), "Showing 1 document chunks:\n- a_b/x.md#0 [A] A  under a_b\n");
  EXPECT_EQ(list(R"({"path_prefix":"100%"})"), "Showing 1 document chunks:\n- 100%/x.md#0 [P] P  percent\n");
  EXPECT_EQ(list(R"({"path_prefix":"a\\"})"), "Showing 0 document chunks:\n");
  EXPECT_EQ(list(R"({"path_prefix":" \u3000TEAMS/ "})"),
            "Showing 2 document chunks:\n"
            "- teams/storage.md#0 [Storage team] Storage team  The storage team owns the database and the cache. "
            "Alice manages the storage team.\n"
            "- teams/storage.md#1 [Storage team > Backup process] Storage team > Backup process  Backups run every "
            "night.\n");
  EXPECT_EQ(list(R"({"path_prefix":"   "})"), list("{}"));
}

TEST_F(Tools, ListDocumentsShowsRootForNoHeadingsAndCutsLongPreviews) {
  const std::string notes = list(R"({"path_prefix":"notes"})");
  EXPECT_EQ(notes, "Showing 1 document chunks:\n- notes.md#0 [(root)] Loose note without headings.\n");
  const std::string guide = list(R"({"path_prefix":"guides/"})");
  const std::string preview = guide.substr(guide.find("] ") + 2);
  EXPECT_EQ(preview.find('\n'), preview.size() - 1);
  EXPECT_EQ(preview.size() - 1, 160u);  // 157 characters and "..."
  EXPECT_EQ(preview.substr(0, 40), "Backport  To backport a fix, cherry pick");
  EXPECT_EQ(preview.substr(preview.size() - 4), "...\n");
}

TEST_F(Tools, GetDocumentRendersOneChunkOrAWholeFile) {
  EXPECT_EQ(get(R"({"source_path":"teams/storage.md","chunk_index":1})"), kStorage1);
  EXPECT_EQ(get(R"({"source_path":" notes.md\n","chunk_index":0})"),
            "Citation: notes.md#0\n---\nLoose note without headings.\n");
  const std::string whole = get(R"({"source_path":"  teams/storage.md "})");
  EXPECT_EQ(whole, std::string("2 of 2 chunk(s) in teams/storage.md:\n\n") +
                       "Citation: teams/storage.md#0\nChunk ID: aaaa000000000001\nHeadings: Storage team\n---\n"
                       "Storage team\n\nThe storage team owns the database and the cache. Alice manages the "
                       "storage team.\n\n\n" +
                       kStorage1 + "\n");
}

TEST_F(Tools, GetDocumentShowsFiftyChunksAndCountsTheRest) {
  const std::string big = get(R"({"source_path":"big.md"})");
  EXPECT_EQ(big.substr(0, big.find('\n') + 1), "50 of 120 chunk(s) in big.md:\n");
  EXPECT_EQ(count(big, "Citation: "), 50u);
  EXPECT_NE(big.find("Citation: big.md#49\n"), std::string::npos);
  EXPECT_EQ(big.find("Citation: big.md#50\n"), std::string::npos);
  const std::string tail = "\n\u2026 70 more chunk(s). Use chunk_index or get_chunk_by_id to fetch a specific one.\n";
  EXPECT_EQ(big.substr(big.size() - tail.size()), tail);
  EXPECT_EQ(count(get(R"({"source_path":"filler.md"})"), "more chunk(s)"), 1u);
}

TEST_F(Tools, GetDocumentErrors) {
  EXPECT_EQ(get(R"({"source_path":" \t "})"), "error: source_path is required");
  EXPECT_EQ(get(R"({"source_path":"teams/storage.md","chunk_index":2})"), "error: no chunk teams/storage.md#2");
  EXPECT_EQ(get(R"({"source_path":"Teams/storage.md"})"), "error: no chunks for Teams/storage.md");
}

TEST_F(Tools, GetChunkByIdFindsTheTrimmedId) {
  EXPECT_EQ(by_id(R"({"chunk_id":" aaaa000000000002\n"})"), kStorage1);
  EXPECT_EQ(by_id(R"({"chunk_id":""})"), "error: no chunk with id ");
  EXPECT_EQ(by_id(R"({"chunk_id":" nope "})"), "error: no chunk with id nope");
}

TEST_F(Tools, SemanticSearchRendersRankedHits) {
  const std::string out = search(R"({"query":"who manages the storage team"})");
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "Results for who manages the storage team (hybrid):\n");
  EXPECT_EQ(out.substr(out.find('\n') + 1, 10), "\n1. score=");
  EXPECT_NE(out.find(")  teams/storage.md#0 [Storage team] id=aaaa000000000001\nStorage team\n\nThe storage team owns"),
            std::string::npos)
      << out;
  const std::string hint = "\n\nUse get_document with source_path and chunk_index to fetch a full citation.\n";
  EXPECT_EQ(out.substr(out.size() - hint.size()), hint);
  EXPECT_EQ(search(R"({"query":"storage","path_prefix":"nothing/"})"), "Results for storage (hybrid):\n(no hits)\n");
  EXPECT_EQ(search(R"({"query":" \t "})"), "error: query is required");
}

TEST_F(Tools, SemanticSearchPassesTheQueryUntrimmedAndFormatsScores) {
  const std::string out = search(R"({"query":"  loose note  ","path_prefix":"notes"})");
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "Results for   loose note   (hybrid):\n");
  // Four decimals for every score; a chunk without headings or id.
  const auto line_start = out.find("\n1. ") + 1;
  const std::string first = out.substr(line_start, out.find('\n', line_start) - line_start);
  EXPECT_TRUE(first.size() > 4 && first.substr(first.size() - 16) == "  notes.md#0 id=") << first;
  EXPECT_EQ(first.substr(0, 9), "1. score=");
  EXPECT_EQ(first[10], '.');
  EXPECT_EQ(first.substr(15, 8), " (dense=");
}

TEST_F(Tools, SemanticSearchClampsTheLimit) {
  EXPECT_EQ(count(search(R"({"query":"common words"})"), " score="), 5u);
  EXPECT_EQ(count(search(R"({"query":"common words","limit":0})"), " score="), 1u);
  EXPECT_EQ(count(search(R"({"query":"common words","limit":500})"), " score="), 20u);
  const std::string filtered = search(R"({"query":"big file part","path_prefix":"filler"})");
  EXPECT_EQ(count(filtered, "  big.md#"), 0u);
  EXPECT_EQ(search(R"({"query":"big file part","path_prefix":"","heading":"","tag":""})"),
            search(R"({"query":"big file part"})"));
}

TEST_F(Tools, PoisonedLocksAreReportedNotFollowed) {
  poison(server_->corpus);
  EXPECT_EQ(get(R"({"source_path":"notes.md"})"), "error: index lock poisoned; restart the server");
  EXPECT_EQ(by_id(R"({"chunk_id":"x"})"), "error: index lock poisoned; restart the server");
  EXPECT_EQ(search(R"({"query":"note"})"), "error: index lock poisoned; restart the server");
  poison(server_->embedder);
  EXPECT_EQ(search(R"({"query":"note"})"), "error: embedder lock poisoned; restart the server");
  poison(server_->connection);
  EXPECT_EQ(list("{}"), "error: database lock poisoned; restart the server");
}

TEST_F(Tools, TheRouterAnswersWithTextResultsOrParameterErrors) {
  const ToolRouter& router = server_->tool_router;
  const Reply ok = router.call("get_chunk_by_id", Json::parse(R"({"chunk_id":"nope"})"), *server_);
  EXPECT_EQ(std::get<Json>(ok).dump(),
            R"({"content":[{"text":"error: no chunk with id nope","type":"text"}],"isError":false})");
  EXPECT_TRUE(std::holds_alternative<Json>(router.call("list_documents", Json(), *server_)));
  const Reply missing = router.call("semantic_search", Json(), *server_);
  EXPECT_EQ(std::get<RpcError>(missing).code, kInvalidParams);
  EXPECT_EQ(std::get<RpcError>(missing).message, "failed to deserialize parameters: missing field `query`");
  const Reply unknown = router.call("Semantic_Search", Json::parse(R"({"query":"x"})"), *server_);
  EXPECT_EQ(std::get<RpcError>(unknown).code, kInvalidParams);
  EXPECT_EQ(std::get<RpcError>(unknown).message, "tool not found");
}

TEST_F(Tools, ServerInfoAdvertisesOnlyTools) {
  const Json result = initialize_result(server_info(*server_));
  EXPECT_EQ(result["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(result["protocolVersion"], "2025-11-25");
  EXPECT_EQ(result["serverInfo"]["name"], "quarnel-mcp");
  EXPECT_EQ(result["instructions"], std::string(kDefaultInstructions));
  EXPECT_EQ(kDefaultInstructions.size(), 422u);
}

TEST(Instructions, TheStoredTextUnlessItIsBlank) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, std::string(kDefaultInstructions)},
      {"", std::string(kDefaultInstructions)},
      {" \n\t\n ", std::string(kDefaultInstructions)},
      {"  Ask me about storage.\n", "  Ask me about storage.\n"},
  };
  for (const auto& [stored, reported] : cases) {
    test::TempDir dir;
    const std::vector<store::Chunk> chunks = {test::make_chunk("a.md", 0, {}, "text", "id")};
    test::write_test_index(dir / "q.db", chunks, stored);
    auto server = open_server(dir / "q.db");
    EXPECT_EQ(server_info(*server).instructions, reported);
  }
}

}  // namespace
}  // namespace quarnel::mcp
