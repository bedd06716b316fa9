// `quarnel serve` as an MCP client sees it: the built binary over pipes.
#include <gtest/gtest.h>

#include <set>

#include "mcp/server_fixture.hpp"
#include "store/meta.hpp"
#include "store/write_transaction.hpp"
#include "support/child.hpp"
#include "support/run.hpp"

namespace quarnel {
namespace {

using mcp::Json;
using namespace std::chrono_literals;

constexpr const char* kDefaultInstructions =
    "This server searches an indexed markdown knowledge base (teams, people, ownership, processes, guides). If a "
    "question may be answerable from this corpus, call semantic_search rather than relying only on general "
    "knowledge. Use list_documents to browse what is indexed, and cite passages as source_path#chunk_index (fetch "
    "full text via get_document). For unrelated general questions, answer normally without forcing a search.";

class Serve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const auto chunks = mcp::sample_chunks();
    test::write_test_index(*dir_ / "q.db", chunks);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::map<std::string, std::optional<std::string>> env(
      std::map<std::string, std::optional<std::string>> extra = {}) {
    extra.emplace("HOME", dir_->path().string());
    extra.emplace("XDG_CACHE_HOME", (dir_->path() / "cache").string());
    extra.emplace("QUARNEL_MODEL_CACHE", test::test_model_cache().string());
    extra.emplace("QUARNEL_LOG", std::nullopt);
    extra.emplace("QUARNEL_TEST_EMBEDDER_DELAY_MS", std::nullopt);
    return extra;
  }

  static std::unique_ptr<test::Child> start(const std::filesystem::path& db,
                                            std::map<std::string, std::optional<std::string>> extra = {}) {
    return std::make_unique<test::Child>(QUARNEL_BINARY, std::vector<std::string>{"serve", "--db", db.string()},
                                         env(std::move(extra)));
  }

  static std::string banner(const std::filesystem::path& db, int chunks = 258) {
    return fmt::format("quarnel: serving MCP stdio ({} chunks from {}, hybrid search, BAAI/bge-small-en-v1.5)\n",
                       chunks, db.string());
  }

  static Json initialize(test::Child& child, std::string_view version = "2025-06-18") {
    child.send(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                    {"params", {{"protocolVersion", version}, {"capabilities", Json::object()},
                                {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}}}}
                   .dump());
    const auto line = child.read_line();
    EXPECT_TRUE(line) << child.err();
    child.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    return line ? Json::parse(*line) : Json();
  }

  static void send_call(test::Child& child, int id, std::string_view tool, const Json& arguments) {
    child.send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", arguments}}}}
                   .dump());
  }

  // The text of a tool result line.
  static std::string text_of(const std::optional<std::string>& line) {
    if (!line) return "<no answer>";
    const Json message = Json::parse(*line);
    return message["result"]["content"][0]["text"].get<std::string>();
  }

  static std::string call(test::Child& child, std::string_view tool, const Json& arguments) {
    send_call(child, 1, tool, arguments);
    return text_of(child.read_line());
  }

  static std::filesystem::path db() { return *dir_ / "q.db"; }

  static test::TempDir* dir_;
};

test::TempDir* Serve::dir_ = nullptr;

TEST_F(Serve, PrintsTheBannerBeforeReadingAndNegotiatesTheVersion) {
  const std::pair<std::string, std::string> cases[] = {{"2025-03-26", "2025-03-26"}, {"2023-01-01", "2025-11-25"}};
  for (const auto& [asked, answered] : cases) {
    auto child = start(db());
    EXPECT_TRUE(child->wait_for_stderr(banner(db()))) << child->err();
    const Json answer = initialize(*child, asked);
    EXPECT_EQ(answer.dump(), Json({{"jsonrpc", "2.0"},
                                   {"id", 0},
                                   {"result",
                                    {{"capabilities", {{"tools", Json::object()}}},
                                     {"instructions", kDefaultInstructions},
                                     {"protocolVersion", answered},
                                     {"serverInfo", {{"name", "quarnel-mcp"}, {"version", QUARNEL_VERSION}}}}}})
                                 .dump());
    child->close_stdin();
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(child->err(), banner(db()));  // nothing logged at the default level
  }
}

