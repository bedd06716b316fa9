#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The parsed options of each subcommand and the drivers that run them. A
// driver returns normally on success and throws quarnel::Error on failure;
// main turns that into the exit status. The `index` options and driver live
// in index/run_index.hpp.
namespace quarnel::util {
class Runtime;
}

namespace quarnel::cli {

struct ServeArgs {
  std::string db;
};

struct SearchArgs {
  std::string db;
  std::uint64_t limit = 5;
  std::string mode;
  std::optional<std::string> path_prefix;
  std::optional<std::string> heading;
  std::optional<std::string> tag;
  std::vector<std::string> query;
};

struct GetArgs {
  std::string db;
  std::string path;
  std::optional<std::uint64_t> chunk;
};

struct EmbedArgs {
  std::vector<std::string> text;
};

struct EvalArgs {
  std::string db;
  std::filesystem::path cases;
  std::uint64_t limit = 5;
};

struct StatusArgs {
  std::string db;
  bool json = false;
};

struct ValidateArgs {
  std::string db;
};

// Runs the MCP server until its client closes stdin, on `runtime`, which
// must outlive the call.
void run_serve(const ServeArgs& args, util::Runtime& runtime);
void run_search(const SearchArgs& args);
void run_get(const GetArgs& args);
void run_embed(const EmbedArgs& args);
void run_eval(const EvalArgs& args);
void run_status(const StatusArgs& args);
void run_validate(const ValidateArgs& args);
void run_model_status();
void run_model_download();

}  // namespace quarnel::cli
