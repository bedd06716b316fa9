#pragma once

#include <string>
#include <variant>
#include <vector>

#include "index/run_index.hpp"
#include "main/commands.hpp"

namespace quarnel::cli {

// The two subcommands without options.
struct ModelStatusArgs {};
struct ModelDownloadArgs {};

// The parsed command line: exactly one subcommand with its option values.
// The alternatives stand in the order of the subcommand listing.
using Command = std::variant<index::IndexArgs, ServeArgs, SearchArgs, GetArgs, EmbedArgs, EvalArgs,
                             StatusArgs, ValidateArgs, ModelStatusArgs, ModelDownloadArgs>;

// A command line that ends the run without a driver: help asked for
// (`status` 0, `text` goes to stdout), or a usage error or a run without
// arguments (`status` 2, `text` goes to stderr). `text` ends with a line feed.
struct ParseExit {
  int status = 0;
  std::string text;
};

// Parses the arguments after the program's own path. Never throws for bad
// input: every problem of the command line comes back as a ParseExit.
std::variant<Command, ParseExit> parse(const std::vector<std::string>& args);

// Runs the driver of `command`. Throws whatever the driver throws.
void run_command(const Command& command);

// The whole program: process set-up, parsing, dispatch and the error
// report. Returns the exit status: 0 on success or help, 1 for a failed
// command (the report is on stderr), 2 for a usage error.
int main_entry(int argc, char** argv);

}  // namespace quarnel::cli