TEST_F(Serve, ListsTheToolsExactly) {
  auto child = start(db());
  initialize(*child);
  child->send(R"({"jsonrpc":"2.0","id":"t","method":"tools/list"})");
  auto opt_count = [](const char* d) {
    return fmt::format(R"({{"description":"{}","format":"uint","minimum":0,"type":["integer","null"]}})", d);
  };
  auto opt_text = [](const char* d) { return fmt::format(R"({{"description":"{}","type":["string","null"]}})", d); };
  auto req_text = [](const char* d) { return fmt::format(R"({{"description":"{}","type":"string"}})", d); };
  const std::string schema = R"("$schema":"https://json-schema.org/draft/2020-12/schema")";
  const std::string expected =
      R"({"id":"t","jsonrpc":"2.0","result":{"tools":[)"
      R"({"description":"Fetch a full chunk by stable chunk ID.","inputSchema":{)" + schema +
      R"(,"properties":{"chunk_id":)" + req_text("Stable chunk ID returned in chunk metadata") +
      R"(},"required":["chunk_id"],"type":"object"},"name":"get_chunk_by_id"},)"
      R"({"description":"Fetch a full indexed chunk by citation for quoting. Pass source_path and chunk_index from )"
      R"(a search hit (path#N). Omit chunk_index to return every chunk in that file.","inputSchema":{)" + schema +
      R"(,"properties":{"chunk_index":)" +
      opt_count("Chunk index within that file (the number after '#' in citations like path#3). Omit to return all "
                "chunks for the file.") +
      R"(,"source_path":)" + req_text("Indexed source path as returned in search hits (e.g. 'teams/storage.md').") +
      R"(},"required":["source_path"],"type":"object"},"name":"get_document"},)"
      R"({"description":"List what is indexed in the knowledge base (paths, headings, previews). Use when the user )"
      R"(asks what docs are available or to browse the corpus. Optional path_prefix scopes the listing.",)"
      R"("inputSchema":{)" + schema + R"(,"properties":{"limit":)" +
      opt_count("Max chunks to list (default 50, maximum 200)") + R"(,"offset":)" +
      opt_count("Zero-based chunk offset for pagination") + R"(,"path_prefix":)" +
      opt_text("Only list chunks whose source_path starts with this prefix.") +
      R"(},"type":"object"},"name":"list_documents"},)"
      R"({"description":"REQUIRED for org/knowledge questions: search the indexed markdown knowledge base (people, )"
      R"(teams, ownership, processes, guides). Call this instead of guessing whenever the user asks who owns )"
      R"(something, how a process works, or anything that may be in team/org docs. Returns ranked passages with )"
      R"(scores and citations (source_path#chunk_index). Optional path_prefix/heading/tag narrow the corpus.",)"
      R"("inputSchema":{)" + schema + R"(,"properties":{"heading":)" +
      opt_text("Only search chunks where a heading contains this substring (case-insensitive).") +
      R"(,"limit":)" + opt_count("Max passages to return (default 5, maximum 20)") + R"(,"path_prefix":)" +
      opt_text("Only search chunks whose source_path starts with this prefix (e.g. 'teams/' or 'guides/').") +
      R"(,"query":)" +
      req_text("Natural-language search query. Include names, teams, acronyms, or topic keywords (e.g. 'who "
               "manages the storage team', 'backport process').") +
      R"(,"tag":)" + opt_text("Only search chunks tagged with this value in metadata.tags (case-insensitive).") +
      R"(},"required":["query"],"type":"object"},"name":"semantic_search"}]}})";
  EXPECT_EQ(child->read_line(), expected);
}

TEST_F(Serve, AnswersEachTool) {
  auto child = start(db());
  initialize(*child);
  EXPECT_EQ(call(*child, "get_document", {{"source_path", "teams/storage.md"}, {"chunk_index", 1}}),
            "Citation: teams/storage.md#1\nChunk ID: aaaa000000000002\nHeadings: Storage team > Backup process\n"
            "---\nStorage team > Backup process\n\nBackups run every night.\n");
  EXPECT_EQ(call(*child, "get_chunk_by_id", {{"chunk_id", "c000000000000001"}}),
            "Citation: a_b/x.md#0\nChunk ID: c000000000000001\nHeadings: A\n---\nA\n\nunder a_b\n");
  EXPECT_EQ(call(*child, "list_documents", {{"path_prefix", "axb"}}),
            "Showing 1 document chunks:\n- axb/x.md#0 [A] A  under axb\n");
  const std::string hits =
      call(*child, "semantic_search", {{"query", "cherry pick into the release branch"}, {"limit", 1}});
  const std::string head = "Results for cherry pick into the release branch (hybrid):\n\n1. score=";
  EXPECT_EQ(hits.substr(0, head.size()), head);
  EXPECT_NE(hits.find(")  guides/backport.md#0 [Backport] id=bbbb000000000001\nBackport\n\nTo backport a fix"),
            std::string::npos)
      << hits;
  EXPECT_EQ(call(*child, "semantic_search", {{"query", "   "}}), "error: query is required");
}

