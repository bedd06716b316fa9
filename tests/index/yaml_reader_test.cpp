#include "index/yaml_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "support/alias_bomb.hpp"

namespace quarnel::index {
namespace {

using nlohmann::json;
using test::alias_bomb;

struct Case {
  std::string yaml;
  std::string json;  // the expected object, or "none"
};

// Reads `yaml` and writes the result as compact JSON ("none" without one).
// The strict dump throws on invalid UTF-8, which a read must never let out.
std::string read(const std::string& yaml) {
  const std::optional<json> out = read_yaml_mapping(yaml);
  return out ? out->dump() : "none";
}

void expect_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml.substr(0, 60));
    EXPECT_EQ(read(c.yaml), c.json);
  }
}

TEST(ReadYamlMapping, TypesPlainScalarsByTheCoreSchemaAndKeepsOtherText) {
  expect_all({
      {"a: 12\nb: -7\nc: +5\nd: 007\ne: 0x1F\nf: 0o17", R"({"a":12,"b":-7,"c":5,"d":7,"e":31,"f":15})"},
      {"a: 18446744073709551615\nb: 99999999999999999999\nc: -9223372036854775808",
       R"({"a":18446744073709551615,"b":1e+20,"c":-9223372036854775808})"},
      {"a: 1.5\nb: .5\nc: 5.\nd: 1e3\ne: -1.0E-3", R"({"a":1.5,"b":0.5,"c":5.0,"d":1000.0,"e":-0.001})"},
      {"a: true\nb: False\nc: TRUE\nd: yes\ne: off\nf: tRue",
       R"({"a":true,"b":false,"c":true,"d":"yes","e":"off","f":"tRue"})"},
      {"a: ~\nb: null\nc: NULL\nd:\ne: nULL", R"({"a":null,"b":null,"c":null,"d":null,"e":"nULL"})"},
      {"a: 2021-01-01\nb: 10:30\nc: 1.2.3\nd: 0b101\ne: 1_000\nf: 0x",
       R"({"a":"2021-01-01","b":"10:30","c":"1.2.3","d":"0b101","e":"1_000","f":"0x"})"},
      {"a: \"1\"\nb: 'true'\nc: ''\nd: |\n  12\ne: >-\n  fol\n  ded",
       R"({"a":"1","b":"true","c":"","d":"12\n","e":"fol ded"})"},
      {"a: !!str 12\nb: !!int \"12\"\nc: !!float '1.5'\nd: !custom 12\ne: ! 12\nf: !!str",
       R"({"a":"12","b":12,"c":1.5,"d":"12","e":"12","f":""})"},
      {"1: one\ntrue: t\n\"null\": n\n'': e", R"({"":"e","1":"one","null":"n","true":"t"})"},
      {"a: x #c\nb: http://x/y\nc: [1, two, {d: 3.0}]\n\"e f\": 'it''s'",
       R"({"a":"x","b":"http://x/y","c":[1,"two",{"d":3.0}],"e f":"it's"})"},
      {"title: npm-access\nsection: 1\ndescription: Set access level on published packages",
       R"({"description":"Set access level on published packages","section":1,"title":"npm-access"})"},
      {"a: 1\r\nb:\r\n  - x\r\n  - y\r\n", R"({"a":1,"b":["x","y"]})"},
      {"---\na: 1\n...\n", R"({"a":1})"},
      {"%YAML 1.2\n---\na: 1", R"({"a":1})"},
  });
}

TEST(ReadYamlMapping, DecodesEveryEscapeToItsUtf8Character) {
  expect_all({
      {R"(a: "x\_y")", "{\"a\":\"x\u00A0y\"}"},
      {R"(a: "x\Ny")", "{\"a\":\"x\u0085y\"}"},
      {R"(a: "\L\P")", "{\"a\":\"\u2028\u2029\"}"},
      {R"(a: "\x41\xe9\xFF")", "{\"a\":\"A\u00E9\u00FF\"}"},
      {R"(a: "\u00e9\u20AC\U0001F600\U0010FFFF")", "{\"a\":\"\u00E9\u20AC\U0001F600\U0010FFFF\"}"},
      {R"(a: "\0\a\e\/\"\\")", R"({"a":"\u0000\u0007\u001b/\"\\"})"},
      {R"("k\_\N": 1)", "{\"k\u00A0\u0085\":1}"},
      {"a: 'x\\_y'", R"({"a":"x\\_y"})"},  // no escapes in single quotes
      // Escapes that name no character.
      {R"(a: "\ud800")", "none"},
      {R"(a: "\uDFFF")", "none"},
      {R"(a: "\U00110000")", "none"},
      {R"(a: "\q")", "none"},
      {R"(a: "\u12")", "none"},
  });
}

// YAML 1.2 reads U+0085, U+2028 and U+2029 as ordinary characters, wherever
// they stand, even though the YAML 1.1 parser underneath takes them for
// line breaks.
TEST(ReadYamlMapping, KeepsNextLineAndSeparatorCharactersAsText) {
  for (const char* c : {"\u0085", "\u2028", "\u2029"}) {
    SCOPED_TRACE(c);
    expect_all({
        {fmt::format("a: x{0}y\nb: \"x{0}y\"\nc: 'x{0}y'\nd: [x{0}y]\ne: x {0} y", c),
         fmt::format(R"({{"a":"x{0}y","b":"x{0}y","c":"x{0}y","d":["x{0}y"],"e":"x {0} y"}})", c)},
        {fmt::format("a: |\n  x{0}y\nk{0}: 1", c), fmt::format(R"({{"a":"x{0}y\n","k{0}":1}})", c)},
        // The text already holds private-use characters, raw and escaped.
        {fmt::format("a: \"\\U000F0000\\U000f0001\"\nb: x{0}y\nc: \U000F0002", c),
         fmt::format("{{\"a\":\"\U000F0000\U000F0001\",\"b\":\"x{0}y\",\"c\":\"\U000F0002\"}}", c)},
    });
  }
}

TEST(ReadYamlMapping, CountsAnythingButOneConvertibleMappingAsNone) {
  expect_all({
      {",", "none"},
      {",title: x", "none"},
      {"title: x\n,", "none"},
      {"a: [,]", "none"},
      {"a: {,}", "none"},
      {"a: [x", "none"},
      {"a: \"x", "none"},
      {"a: b: c", "none"},
      {"a: @x", "none"},
      {"\ta: 1", "none"},
      {"a: 1\n---\nb: 2", "none"},  // two documents
      {"- a\n- b", "none"},
      {"just text", "none"},
      {"", "none"},
      {"# only a comment", "none"},
      {"%YAML 2.0\n---\na: 1", "none"},
      {"a: 1\na: 2", "none"},  // repeated key
      {"null: 1", "none"},     // keys must be text
      {"~: 1", "none"},
      {": 1", "none"},
      {"? [a]\n: b", "none"},
      {"{a: 1}: 2", "none"},
      {"a: .inf", "none"},  // no JSON form
      {"a: -.Inf", "none"},
      {"a: .nan", "none"},
      {"a: 1e400", "none"},
      {"a: 0xFFFFFFFFFFFFFFFFFF", "none"},
      {"a: x\x01y", "none"},  // not printable
      {"a: x\x7fy", "none"},
      {"a: x\uFFFEy", "none"},
  });
}

TEST(ReadYamlMapping, ExpandsAliasesButRefusesCycles) {
  expect_all({
      {"a: &x [1, 2]\nb: *x\nc: {d: *x}", R"({"a":[1,2],"b":[1,2],"c":{"d":[1,2]}})"},
      {"a: &x 1\nb: &x 2\nc: *x", R"({"a":1,"b":2,"c":2})"},  // the latest anchor counts
      {"a: &v key\n*v : y", R"({"a":"key","key":"y"})"},
      {"&k a: 1\nb: *k", R"({"a":1,"b":"a"})"},
      {"a: &x !!str 12\nb: *x", R"({"a":"12","b":"12"})"},
      {"base: &b {x: 1}\nd:\n  <<: *b\n  y: 2", R"({"base":{"x":1},"d":{"<<":{"x":1},"y":2}})"},
      {"&n .inf : 1", R"({".inf":1})"},
      {"a: *nope", "none"},
      {"a: &n ~\n*n : y", "none"},  // a null cannot be a key
      {"&n .inf : 1\nb: *n", "none"},
      // An alias inside the node it names.
      {"a: &a [*a]", "none"},
      {"b: &b {c: *b}", "none"},
      {"a: &a {b: [{c: [*a]}]}", "none"},
      {"a: &x 1\nb: &x [*x]", "none"},
      {"&k a: &k [*k]", "none"},
  });
}

TEST(ReadYamlMapping, BoundsWhatAliasesExpandTo) {
  EXPECT_EQ(read(alias_bomb("lol")), "none");
  EXPECT_EQ(read(alias_bomb("[lol]")), "none");
  // Few values, but each names a long text: 60000 bytes 16 times fit the
  // text bound, 20 times do not.
  auto copies = [](int n) {
    std::string yaml = "s: &s '" + std::string(60000, 'x') + "'\nt: [*s";
    for (int i = 1; i < n; ++i) yaml += ", *s";
    return yaml + "]";
  };
  EXPECT_TRUE(read_yaml_mapping(copies(16)).has_value());
  EXPECT_EQ(read(copies(20)), "none");

  // The value bound itself: the mapping, `s` with its 128 values, `t` with
  // 1022 copies of them and then single values up to the bound.
  std::string base = "s: &s [0";
  for (int i = 1; i < 127; ++i) base += ",0";
  base += "]\nt: [*s";
  for (int i = 1; i < 1022; ++i) base += ",*s";
  base += "]\n";
  const std::size_t base_values = 1 + 128 + 1 + 128 * 1022;
  auto with_singles = [&](std::size_t n) {
    std::string yaml = base;
    for (std::size_t i = 0; i < n; ++i) yaml += fmt::format("e{}: 0\n", i);
    return yaml;
  };
  const std::optional<json> at_bound = read_yaml_mapping(with_singles(MAX_YAML_VALUES - base_values));
  ASSERT_TRUE(at_bound.has_value());
  EXPECT_EQ(at_bound->at("t").size(), 1022u);
  EXPECT_FALSE(read_yaml_mapping(with_singles(MAX_YAML_VALUES - base_values + 1)).has_value());
}

TEST(ReadYamlMapping, BoundsTheNesting) {
  auto nested = [](std::size_t levels, const char* open, const char* leaf, const char* close) {
    std::string yaml = "a: ";
    for (std::size_t i = 0; i < levels; ++i) yaml += open;
    yaml += leaf;
    for (std::size_t i = 0; i < levels; ++i) yaml += close;
    return yaml;
  };
  // The top-level mapping is the first level.
  EXPECT_TRUE(read_yaml_mapping(nested(MAX_YAML_DEPTH - 1, "[", "", "]")).has_value());
  EXPECT_FALSE(read_yaml_mapping(nested(MAX_YAML_DEPTH, "[", "", "]")).has_value());
  EXPECT_TRUE(read_yaml_mapping(nested(MAX_YAML_DEPTH - 1, "{a: ", "1", "}")).has_value());
  EXPECT_FALSE(read_yaml_mapping(nested(MAX_YAML_DEPTH, "{a: ", "1", "}")).has_value());
  EXPECT_FALSE(read_yaml_mapping(nested(30000, "[", "", "]")).has_value());

  // An alias adds the depth of what it names to where it stands.
  const std::string deep = nested(MAX_YAML_DEPTH - 2, "[", "", "]");  // 511 levels with the mapping
  EXPECT_TRUE(read_yaml_mapping("x: &d " + deep.substr(3) + "\ny: *d").has_value());
  EXPECT_TRUE(read_yaml_mapping("x: &d " + deep.substr(3) + "\ny: [*d]").has_value());
  EXPECT_FALSE(read_yaml_mapping("x: &d " + deep.substr(3) + "\ny: [[*d]]").has_value());
}

}  // namespace
}  // namespace quarnel::index
