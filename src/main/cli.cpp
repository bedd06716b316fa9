#include "main/cli.hpp"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "embed/onnx_session.hpp"
#include "main/command_table.hpp"
#include "main/error_report.hpp"
#include "util/error.hpp"
#include "util/http.hpp"
#include "util/output.hpp"
#include "util/runtime.hpp"
#include "util/unicode.hpp"

namespace quarnel::cli {
namespace {

constexpr std::string_view kRemoteDbHelp =
    "Local path, or `gs://bucket/object` / `gs://projects/PROJECT/buckets/BUCKET/objects/OBJECT`";

template <class Args, void (*Driver)(const Args&)>
void drive(const Command& command) {
  Driver(std::get<Args>(command));
}

// The subcommands in listing order; entry i builds alternative i of Command.
const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> table = {
      {"index",
       "Index markdown into the SQLite database",
       {
           {"input", "--input", "INPUT", Kind::Path, "", true, "Markdown file or directory"},
           {"db", "--db", "DB", Kind::Path, "quarnel.db", false, "Local SQLite database path"},
           {"dry_run", "--dry-run", "", Kind::Flag, "", false, "Chunk and print without embedding"},
           {"batch", "--batch", "BATCH", Kind::Count, "16", false, "Embedding batch size"},
           {"full", "--full", "", Kind::Flag, "", false,
            "Re-embed every collected file even if content hashes match"},
           {"sync", "--sync", "", Kind::Flag, "", false,
            "Delete indexed paths missing from --input; empty input deletes all documents"},
           {"instructions", "--instructions", "INSTRUCTIONS", Kind::Text, "", false,
            "MCP server instructions stored in DB meta (when to call this corpus)"},
           {"instructions_file", "--instructions-file", "INSTRUCTIONS_FILE", Kind::Path, "", false,
            "Read MCP instructions from a UTF-8 text file"},
       },
       [](const Values& v) -> Command {
         return index::IndexArgs{v.path("input"),
                                 v.path("db"),
                                 v.flag("dry_run"),
                                 v.count("batch"),
                                 v.flag("full"),
                                 v.flag("sync"),
                                 v.optional_text("instructions"),
                                 v.optional_path("instructions_file")};
       },
       drive<index::IndexArgs, index::run_index>},
      {"serve",
       "Start the MCP server (stdio)",
       {{"db", "--db", "DB", Kind::Text, "quarnel.db", false, kRemoteDbHelp}},
       [](const Values& v) -> Command { return ServeArgs{v.text("db")}; },
       // The server alone runs on a runtime of worker threads, for its whole life.
       [](const Command& command) {
         util::Runtime runtime;
         run_serve(std::get<ServeArgs>(command), runtime);
       }},
      {"search",
       "Search the database (CLI)",
       {
           {"db", "--db", "DB", Kind::Text, "quarnel.db", false, kRemoteDbHelp},
           {"limit", "--limit", "LIMIT", Kind::Count, "5", false, ""},
           {"mode", "--mode", "MODE", Kind::Text, "hybrid", false,
            "Search mode: hybrid (default), dense, or lexical"},
           {"path_prefix", "--path-prefix", "PATH_PREFIX", Kind::Text, "", false,
            "Only search source_path values with this prefix"},
           {"heading", "--heading", "HEADING", Kind::Text, "", false,
            "Only search chunks whose heading contains this substring"},
           {"tag", "--tag", "TAG", Kind::Text, "", false, "Only search chunks with this metadata tag"},
           {"query", "", "QUERY", Kind::Words, "", false, "Query text"},
       },
       [](const Values& v) -> Command {
         return SearchArgs{v.text("db"),
                           v.count("limit"),
                           v.text("mode"),
                           v.optional_text("path_prefix"),
                           v.optional_text("heading"),
                           v.optional_text("tag"),
                           v.words("query")};
       },
       drive<SearchArgs, run_search>},
      {"get",
       "Fetch a chunk by citation (source_path + chunk index)",
       {
           {"db", "--db", "DB", Kind::Text, "quarnel.db", false, ""},
           {"path", "--path", "PATH", Kind::Text, "", true, "Indexed source path (e.g. teams/storage.md)"},
           {"chunk", "--chunk", "CHUNK", Kind::Count, "", false,
            "Chunk index; omit to print all chunks for the path"},
       },
       [](const Values& v) -> Command {
         return GetArgs{v.text("db"), v.text("path"), v.optional_count("chunk")};
       },
       drive<GetArgs, run_get>},
      {"embed",
       "Embed a search query (smoke test; applies BGE query instruction)",
       {{"text", "", "TEXT", Kind::Words, "", false, ""}},
       [](const Values& v) -> Command { return EmbedArgs{v.words("text")}; },
       drive<EmbedArgs, run_embed>},
      {"eval",
       "Evaluate hybrid retrieval against golden citations",
       {
           {"db", "--db", "DB", Kind::Text, "quarnel.db", false, ""},
           {"cases", "--cases", "CASES", Kind::Path, "eval/cases.json", false, ""},
           {"limit", "--limit", "LIMIT", Kind::Count, "5", false, ""},
       },
       [](const Values& v) -> Command { return EvalArgs{v.text("db"), v.path("cases"), v.count("limit")}; },
       drive<EvalArgs, run_eval>},
      {"status",
       "Show corpus and index metadata",
       {
           {"db", "--db", "DB", Kind::Text, "quarnel.db", false, ""},
           {"json", "--json", "", Kind::Flag, "", false, ""},
       },
       [](const Values& v) -> Command { return StatusArgs{v.text("db"), v.flag("json")}; },
       drive<StatusArgs, run_status>},
      {"validate",
       "Validate database integrity and model compatibility",
       {{"db", "--db", "DB", Kind::Text, "quarnel.db", false, ""}},
       [](const Values& v) -> Command { return ValidateArgs{v.text("db")}; },
       drive<ValidateArgs, run_validate>},
      {"model-status",
       "Show embedding model cache status",
       {},
       [](const Values&) -> Command { return ModelStatusArgs{}; },
       [](const Command&) { run_model_status(); }},
      {"model-download",
       "Download and initialize the embedding model cache",
       {},
       [](const Values&) -> Command { return ModelDownloadArgs{}; },
       [](const Command&) { run_model_download(); }},
  };
  return table;
}

// Not a command of its own: `quarnel help [COMMAND]` prints help and ends.
const CommandSpec& help_command() {
  static const CommandSpec spec = {
      "help",
      "Print this message or the help of the given subcommand",
      {{"command", "", "COMMAND", Kind::Text, "", false, "The subcommand whose help to print"}},
      nullptr,
      nullptr};
  return spec;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : commands()) {
    if (spec.name == name) return &spec;
  }
  if (name == help_command().name) return &help_command();
  return nullptr;
}