TEST_F(Serve, AnswersErrorsDefaultsAndSkipsBadLines) {
  auto child = start(db());
  initialize(*child);
  send_call(*child, 1, "no_such_tool", Json::object());
  EXPECT_EQ(child->read_line(), R"({"error":{"code":-32602,"message":"tool not found"},"id":1,"jsonrpc":"2.0"})");
  child->send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"semantic_search"}})");
  EXPECT_EQ(child->read_line(),
            R"({"error":{"code":-32602,"message":"failed to deserialize parameters: missing field `query`"},)"
            R"("id":2,"jsonrpc":"2.0"})");
  send_call(*child, 3, "semantic_search", {{"query", "x"}, {"limit", -1}});
  EXPECT_EQ(child->read_line(),
            R"({"error":{"code":-32602,"message":"failed to deserialize parameters: invalid value: integer `-1`, )"
            R"(expected u64"},"id":3,"jsonrpc":"2.0"})");
  child->send(R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"x"}})");
  EXPECT_EQ(child->read_line(), R"({"error":{"code":-32601,"message":"prompts/get"},"id":4,"jsonrpc":"2.0"})");
  child->send("this is not json");
  child->send(R"({"jsonrpc":"1.0","id":7,"method":"ping"})");
  EXPECT_EQ(child->read_line(), R"({"error":{"code":-32600,"message":"Invalid request"},"id":7,"jsonrpc":"2.0"})");
  const std::pair<std::string, std::string> defaults[] = {
      {"ping", "{}"},
      {"prompts/list", R"({"prompts":[]})"},
      {"resources/list", R"({"resources":[]})"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
      {"completion/complete", R"({"completion":{"values":[]}})"},
  };
  for (const auto& [method, result] : defaults) {
    child->send(fmt::format(R"({{"jsonrpc":"2.0","id":8,"method":"{}"}})", method));
    EXPECT_EQ(child->read_line(), R"({"id":8,"jsonrpc":"2.0","result":)" + result + "}") << method;
  }
  child->close_stdin();
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(Serve, ServesTheStatelessRevisionWithoutAHandshake) {
  auto child = start(db());
  const Json meta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                     {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
  const Json stamp = {{"io.modelcontextprotocol/serverInfo", {{"name", "quarnel-mcp"}, {"version", QUARNEL_VERSION}}}};
  const auto request = [&](int id, std::string_view method, Json params = Json::object()) {
    params["_meta"] = meta;
    child->send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    const auto line = child->read_line();
    return line ? Json::parse(*line) : Json();
  };
  const Json discovered = request(1, "server/discover")["result"];
  EXPECT_EQ(discovered, Json({{"_meta", stamp},
                              {"cacheScope", "public"},
                              {"capabilities", {{"tools", Json::object()}}},
                              {"instructions", kDefaultInstructions},
                              {"resultType", "complete"},
                              {"serverInfo", {{"name", "quarnel-mcp"}, {"version", QUARNEL_VERSION}}},
                              {"supportedVersions", {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}},
                              {"ttlMs", 0}}));
  Json listed = request(2, "tools/list")["result"];
  std::vector<std::string> names;
  for (const Json& tool : listed["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"get_chunk_by_id", "get_document", "list_documents", "semantic_search"}));
  listed.erase("tools");
  EXPECT_EQ(listed, Json({{"_meta", stamp}, {"cacheScope", "public"}, {"resultType", "complete"}, {"ttlMs", 3600000}}));
  // Each tool answers as in a legacy session, in the revision's shape.
  const std::pair<std::string, Json> calls[] = {
      {"get_document", {{"source_path", "teams/storage.md"}, {"chunk_index", 1}}},
      {"get_chunk_by_id", {{"chunk_id", "c000000000000001"}}},
      {"list_documents", {{"path_prefix", "axb"}}},
      {"semantic_search", {{"query", "cherry pick into the release branch"}, {"limit", 1}}},
  };
  std::vector<std::string> texts;
  for (const auto& [tool, arguments] : calls) {
    Json result = request(3, "tools/call", {{"name", tool}, {"arguments", arguments}})["result"];
    EXPECT_EQ(result["resultType"], "complete") << tool;
    EXPECT_EQ(result["_meta"], stamp) << tool;
    texts.push_back(result["content"][0]["text"]);
  }
  EXPECT_EQ(request(4, "ping")["error"], Json({{"code", -32601}, {"message", "ping"}}));
  child->close_stdin();
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->err(), banner(db()));

  auto legacy = start(db());
  initialize(*legacy);
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    EXPECT_EQ(call(*legacy, calls[i].first, calls[i].second), texts[i]) << calls[i].first;
  }
  legacy->close_stdin();
  EXPECT_EQ(legacy->wait(), 0);
}

TEST_F(Serve, EndsWellAfterOnlyAProbeOrStatelessRequests) {
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  const std::pair<std::string, int> inputs[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})" "\n", 0},
      {R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + meta + "}}\n", 0},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + meta + "}}\n", 0},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n", 1},
  };
  for (const auto& [input, status] : inputs) {
    const auto result = test::run_quarnel({"serve", "--db", db().string()}, {env(), input, std::nullopt});
    EXPECT_EQ(result.status, status) << input << result.err;
    EXPECT_EQ(result.out.empty(), status != 0) << input;
  }
}

