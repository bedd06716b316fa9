#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "main/cli.hpp"

// How the command line is described: one record per subcommand with its
// options, and the help and usage texts generated from those records.
namespace quarnel::cli {

enum class Kind {
  Path,   // any bytes, used unchanged
  Text,   // must be valid UTF-8
  Count,  // unsigned decimal; a leading "+" is accepted
  Flag,   // no value; true when present
  Words,  // positional: every remaining non-option word, zero or more
};

struct OptionSpec {
  std::string_view id;          // field name in the argument record
  std::string_view name;        // "--db"; empty for a positional argument
  std::string_view value_name;  // "DB"; empty for a flag
  Kind kind = Kind::Text;
  std::string_view default_text;  // parsed like a given value; empty: none
  bool required = false;
  std::string_view help;  // empty: no help text
};

class Values;

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::vector<OptionSpec> options;
  // Builds the argument record from checked values.
  Command (*build)(const Values&) = nullptr;
  // Runs the driver on what `build` returned.
  void (*run)(const Command&) = nullptr;
};

// The checked values of one parsed subcommand, defaults filled in. Every
// accessor takes an option id of that subcommand; the kinds have already
// been checked, so the accessors cannot fail.
class Values {
 public:
  explicit Values(std::map<std::string_view, std::vector<std::string>> values)
      : values_(std::move(values)) {}

  bool flag(std::string_view id) const;
  std::optional<std::string> optional_text(std::string_view id) const;
  std::optional<std::filesystem::path> optional_path(std::string_view id) const;
  std::optional<std::uint64_t> optional_count(std::string_view id) const;
  // The three below need the option to have a value (given, default or required).
  std::string text(std::string_view id) const;
  std::filesystem::path path(std::string_view id) const;
  std::uint64_t count(std::string_view id) const;
  std::vector<std::string> words(std::string_view id) const;

 private:
  const std::string* first(std::string_view id) const;

  std::map<std::string_view, std::vector<std::string>> values_;
};

// `text` as a count: decimal digits with an optional leading "+", at most
// 2^64 - 1. Anything else (a minus sign, spaces, an empty text) is nullopt.
std::optional<std::uint64_t> parse_count(std::string_view text);

// "--db <DB>" for a valued option, "--json" for a flag, "[QUERY]..." for
// positional words, "[COMMAND]" for a single positional.
std::string option_label(const OptionSpec& option);

// The help of the program: about text, usage, the subcommand listing
// (`commands`, then the `help` subcommand) and the help option.
std::string program_help(std::span<const CommandSpec> commands, const CommandSpec& help_command);

// The help of one subcommand: about text, usage, arguments and options with
// their help texts and defaults.
std::string command_help(const CommandSpec& command);

// "Usage: quarnel <COMMAND>" without a subcommand, else the subcommand's
// usage line ("Usage: quarnel index [OPTIONS] --input <INPUT>").
std::string usage_line(const CommandSpec* command);

}  // namespace quarnel::cli
