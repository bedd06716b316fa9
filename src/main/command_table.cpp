#include "main/command_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace quarnel::cli {
namespace {

constexpr std::string_view kProgram = "quarnel";

bool is_positional(const OptionSpec& option) { return option.name.empty(); }

// Two-column rows: the left texts padded to one width, then the right text.
std::string columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, right] : rows) {
    if (right.empty()) {
      out += fmt::format("{}\n", left);
    } else {
      out += fmt::format("{:<{}}  {}\n", left, width, right);
    }
  }
  return out;
}

std::string description(const OptionSpec& option) {
  std::string out(option.help);
  if (!option.default_text.empty()) {
    if (!out.empty()) out += ' ';
    out += fmt::format("[default: {}]", option.default_text);
  }
  return out;
}

}  // namespace

const std::string* Values::first(std::string_view id) const {
  const auto it = values_.find(id);
  if (it == values_.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

bool Values::flag(std::string_view id) const { return first(id) != nullptr; }

std::optional<std::string> Values::optional_text(std::string_view id) const {
  const std::string* value = first(id);
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::optional<std::filesystem::path> Values::optional_path(std::string_view id) const {
  const std::string* value = first(id);
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::uint64_t> Values::optional_count(std::string_view id) const {
  const std::string* value = first(id);
  if (value == nullptr) return std::nullopt;
  return parse_count(*value);
}

std::string Values::text(std::string_view id) const { return optional_text(id).value(); }

std::filesystem::path Values::path(std::string_view id) const { return optional_path(id).value(); }

std::uint64_t Values::count(std::string_view id) const { return optional_count(id).value(); }

std::vector<std::string> Values::words(std::string_view id) const {
  const auto it = values_.find(id);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string option_label(const OptionSpec& option) {
  if (is_positional(option)) {
    return fmt::format("[{}]{}", option.value_name, option.kind == Kind::Words ? "..." : "");
  }
  if (option.kind == Kind::Flag) return std::string(option.name);
  return fmt::format("{} <{}>", option.name, option.value_name);
}

std::string usage_line(const CommandSpec* command) {
  if (command == nullptr) return fmt::format("Usage: {} <COMMAND>", kProgram);
  std::string out = fmt::format("Usage: {} {}", kProgram, command->name);
  const bool has_options = std::any_of(command->options.begin(), command->options.end(),
                                       [](const OptionSpec& o) { return !is_positional(o); });
  if (has_options) out += " [OPTIONS]";
  for (const auto& option : command->options) {
    if (!is_positional(option) && option.required) out += ' ' + option_label(option);
  }
  for (const auto& option : command->options) {
    if (is_positional(option)) out += ' ' + option_label(option);
  }
  return out;
}

std::string program_help(std::span<const CommandSpec> commands, const CommandSpec& help_command) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& command : commands) rows.emplace_back(fmt::format("  {}", command.name), command.about);
  rows.emplace_back(fmt::format("  {}", help_command.name), help_command.about);
  return fmt::format(
      "Semantic search MCP server for markdown knowledge bases\n\n{}\n\nCommands:\n{}\nOptions:\n"
      "  -h, --help  Print help\n",
      usage_line(nullptr), columns(rows));
}

std::string command_help(const CommandSpec& command) {
  std::vector<std::pair<std::string, std::string>> arguments;
  std::vector<std::pair<std::string, std::string>> options;
  for (const auto& option : command.options) {
    if (is_positional(option)) {
      arguments.emplace_back("  " + option_label(option), description(option));
    } else {
      options.emplace_back("      " + option_label(option), description(option));
    }
  }
  options.emplace_back("  -h, --help", "Print help");
  std::string out = fmt::format("{}\n\n{}\n", command.about, usage_line(&command));
  if (!arguments.empty()) out += "\nArguments:\n" + columns(arguments);
  out += "\nOptions:\n" + columns(options);
  return out;
}

}  // namespace quarnel::cli