TEST_F(Serve, AnswersARequestWhoseIdAndMethodCanBeReadAlthoughItDoesNotDecode) {
  auto child = start(db());
  initialize(*child);
  // A truncated emoji as JSON.stringify writes it: read as U+FFFD and served.
  child->send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"semantic_search",)"
              R"("arguments":{"query":"backport \ud83d fix","limit":1}}})");
  const std::string head = "Results for backport \xEF\xBF\xBD fix (hybrid):\n\n1. score=";
  EXPECT_EQ(text_of(child->read_line()).substr(0, head.size()), head);
  // An ignored argument nested 1000 deep.
  child->send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"semantic_search",)"
              R"("arguments":{"query":"q","extra":)" + std::string(1000, '[') + std::string(1000, ']') + "}}}");
  EXPECT_EQ(child->read_line(), R"({"error":{"code":-32600,"message":"Invalid request"},"id":2,"jsonrpc":"2.0"})");
  child->close_stdin();
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(Serve, AnswersRequestsInFlightTogether) {
  auto child = start(db());
  initialize(*child);
  std::set<int> sent;
  for (int id = 10; id < 30; ++id) {
    if (id % 3 == 0) {
      send_call(*child, id, "get_document", {{"source_path", "big.md"}});
    } else if (id % 3 == 1) {
      send_call(*child, id, "list_documents", {{"limit", 200}});
    } else {
      send_call(*child, id, "semantic_search", {{"query", "common words"}});
    }
    sent.insert(id);
  }
  std::set<int> answered;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto line = child->read_line();
    ASSERT_TRUE(line);
    const Json message = Json::parse(*line);
    EXPECT_FALSE(message["result"]["isError"].get<bool>());
    answered.insert(message["id"].get<int>());
  }
  EXPECT_EQ(answered, sent);
}

TEST_F(Serve, ADocumentFetchIsNotHeldUpByASearchWaitingOnTheEmbedder) {
  // One slow search only: a machine with two hardware threads has two
  // workers, and a second search would occupy the other one.
  auto child = start(db(), {{"QUARNEL_TEST_EMBEDDER_DELAY_MS", "1500"}});
  initialize(*child);
  send_call(*child, 1, "semantic_search", {{"query", "storage"}});
  send_call(*child, 3, "get_document", {{"source_path", "notes.md"}});
  send_call(*child, 4, "get_chunk_by_id", {{"chunk_id", "aaaa000000000001"}});
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    const auto line = child->read_line();
    ASSERT_TRUE(line);
    order.push_back(Json::parse(*line)["id"].get<int>());
  }
  EXPECT_EQ(std::set<int>(order.begin(), order.begin() + 2), (std::set<int>{3, 4}));
  EXPECT_EQ(order[2], 1);
}

