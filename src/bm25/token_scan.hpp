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
// views point into `scratch` and are valid only during the call.
template <class Emit>
void for_each_token(std::string_view text, std::string& scratch, Emit&& emit) {
  std::string& token = scratch;
  token.clear();
  std::size_t chars = 0;
  bool compound = false;
  auto finish = [&] {
    if (token.empty()) return;
    push_token(std::string_view(token), chars, compound, emit);
    token.clear();
    chars = 0;
    compound = false;
  };

  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      const std::uint8_t cls = kAsciiClasses[byte];
      if (cls == kSeparator) {
        finish();
        continue;
      }
      token.push_back(static_cast<char>(cls == kUpper ? byte + 32 : byte));
      ++chars;
      compound |= cls == kJoiner;
      continue;
    }
    const char32_t c = util::next_char(text, pos);
    if (!util::is_word_char(c)) {
      finish();
      continue;
    }
    const std::size_t before = token.size();
    util::append_lowercase(token, c);
    chars += utf8_chars(std::string_view(token).substr(before));
  }
  finish();
}

}  // namespace quarnel::bm25::detail