ParseExit usage_error(const CommandSpec* command, std::string_view message) {
  const std::string help_hint =
      command == nullptr ? std::string("--help") : fmt::format("quarnel {} --help", command->name);
  return {2, fmt::format("error: {}\n\n{}\n\nFor more information, try '{}'.\n",
                         util::to_valid_utf8(message), usage_line(command), help_hint)};
}

ParseExit unexpected(const CommandSpec* command, std::string_view arg) {
  return usage_error(command, fmt::format("unexpected argument '{}' found", arg));
}

ParseExit unrecognized(const CommandSpec* command, std::string_view name) {
  return usage_error(command, fmt::format("unrecognized subcommand '{}'", name));
}

const OptionSpec* find_option(const CommandSpec& command, std::string_view name) {
  for (const auto& option : command.options) {
    if (!option.name.empty() && option.name == name) return &option;
  }
  return nullptr;
}

// "-1", "-25": read as a value after an option that takes one, so that a
// count reports the minus sign; anywhere else it is an unknown option.
bool looks_negative(std::string_view arg) {
  return arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

bool is_help_flag(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// The command line as CLI11 gets it, and the words after the first lone "--"
// (CLI11 hands those back to the top level, which takes no words).
struct Scanned {
  const CommandSpec* command = nullptr;  // nullptr: no subcommand named
  std::vector<std::string> args;
  std::vector<std::string> after_mark;
};

// Checks what CLI11 lets through or words poorly: the subcommand name, an
// option given twice, a value missing or given to a flag. Each value of a
// valued option becomes the argument after its option ("--db=x" gives "--db"
// "x"; CLI11 would read "--db=" as "--db" and take the next argument). A
// value may not look like an option, so "--db --json" lacks a value: a word
// beginning with "-" is read as an option everywhere before "--".
std::variant<Scanned, ParseExit> scan(const std::vector<std::string>& args) {
  Scanned out;
  std::size_t end = args.size();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      end = i;
      out.after_mark.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
  }
  std::size_t i = 0;
  // The top level takes nothing but -h/--help before the subcommand.
  for (; i < end && out.command == nullptr; ++i) {
    const std::string& arg = args[i];
    out.args.push_back(arg);
    if (is_help_flag(arg)) continue;
    if (looks_like_option(arg)) return unexpected(nullptr, arg);
    out.command = find_command(arg);
    if (out.command == nullptr) return unrecognized(nullptr, arg);
  }
  const CommandSpec* command = out.command;
  std::set<const OptionSpec*> seen;
  for (; i < end; ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      if (looks_negative(arg)) return unexpected(command, arg);
      out.args.push_back(arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    const OptionSpec* option = find_option(*command, std::string_view(arg).substr(0, eq));
    if (option == nullptr) {
      out.args.push_back(arg);  // CLI11 reports it, or it is --help
      continue;
    }
    if (!seen.insert(option).second) {
      return usage_error(command, fmt::format("the argument '{}' cannot be used multiple times",
                                              option_label(*option)));
    }
    out.args.push_back(std::string(option->name));
    if (option->kind == Kind::Flag) {
      if (eq != std::string::npos) {
        return usage_error(command,
                           fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                       arg.substr(eq + 1), option->name));
      }
      continue;
    }
    if (eq != std::string::npos) {
      out.args.push_back(arg.substr(eq + 1));
      continue;
    }
    if (i + 1 == end || (looks_like_option(args[i + 1]) && !looks_negative(args[i + 1]))) {
      return usage_error(command, fmt::format("a value is required for '{}' but none was supplied",
                                              option_label(*option)));
    }
    out.args.push_back(args[++i]);
  }
  return out;
}

// The CLI11 definition of the whole command line, with the CLI11 option of
// each option of each subcommand.
struct Parser {
  CLI::App app{"", "quarnel"};
  std::map<const CommandSpec*, CLI::App*> apps;
  std::map<const OptionSpec*, CLI::Option*> options;
};

void define(Parser& parser, const CommandSpec& spec) {
  CLI::App* sub = parser.app.add_subcommand(std::string(spec.name), std::string(spec.about));
  parser.apps[&spec] = sub;
  for (const auto& option : spec.options) {
    CLI::Option* opt = nullptr;
    if (option.name.empty()) {
      opt = sub->add_option(std::string(option.value_name));
      if (option.kind == Kind::Words) {
        opt->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args(true);
      }
    } else if (option.kind == Kind::Flag) {
      opt = sub->add_flag(std::string(option.name))
                ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                ->disable_flag_override();
    } else {
      opt = sub->add_option(std::string(option.name))->multi_option_policy(CLI::MultiOptionPolicy::Throw);
      if (option.required) opt->required();
    }
    parser.options[&option] = opt;
  }
}

std::unique_ptr<Parser> define_all() {
  auto parser = std::make_unique<Parser>();
  parser->app.set_help_flag("-h,--help", "Print help");
  for (const auto& spec : commands()) define(*parser, spec);
  define(*parser, help_command());
  // After the subcommands: they would inherit the limit.
  parser->app.require_subcommand(1);
  return parser;
}

// The spec of the subcommand CLI11 selected, if any.
const CommandSpec* selected(const Parser& parser) {
  const auto chosen = parser.app.get_subcommands();
  if (chosen.empty()) return nullptr;
  for (const auto& [spec, app] : parser.apps) {
    if (app == chosen.front()) return spec;
  }
  return nullptr;
}

std::string help_of(const CommandSpec* command) {
  return command == nullptr ? program_help(commands(), help_command()) : command_help(*command);
}

// The values of the parsed `command`, with the words after "--", checked
// against their kinds and completed with defaults.
std::variant<Values, ParseExit> collect(const Parser& parser, const CommandSpec& command,
                                        const std::vector<std::string>& after_mark) {
  std::map<std::string_view, std::vector<std::string>> values;
  bool took_words = after_mark.empty();
  for (const auto& option : command.options) {
    std::vector<std::string> given = parser.options.at(&option)->results();
    if (option.name.empty() && option.kind == Kind::Words && !took_words) {
      given.insert(given.end(), after_mark.begin(), after_mark.end());
      took_words = true;
    }
    if (given.empty() && !option.default_text.empty()) given.emplace_back(option.default_text);
    for (const auto& value : given) {
      if ((option.kind == Kind::Text || option.kind == Kind::Words) && !util::is_valid_utf8(value)) {
        return usage_error(&command, fmt::format("invalid UTF-8 in the value of '{}'", option_label(option)));
      }
      if (option.kind == Kind::Count && !parse_count(value)) {
        return usage_error(&command,
                           fmt::format("invalid value '{}' for '{}': expected an unsigned decimal number",
                                       value, option_label(option)));
      }
    }
    values.emplace(option.id, std::move(given));
  }
  if (!took_words) return unexpected(&command, after_mark.front());
  return Values(std::move(values));
}

// `quarnel help [COMMAND]`.
ParseExit help_request(const Parser& parser, const std::vector<std::string>& after_mark) {
  const auto& option = help_command().options.front();
  std::vector<std::string> words = parser.options.at(&option)->results();
  words.insert(words.end(), after_mark.begin(), after_mark.end());
  if (words.empty()) return {0, help_of(nullptr)};
  const CommandSpec* target = find_command(words.front());
  if (target == nullptr) return unrecognized(&help_command(), words.front());
  if (words.size() > 1) return unexpected(&help_command(), words[1]);
  return {0, help_of(target)};
}

// Each of descriptors 0-2 that is closed is opened on /dev/null, so that
// our own files never land on them and writes to them do not fail oddly.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// The status of a run whose stdout reader went away (`quarnel ... | head`):
// the one a shell reports for a command that SIGPIPE ended, as most tools
// end there. It is not 0, so that `set -o pipefail` still sees the output
// cut short, and not 1, which promises an error report on stderr.
constexpr int kReaderGoneStatus = 128 + SIGPIPE;

int finish(const ParseExit& exit) {
  if (exit.status == 0) {
    util::write_out(stdout, exit.text);
    util::flush_out();
  } else {
    std::fwrite(exit.text.data(), 1, exit.text.size(), stderr);
  }
  return exit.status;
}

}  // namespace