TEST_F(Serve, WritesTheResponseOfASlowCallAfterInputEnds) {
  auto child = start(db(), {{"QUARNEL_TEST_EMBEDDER_DELAY_MS", "1000"}});
  initialize(*child);
  send_call(*child, 5, "semantic_search", {{"query", "storage"}});
  child->close_stdin();
  const auto line = child->read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(Json::parse(*line)["id"], 5);
  EXPECT_EQ(text_of(line).substr(0, 28), "Results for storage (hybrid)");
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(Serve, SeesAnIndexRunOfAnotherProcess) {
  test::TempDir dir;
  const auto path = dir / "r.db";
  const std::vector<store::Chunk> old_chunks = {test::make_chunk("a.md", 0, {}, "old text", "old")};
  test::write_test_index(path, old_chunks);
  auto child = start(path);
  initialize(*child);
  EXPECT_EQ(call(*child, "get_chunk_by_id", {{"chunk_id", "new"}}), "error: no chunk with id new");
  const std::vector<store::Chunk> new_chunks = {test::make_chunk("b.md", 0, {}, "new text", "new")};
  test::write_test_index(path, new_chunks);
  EXPECT_EQ(call(*child, "get_chunk_by_id", {{"chunk_id", "new"}}), "Citation: b.md#0\nChunk ID: new\n---\nnew text\n");
  EXPECT_TRUE(child->wait_for_stderr("quarnel: reloaded index from " + path.string() + "\n", 1s)) << child->err();
  EXPECT_EQ(call(*child, "list_documents", Json::object()),
            "Showing 2 document chunks:\n- a.md#0 [(root)] old text\n- b.md#0 [(root)] new text\n");
  child->close_stdin();
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->err(), banner(path, 1) + "quarnel: reloaded index from " + path.string() + "\n");
}

TEST_F(Serve, AFailedReloadLeavesNoTraceEvenInTheDebugLog) {
  test::TempDir dir;
  const auto path = dir / "r.db";
  const std::vector<store::Chunk> old_chunks = {test::make_chunk("a.md", 0, {}, "old text", "old")};
  test::write_test_index(path, old_chunks);
  auto child = start(path, {{"QUARNEL_LOG", "debug"}});
  initialize(*child);
  const auto other = dir / "other.db";
  const std::vector<store::Chunk> new_chunks = {test::make_chunk("b.md", 0, {}, "new text", "new")};
  test::write_test_index(other, new_chunks);
  {
    store::Connection rw = store::open_for_index(other);
    store::meta_set(rw, "model_id", "someone/else");
  }
  std::filesystem::rename(other, path);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call(*child, "get_chunk_by_id", {{"chunk_id", "old"}}), "Citation: a.md#0\nChunk ID: old\n---\nold text\n");
  }
  child->close_stdin();
  EXPECT_EQ(child->wait(), 0);
  EXPECT_NE(child->err().find("session initialized"), std::string::npos) << child->err();  // the log is on
  EXPECT_EQ(child->err().find("someone/else"), std::string::npos) << child->err();
  EXPECT_EQ(child->err().find("reload"), std::string::npos) << child->err();
}

TEST_F(Serve, RefusesAnEmptyDatabaseBeforeReadingInput) {
  test::TempDir dir;
  const auto path = dir / "empty.db";
  test::write_test_index(path, {});
  const auto result = test::run_quarnel({"serve", "--db", path.string()}, {env(), "", std::nullopt});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: database " + path.string() + " has no documents; run index first\n");
}

TEST_F(Serve, FailsWhenInputEndsBeforeTheHandshake) {
  const auto result = test::run_quarnel({"serve", "--db", db().string()}, {env(), "", std::nullopt});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            banner(db()) + "Error: MCP handshake failed\n\nCaused by:\n    input ended before the initialize request\n");
}

TEST_F(Serve, LogsLibraryMessagesOnlyWhenTheFilterAsks) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})"
      "\n";
  const auto quiet = test::run_quarnel({"serve", "--db", db().string()}, {env(), input, std::nullopt});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, banner(db()));
  const auto loud = test::run_quarnel({"serve", "--db", db().string()},
                                      {env({{"QUARNEL_LOG", "bogus=,debug"}}), input, std::nullopt});
  EXPECT_EQ(loud.status, 0);
  EXPECT_NE(loud.err.find("ignoring invalid log filter directive `bogus=`"), std::string::npos) << loud.err;
  EXPECT_NE(loud.err.find("warning quarnel::mcp: client asked for unsupported protocol version \"1999-01-01\""),
            std::string::npos)
      << loud.err;
  EXPECT_EQ(loud.err.find("\x1b["), std::string::npos);  // no colour
  const auto errors_only =
      test::run_quarnel({"serve", "--db", db().string()}, {env({{"QUARNEL_LOG", "nonsense"}}), input, std::nullopt});
  EXPECT_EQ(errors_only.err.find("unsupported protocol version"), std::string::npos) << errors_only.err;
}

}  // namespace
}  // namespace quarnel
