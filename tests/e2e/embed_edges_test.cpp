// The embedder at its edges, through the built binary: queries as long as a
// command line can be, and models that fail to load or to run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "embed/catalogue.hpp"
#include "support/child.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_index.hpp"
#include "support/test_model.hpp"

namespace quarnel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// `count` words of the test model's vocabulary, cycling through a sentence.
std::vector<std::string> words(std::size_t count, std::string_view suffix = "") {
  static const char* const kSentence[] = {"the", "dog", "is", "running", "in", "the", "park"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::string(kSentence[i % 7]) + std::string(suffix));
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Lines of `text` that start with `prefix`.
std::string line_starting(const std::string& text, std::string_view prefix) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, prefix.size(), prefix) == 0) return text.substr(at, end - at);
    at = end + 1;
  }
  return "";
}

class EmbedEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = with_test_model(dir_.path());
    write_test_index(dir_ / "kb.db", std::vector<store::Chunk>{
                                         make_chunk("pets.md", 0, {"Pets"}, "The dog is running in the park.", ""),
                                         make_chunk("food.md", 0, {"Food"}, "Eat the pizza for dinner.", ""),
                                     });
  }

  fs::path model_file(std::string_view name) const {
    return embed::model_files_dir(dir_ / "model-cache", embed::bge_small_en_v15()) / name;
  }

  TempDir dir_;
  RunOptions options_;
};

// The arguments of each case, as the command line would carry them: one long
// argument (the kernel takes up to 128 KiB in one) or many that together go
// far past that, up to most of what execve allows.
std::vector<std::vector<std::string>> long_queries() {
  const long arg_max = sysconf(_SC_ARG_MAX);
  // Words of 100 bytes, each with its pointer; a quarter is left for the
  // environment.
  const std::size_t many = static_cast<std::size_t>(arg_max > 0 ? arg_max : 131072) * 3 / 4 / 110;
  auto one = [](std::size_t bytes) {
    std::string q = joined(words(bytes / 4 + 1));
    q.resize(bytes);
    return std::vector<std::string>{q};
  };
  return {one(32'800), one(131'000), words(10'000, std::string(93, 's')), words(many, std::string(93, 's'))};
}

TEST_F(EmbedEdges, EmbedsAQueryOfAnyArgumentLengthCutAtTheModelsLimit) {
  // A query past 512 tokens embeds as its first tokens do: these runs print
  // the vector of a query cut well past that point.
  for (const auto& query : long_queries()) {
    std::vector<std::string> args = {"embed"};
    args.insert(args.end(), query.begin(), query.end());
    const RunResult r = run_quarnel(args, options_);
    const std::string text = joined(query);
    ASSERT_EQ(r.status, 0) << text.size() << " bytes: " << r.err.substr(0, 500);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("dim=384 query=" + text + "\nfirst8=[")) << text.size();
    const RunResult shorter = run_quarnel({"embed", text.substr(0, 6'000)}, options_);
    ASSERT_EQ(shorter.status, 0) << shorter.err;
    EXPECT_EQ(line_starting(r.out, "first8="), line_starting(shorter.out, "first8=")) << text.size();
  }
  // With its usage reporting off, the runtime keeps no device id or report
  // cache in the user's cache directory.
  EXPECT_FALSE(fs::exists(dir_ / "xdg" / "Microsoft"));
}

TEST_F(EmbedEdges, SearchesWithAQueryOfAnyArgumentLength) {
  for (const auto& query : long_queries()) {
    std::vector<std::string> args = {"search", "--db", "kb.db", "--limit", "1"};
    args.insert(args.end(), query.begin(), query.end());
    const RunResult r = run_quarnel(args, options_);
    const std::string text = joined(query);
    ASSERT_EQ(r.status, 0) << text.size() << " bytes: " << r.err.substr(0, 500);
    EXPECT_EQ(r.err, "");
    // Long words of the same letter gate their hits out; the header comes anyway.
    EXPECT_TRUE(r.out.starts_with("query=" + text + " mode=Hybrid (2 indexed chunks)\n")) << text.size();
  }
}

// Every stderr line is one of the program's error report.
void expect_only_the_report(const std::string& err) {
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = err.find('\n', at);
    ASSERT_NE(end, std::string::npos) << err;
    const std::string line = err.substr(at, end - at);
    EXPECT_TRUE(line.starts_with("Error: ") || line.empty() || line == "Caused by:" || line.starts_with("    "))
        << line;
    at = end + 1;
  }
}

// A tokenizer.json whose "dog" has an id past the model's table, and a
// config.json that does not give the table's size: loading cannot see it,
// the runtime fails on the first text with the word.
void break_the_run(const fs::path& tokenizer, const fs::path& config) {
  json t = json::parse(read_file(tokenizer));
  t["model"]["vocab"]["dog"] = 5000;
  write_file(tokenizer, t.dump());
  json c = json::parse(read_file(config));
  c.erase("vocab_size");
  write_file(config, c.dump());
}

TEST_F(EmbedEdges, ReportsABrokenModelOnlyThroughTheErrorReport) {
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* starts;
  };
  const Case cases[] = {
      {"runtime failure",
       [&] { break_the_run(model_file("tokenizer.json"), model_file("config.json")); },
       "Error: embed\n\nCaused by:\n    Non-zero status code returned while running Gather node."},
      {"not a model", [&] { write_file(model_file("onnx/model.onnx"), "garbage"); },
       "Error: init embedder\n\nCaused by:\n    0: load embedding model (BAAI/bge-small-en-v1.5)\n    1: load model "},
      {"negative vocabulary id",
       [&] {
         json t = json::parse(read_file(test_model_dir() / "tokenizer.json"));
         t["model"]["vocab"]["dog"] = -3;
         write_file(model_file("tokenizer.json"), t.dump());
       },
       "Error: init embedder\n\nCaused by:\n    0: load embedding model (BAAI/bge-small-en-v1.5)\n    1: parse "},
  };
  for (const Case& c : cases) {
    install_test_model(dir_ / "model-cache");
    c.damage();
    const RunResult r = run_quarnel({"embed", "dog"}, options_);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(r.err.starts_with(c.starts)) << c.what << ": " << r.err;
    expect_only_the_report(r.err);
  }
}

TEST_F(EmbedEdges, ServeLogsTheRuntimesErrorsAsItsOwn) {
  break_the_run(model_file("tokenizer.json"), model_file("config.json"));
  std::map<std::string, std::optional<std::string>> env(options_.env.begin(), options_.env.end());
  env["QUARNEL_LOG"] = std::nullopt;
  Child child(QUARNEL_BINARY, {"serve", "--db", (dir_ / "kb.db").string()}, env);
  child.send(json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                  {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                              {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}}}}
                 .dump());
  ASSERT_TRUE(child.read_line()) << child.err();
  child.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  child.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
             R"("params":{"name":"semantic_search","arguments":{"query":"dog"}}})");
  const auto line = child.read_line();
  ASSERT_TRUE(line) << child.err();
  const std::string text = json::parse(*line)["result"]["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("error: embed: Non-zero status code returned while running Gather node.")) << text;
  // The runtime's own line comes through the log, at its level, uncoloured.
  EXPECT_TRUE(child.wait_for_stderr(" error onnxruntime: Non-zero status code")) << child.err();
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.err().find('\x1b'), std::string::npos) << child.err();
}

}  // namespace
}  // namespace quarnel::test
