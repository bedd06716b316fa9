#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarnel::test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables set (or, with nullopt, removed) on top of the test's own
  // environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;  // written to the child's stdin, which is then closed
  std::optional<std::filesystem::path> cwd;
};

// Runs `program` with `args` and waits for it, collecting stdout and stderr.
RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Runs the built quarnel binary.
RunResult run_quarnel(const std::vector<std::string>& args, const RunOptions& options = {});

// The repository's tests/fixtures directory.
std::filesystem::path fixtures_dir();

}  // namespace quarnel::test
