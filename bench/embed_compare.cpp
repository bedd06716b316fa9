// The quarnel side of bench/compare_python.py.
//
//   quarnel_embed_compare chunks DOCS_DIR
//     prints every chunk of the tree as a JSON line {"path", "text"}, files
//     sorted as the index run sorts them, each file's chunks in order.
//   quarnel_embed_compare embed MODEL_DIR CHUNKS_JSONL [BATCH]
//     loads the model once, then answers commands on stdin, one per line:
//     "run" embeds every chunk in batches of BATCH (default 16) chunks of
//     one file, as the index run does, and prints a JSON line with the
//     wall seconds, the seconds inside the runtime's Run call and the
//     padding fed; "vectors N" prints the first N vectors as a JSON line;
//     "budget N" sets the padded tokens per inference run.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "embed/embedder_state.hpp"
#include "index/collect.hpp"
#include "index/plan.hpp"
#include "util/error.hpp"

namespace {

using quarnel::embed::Embedder;
using Json = nlohmann::json;

int print_chunks(const std::filesystem::path& docs) {
  for (const quarnel::index::FileChunks& file :
       quarnel::index::group_files(quarnel::index::collect_chunks(docs, false))) {
    for (const quarnel::index::Chunk& chunk : file.chunks) {
      std::cout << Json{{"path", chunk.source_path}, {"text", chunk.text}}.dump() << '\n';
    }
  }
  return 0;
}

// The chunk texts of each file, in file order.
std::vector<std::vector<std::string>> read_chunks(const std::filesystem::path& jsonl) {
  std::ifstream in(jsonl);
  std::vector<std::vector<std::string>> files;
  std::string last_path;
  for (std::string line; std::getline(in, line);) {
    const Json j = Json::parse(line);
    const std::string path = j.at("path").get<std::string>();
    if (files.empty() || path != last_path) files.emplace_back();
    files.back().push_back(j.at("text").get<std::string>());
    last_path = path;
  }
  return files;
}

Json run_all(Embedder& e, const std::vector<std::vector<std::string>>& files, std::size_t batch) {
  const auto run_before = e.session.run_time();
  const quarnel::embed::EmbedStats stats_before = e.stats;
  std::size_t passages = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& texts : files) {
    for (std::size_t at = 0; at < texts.size(); at += batch) {
      const std::span<const std::string> group(texts.data() + at, std::min(batch, texts.size() - at));
      passages += quarnel::embed::embed_passages(e, group).size();
    }
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  const std::chrono::duration<double> run = e.session.run_time() - run_before;
  return Json{{"seconds", wall.count()},
              {"run_seconds", run.count()},
              {"passages", passages},
              {"runs", e.stats.runs - stats_before.runs},
              {"tokens", e.stats.tokens - stats_before.tokens},
              {"padded_tokens", e.stats.padded_tokens - stats_before.padded_tokens}};
}

int serve_embed(const std::filesystem::path& model_dir, const std::filesystem::path& jsonl, std::size_t batch) {
  quarnel::embed::EmbedderPtr e = quarnel::embed::open_embedder(model_dir, quarnel::embed::bge_small_en_v15());
  const auto files = read_chunks(jsonl);
  std::cout << Json{{"ready", true}}.dump() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "run") {
      std::cout << run_all(*e, files, batch).dump() << std::endl;
    } else if (line.rfind("budget ", 0) == 0) {
      e->run_token_budget = std::stoul(line.substr(7));
      std::cout << Json{{"budget", e->run_token_budget}}.dump() << std::endl;
    } else if (line.rfind("vectors ", 0) == 0) {
      const std::size_t n = std::stoul(line.substr(8));
      std::vector<std::string> texts;
      for (const auto& file : files) {
        for (const auto& text : file) {
          if (texts.size() < n) texts.push_back(text);
        }
      }
      std::vector<std::vector<float>> vectors;
      for (std::size_t at = 0; at < texts.size(); at += batch) {
        const std::span<const std::string> group(texts.data() + at, std::min(batch, texts.size() - at));
        for (auto& v : quarnel::embed::embed_passages(*e, group)) vectors.push_back(std::move(v));
      }
      std::cout << Json(vectors).dump() << std::endl;
    } else {
      std::cerr << "unknown command: " << line << '\n';
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "chunks") return print_chunks(args[1]);
    if ((args.size() == 3 || args.size() == 4) && args[0] == "embed") {
      return serve_embed(args[1], args[2], args.size() == 4 ? std::stoul(args[3]) : 16);
    }
    std::cerr << "usage: quarnel_embed_compare chunks DOCS_DIR | embed MODEL_DIR CHUNKS_JSONL [BATCH]\n";
    return 2;
  } catch (const quarnel::Error& e) {
    std::cerr << "Error: " << quarnel::describe(e) << '\n';
    return 1;
  }
}
