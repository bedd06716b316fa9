#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Starting a child process with pipes on its standard descriptors, shared by
// the subprocess runner and the line-by-line Child.
namespace quarnel::test {

// Variables set (or, with nullopt, removed) on top of the test's own
// environment.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A started child. The caller owns the three descriptors (close-on-exec) and
// must reap `pid`.
struct Spawned {
  int pid = -1;
  int in = -1;   // writes to the child's stdin
  int out = -1;  // reads the child's stdout
  int err = -1;  // reads the child's stderr
};

// Starts `program` with `args` and `env`, in `cwd` when given. The child
// exits with status 126 when it cannot change to `cwd`, 127 when `program`
// cannot be run. Ignores SIGPIPE in the test process, so that a child which
// stops reading cannot kill the test. Throws std::runtime_error when a pipe
// or the fork fails.
Spawned spawn(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvChanges& env,
              const std::optional<std::filesystem::path>& cwd = std::nullopt);

// The exit status in a waitpid `status`, or 128 + the signal number when the
// child was killed.
int exit_status(int status);

}  // namespace quarnel::test
