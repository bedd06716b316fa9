#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/unicode.hpp"

// The tokenizer's scanning loop, shared by tokenize() and the index build so
// that the build can intern tokens without allocating a string for each.
// Internal to src/bm25.
namespace quarnel::bm25::detail {

// Characters of UTF-8 `text`: its bytes that are not continuation bytes.
inline std::size_t utf8_chars(std::string_view text) {
  std::size_t n = 0;
  for (const char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

enum : std::uint8_t { kSeparator = 0, kWord = 1, kUpper = 2, kJoiner = 3 };

constexpr std::array<std::uint8_t, 128> make_ascii_classes() {
  std::array<std::uint8_t, 128> classes{};
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = kWord;
  for (int c = '0'; c <= '9'; ++c) classes[c] = kWord;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kUpper;
  classes['-'] = kJoiner;
  classes['_'] = kJoiner;
  return classes;
}
inline constexpr std::array<std::uint8_t, 128> kAsciiClasses = make_ascii_classes();

// The push step: drops a token under 2 characters, else emits it and then,
// when it holds '-' or '_', each of its segments of 2 characters or more.
template <class Emit>
void push_token(std::string_view token, std::size_t chars, bool compound, Emit& emit) {
  if (chars < 2) return;
  emit(token);
  if (!compound) return;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= token.size(); ++i) {
    if (i == token.size() || token[i] == '-' || token[i] == '_') {
      const std::string_view segment = token.substr(start, i - start);
      if (utf8_chars(segment) >= 2) emit(segment);
      start = i + 1;
    }
  }
}

// Calls `emit(std::string_view)` for every token of `text`, in order. The
// views point into `text` or `scratch` and are valid only during the call.
template <class Emit>
void for_each_token(std::string_view text, std::string& scratch, Emit&& emit) {
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    auto byte = static_cast<unsigned char>(p[i]);
    if (byte < 0x80 && kAsciiClasses[byte] == kSeparator) {
      ++i;
      continue;
    }
    // Fast path: a run of ASCII word bytes, lowercased only when needed.
    const std::size_t start = i;
    unsigned seen = 0;  // bit per character class met in the run
    for (; i < n; ++i) {
      byte = static_cast<unsigned char>(p[i]);
      if (byte >= 0x80 || kAsciiClasses[byte] == kSeparator) break;
      seen |= 1u << kAsciiClasses[byte];
    }
    const bool compound = (seen & (1u << kJoiner)) != 0;
    if (i == n || byte < 0x80) {
      std::string_view token(p + start, i - start);
      if (seen & (1u << kUpper)) {
        scratch.assign(token);
        for (char& ch : scratch) {
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        }
        token = scratch;
      }
      push_token(token, token.size(), compound, emit);
      continue;
    }

    // The word goes on with a non-ASCII character: finish it character by
    // character. A character that is no word character ends it and is
    // consumed with it.
    scratch.assign(p + start, i - start);
    for (std::size_t k = 0; k < scratch.size(); ++k) {
      if (scratch[k] >= 'A' && scratch[k] <= 'Z') scratch[k] = static_cast<char>(scratch[k] + 32);
    }
    std::size_t chars = i - start;
    bool joined = compound;
    while (i < n) {
      byte = static_cast<unsigned char>(p[i]);
      if (byte < 0x80) {
        const std::uint8_t cls = kAsciiClasses[byte];
        if (cls == kSeparator) break;
        scratch.push_back(static_cast<char>(cls == kUpper ? byte + 32 : byte));
        ++chars;
        joined |= cls == kJoiner;
        ++i;
        continue;
      }
      const char32_t c = util::next_char(text, i);
      if (!util::is_word_char(c)) break;
      const std::size_t before = scratch.size();
      util::append_lowercase(scratch, c);
      chars += utf8_chars(std::string_view(scratch).substr(before));
    }
    push_token(std::string_view(scratch), chars, joined, emit);
  }
}

}  // namespace quarnel::bm25::detail
