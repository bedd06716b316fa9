/*
 * Tests for the text helpers: trimming by Unicode White_Space, counting scalar values, and
 * repairing or escaping bad UTF-8. Also checks lowercasing, word characters, previews, SHA-256 and
 * error context chains. It finally checks that the embedded ONNX runtime is linked.
 */
#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include "embed/onnx_version.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace quarnel::util {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim(" \t\n\u00a0\u3000 a b \u2028\r\n"), "a b");
  EXPECT_EQ(trim("\u200b x"), "\u200b x");  // zero-width space is not White_Space
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim_end("x\u0085"), "x");
}

TEST(CharCount, CountsScalarValues) {
  EXPECT_EQ(char_count(""), 0u);
  // One-, two-, three- and four-byte sequences each count as one.
  EXPECT_EQ(char_count("a\u00e9\u4e2d\U0001F600"), 4u);
}

TEST(ToValidUtf8, ReplacesEachMaximalIllFormedSubpart) {
  EXPECT_EQ(to_valid_utf8("ok"), "ok");
  // A truncated prefix becomes one replacement. In the surrogate, ED cannot be followed by A0, so
  // all three bytes are replaced separately.
  EXPECT_EQ(to_valid_utf8("a\xff" "b"), "a\uFFFD" "b");
  EXPECT_EQ(to_valid_utf8("\xe4\xb8" "x"), "\uFFFDx");           // truncated 3-byte sequence
  EXPECT_EQ(to_valid_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate
  // The overlong encoding is rejected; U+10FFFF is the highest accepted scalar.
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));
  EXPECT_TRUE(is_valid_utf8("\U0010FFFF"));
}

TEST(EscapeInvalidUtf8, WritesEachBadByteAndEachBackslashEscaped) {
  // Valid text, even a real U+FFFD, passes through. Each bad byte becomes lowercase \xNN, and a
  // literal backslash is doubled.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"caf\xc3\xa9 \uFFFD.md", "caf\xc3\xa9 \uFFFD.md"},
      {"a\xff" ".md", "a\\xff.md"},
      {"\xe4\xb8" "x", "\\xe4\\xb8x"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"a\\xff.md", "a\\\\xff.md"},  // the text of an escape stays apart from the byte
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_invalid_utf8(text), escaped) << escaped;
}

TEST(Lowercase, MapsEachCharacterAloneWithTheFullMapping) {
  EXPECT_EQ(to_lowercase("\u00dcBER"), "\u00fcber");
  // The full mapping can lengthen text: U+0130 becomes i plus a combining dot.
  EXPECT_EQ(to_lowercase("\u0130"), "i\u0307");
  EXPECT_EQ(to_lowercase("\u03a3\u03a3"), "\u03c3\u03c3");  // no final-sigma rule
  EXPECT_EQ(ascii_lowercase("\u00c9A"), "\u00c9a");
}

TEST(WordChar, FollowsAlphabeticAndNumberCategories) {
  // Hyphen and underscore count alongside letters and numbers, including letter-numbers and
  // superscripts.
  for (char32_t c : {U'a', U'Z', U'0', U'-', U'_', U'\u00e9', U'\u4e2d', U'\u2167', U'\u00b2'}) {
    EXPECT_TRUE(is_word_char(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U' ', U'\'', U'.', U'+', U'\u2014', U'\U0001F600'}) {
    EXPECT_FALSE(is_word_char(c)) << static_cast<unsigned>(c);
  }
}

TEST(PreviewText, CutsAtCharactersAndReplacesLineFeeds) {
  EXPECT_EQ(preview_text("", 5), "");
  // LF becomes a space while CR is kept; the limit counts characters, and "..." is added only when
  // text was cut.
  EXPECT_EQ(preview_text("a\nb\r\nc", 10), "a b\r c");
  EXPECT_EQ(preview_text("\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9");
  EXPECT_EQ(preview_text("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9...");
}

TEST(Sha256, GivesLowercaseHex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 parts;
  parts.update("a");
  parts.update("bc");
  // Feeding parts incrementally must match hashing the whole input at once.
  EXPECT_EQ(parts.hex_digest(), sha256_hex("abc"));
}

TEST(Context, PutsTheOuterStepFirst) {
  auto step = [] { throw Error("read a.md", Error("No such file or directory")); };
  try {
    context("load documents", step);
    FAIL() << "no throw";
  } catch (const Error& e) {
    // Each context layer prefixes its step with ": ", and causes() holds two entries for three
    // messages.
    EXPECT_EQ(describe(e), "load documents: read a.md: No such file or directory");
    EXPECT_EQ(e.causes().size(), 2u);
  }
}

// Only a version prefix is checked, enough to show the runtime library links and answers.
TEST(OnnxRuntime, IsLinked) { EXPECT_EQ(embed::onnx_runtime_version().substr(0, 5), "1.29."); }

}  // namespace
}  // namespace quarnel::util