std::variant<Command, ParseExit> parse(const std::vector<std::string>& args) {
  if (args.empty()) return ParseExit{2, help_of(nullptr)};

  auto scanned = scan(args);
  if (auto* exit = std::get_if<ParseExit>(&scanned)) return std::move(*exit);
  const std::vector<std::string>& after_mark = std::get<Scanned>(scanned).after_mark;
  const std::vector<std::string>& cli_args = std::get<Scanned>(scanned).args;

  auto parser = define_all();
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(cli_args.rbegin(), cli_args.rend());
  try {
    parser->app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, help_of(selected(*parser))};
  } catch (const CLI::ParseError& e) {
    return usage_error(selected(*parser), e.what());
  }

  const CommandSpec* chosen = selected(*parser);
  if (chosen == &help_command()) return help_request(*parser, after_mark);
  auto values = collect(*parser, *chosen, after_mark);
  if (auto* exit = std::get_if<ParseExit>(&values)) return std::move(*exit);
  Command parsed = chosen->build(std::get<Values>(values));
  // Dispatch goes by position; a table out of order must not run the wrong driver.
  if (&commands()[parsed.index()] != chosen) throw std::logic_error("command table out of order");
  return parsed;
}

void run_command(const Command& command) { commands()[command.index()].run(command); }

int main_entry(int argc, char** argv) {
  open_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  // Before any other thread exists: the process-wide TLS and HTTP state,
  // and the inference runtime's environment.
  util::init_http();
  embed::disable_runtime_telemetry();
  try {
    const auto parsed = parse(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto* exit = std::get_if<ParseExit>(&parsed)) return finish(*exit);
    try {
      run_command(std::get<Command>(parsed));
    } catch (...) {
      // What the driver printed comes before the report.
      std::fflush(stdout);
      throw;
    }
    util::flush_out();
    return 0;
  } catch (const Error& e) {
    if (util::stdout_reader_gone(e)) return kReaderGoneStatus;  // nobody reads on: end quietly
    report(stderr, e);
  } catch (const std::exception& e) {
    report(stderr, Error(e.what()));
  } catch (...) {
    report(stderr, Error("unknown failure"));
  }
  return 1;
}

}  // namespace quarnel::cli
