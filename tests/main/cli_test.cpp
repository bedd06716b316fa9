#include "main/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/command_table.hpp"

namespace quarnel::cli {
namespace {

using Args = std::vector<std::string>;

// The parsed command of `args`; fails the test on a ParseExit.
template <class T>
T parsed(const Args& args) {
  auto result = parse(args);
  if (const auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << "parse exit " << exit->status << ":\n" << exit->text;
    return T{};
  }
  const auto* command = std::get_if<T>(&std::get<Command>(result));
  if (command == nullptr) {
    ADD_FAILURE() << "parsed into alternative " << std::get<Command>(result).index();
    return T{};
  }
  return *command;
}

ParseExit exit_of(const Args& args) {
  auto result = parse(args);
  if (const auto* exit = std::get_if<ParseExit>(&result)) return *exit;
  ADD_FAILURE() << "parsed a command";
  return {};
}

TEST(Parse, IndexTakesDefaultsWhenOnlyInputIsGiven) {
  const auto a = parsed<index::IndexArgs>({"index", "--input", "docs"});
  EXPECT_EQ(a.input, "docs");
  EXPECT_EQ(a.db, "quarnel.db");
  EXPECT_FALSE(a.dry_run);
  EXPECT_EQ(a.batch, 16u);
  EXPECT_FALSE(a.full);
  EXPECT_FALSE(a.sync);
  EXPECT_EQ(a.instructions, std::nullopt);
  EXPECT_EQ(a.instructions_file, std::nullopt);
}

TEST(Parse, IndexReadsEveryOptionInBothValueForms) {
  const auto a = parsed<index::IndexArgs>({"index", "--sync", "--input=docs", "--db", "x.db", "--dry-run",
                                           "--batch=+32", "--full", "--instructions", "Use for storage",
                                           "--instructions-file=notes.txt"});
  EXPECT_EQ(a.input, "docs");
  EXPECT_EQ(a.db, "x.db");
  EXPECT_TRUE(a.dry_run);
  EXPECT_EQ(a.batch, 32u);
  EXPECT_TRUE(a.full);
  EXPECT_TRUE(a.sync);
  EXPECT_EQ(a.instructions, "Use for storage");
  EXPECT_EQ(a.instructions_file, std::filesystem::path("notes.txt"));
}

TEST(Parse, PathValuesKeepBytesThatAreNotUtf8) {
  const auto a = parsed<index::IndexArgs>({"index", "--input", "d\xff", "--instructions-file", "\xfe"});
  EXPECT_EQ(a.input.native(), "d\xff");
  EXPECT_EQ(a.instructions_file->native(), "\xfe");
}

TEST(Parse, SearchCollectsWordsAroundOptions) {
  const auto a = parsed<SearchArgs>(
      {"search", "alpha", "--limit", "3", "beta", "--mode=dense", "--tag", "ops", "gamma", "--path-prefix",
       "teams/", "--heading", "Backups", "-"});
  EXPECT_EQ(a.query, (Args{"alpha", "beta", "gamma", "-"}));
  EXPECT_EQ(a.limit, 3u);
  EXPECT_EQ(a.mode, "dense");
  EXPECT_EQ(a.tag, "ops");
  EXPECT_EQ(a.path_prefix, "teams/");
  EXPECT_EQ(a.heading, "Backups");
  EXPECT_EQ(a.db, "quarnel.db");
}

TEST(Parse, SearchDefaults) {
  const auto a = parsed<SearchArgs>({"search"});
  EXPECT_TRUE(a.query.empty());
  EXPECT_EQ(a.limit, 5u);
  EXPECT_EQ(a.mode, "hybrid");
  EXPECT_EQ(a.db, "quarnel.db");
  EXPECT_EQ(a.path_prefix, std::nullopt);
  EXPECT_EQ(a.heading, std::nullopt);
  EXPECT_EQ(a.tag, std::nullopt);
}

TEST(Parse, WordsAfterALoneDoubleDashAreNotOptions) {
  const auto a = parsed<SearchArgs>({"search", "one", "--limit", "2", "--", "--limit", "-1", "--", "x"});
  EXPECT_EQ(a.query, (Args{"one", "--limit", "-1", "--", "x"}));
  EXPECT_EQ(a.limit, 2u);
  EXPECT_EQ(parsed<EmbedArgs>({"embed", "--", "-h"}).text, (Args{"-h"}));
}

TEST(Parse, SubcommandNamesAreWordsAfterTheSubcommand) {
  EXPECT_EQ(parsed<EmbedArgs>({"embed", "hello", "serve", "help", "world"}).text,
            (Args{"hello", "serve", "help", "world"}));
  EXPECT_TRUE(parsed<EmbedArgs>({"embed"}).text.empty());
}

TEST(Parse, EmptyValueAfterEqualsIsAValue) {
  const auto a = parsed<SearchArgs>({"search", "--db=", "word"});
  EXPECT_EQ(a.db, "");
  EXPECT_EQ(a.query, (Args{"word"}));
}

TEST(Parse, OtherSubcommands) {
  const auto get = parsed<GetArgs>({"get", "--path", "teams/storage.md", "--chunk", "0"});
  EXPECT_EQ(get.path, "teams/storage.md");
  EXPECT_EQ(get.chunk, 0u);
  EXPECT_EQ(get.db, "quarnel.db");
  EXPECT_EQ(parsed<GetArgs>({"get", "--path=a.md"}).chunk, std::nullopt);

  const auto eval = parsed<EvalArgs>({"eval"});
  EXPECT_EQ(eval.db, "quarnel.db");
  EXPECT_EQ(eval.cases, "eval/cases.json");
  EXPECT_EQ(eval.limit, 5u);
  EXPECT_EQ(parsed<EvalArgs>({"eval", "--cases", "c.json", "--limit", "10"}).limit, 10u);

  EXPECT_EQ(parsed<ServeArgs>({"serve"}).db, "quarnel.db");
  EXPECT_EQ(parsed<ServeArgs>({"serve", "--db", "gs://bucket/object"}).db, "gs://bucket/object");
  EXPECT_TRUE(parsed<StatusArgs>({"status", "--json"}).json);
  EXPECT_FALSE(parsed<StatusArgs>({"status"}).json);
  EXPECT_EQ(parsed<ValidateArgs>({"validate", "--db", "v.db"}).db, "v.db");
  EXPECT_TRUE(std::holds_alternative<ModelStatusArgs>(std::get<Command>(parse({"model-status"}))));
  EXPECT_TRUE(std::holds_alternative<ModelDownloadArgs>(std::get<Command>(parse({"model-download"}))));
}

TEST(Parse, HelpComesBackAsTextWithItsStatus) {
  const ParseExit none = exit_of({});
  EXPECT_EQ(none.status, 2);
  const ParseExit flag = exit_of({"--help"});
  EXPECT_EQ(flag.status, 0);
  EXPECT_EQ(flag.text, none.text);
  EXPECT_EQ(exit_of({"help"}).text, none.text);
  EXPECT_EQ(exit_of({"-h"}).text, none.text);

  const ParseExit search = exit_of({"help", "search"});
  EXPECT_EQ(search.status, 0);
  EXPECT_EQ(exit_of({"search", "--help"}).text, search.text);
  EXPECT_EQ(exit_of({"search", "-h", "--limit", "x"}).text, search.text);
  EXPECT_EQ(exit_of({"-h", "search"}).text, search.text);
  EXPECT_NE(search.text, none.text);
  // --help wins over a missing required option.
  EXPECT_EQ(exit_of({"index", "--help"}).status, 0);
}

TEST(Parse, UsageErrorsNameTheProblem) {
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"status", "--db", "a", "--db=b"}, "error: the argument '--db <DB>' cannot be used multiple times\n"},
      {{"index", "--input", "d", "--sync", "--sync"},
       "error: the argument '--sync' cannot be used multiple times\n"},
      {{"status", "--db", "--json"}, "error: a value is required for '--db <DB>' but none was supplied\n"},
      {{"status", "--db"}, "error: a value is required for '--db <DB>' but none was supplied\n"},
      {{"status", "--json=false"},
       "error: unexpected value 'false' for '--json' found; no more were expected\n"},
      {{"search", "--limit", "-1"},
       "error: invalid value '-1' for '--limit <LIMIT>': expected an unsigned decimal number\n"},
      {{"index", "--input", "d", "--batch", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--batch <BATCH>': "
       "expected an unsigned decimal number\n"},
      {{"search", "-1"}, "error: unexpected argument '-1' found\n"},
      {{"search", "\xff"}, "error: invalid UTF-8 in the value of '[QUERY]...'\n"},
      {{"get", "--path", "a\xff"}, "error: invalid UTF-8 in the value of '--path <PATH>'\n"},
      {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'\n"},
      {{"--db", "x.db", "status"}, "error: unexpected argument '--db' found\n"},
      {{"help", "frobnicate"}, "error: unrecognized subcommand 'frobnicate'\n"},
      {{"status", "--", "x"}, "error: unexpected argument 'x' found\n"},
  };
  for (const auto& c : cases) {
    const ParseExit exit = exit_of(c.args);
    EXPECT_EQ(exit.status, 2) << c.message;
    EXPECT_EQ(exit.text.substr(0, exit.text.find('\n') + 1), c.message);
  }
}

TEST(Parse, UsageErrorShowsUsageAndHint) {
  EXPECT_EQ(exit_of({"index"}).text,
            "error: --input is required\n\n"
            "Usage: quarnel index [OPTIONS] --input <INPUT>\n\n"
            "For more information, try 'quarnel index --help'.\n");
  EXPECT_EQ(exit_of({"bogus"}).text,
            "error: unrecognized subcommand 'bogus'\n\n"
            "Usage: quarnel <COMMAND>\n\n"
            "For more information, try '--help'.\n");
}

TEST(ParseCount, AcceptsUnsignedDecimalOnly) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+3", 3},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++3", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"３", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_count(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace quarnel::cli
