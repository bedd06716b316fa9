#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 text helpers. Every count of characters, every trim and every
// Unicode lowercasing in the program goes through here; "character" always
// means a Unicode scalar value.
namespace quarnel::util {

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// `text` with every maximal ill-formed subsequence replaced by U+FFFD, as
// WHATWG and Rust's lossy conversion do it. Valid text comes back unchanged.
std::string to_valid_utf8(std::string_view text);

// `text` for a message that must show its exact bytes: each byte of an
// ill-formed subsequence as "\x" and two lowercase hex digits, each
// backslash as two, everything else unchanged. Texts that to_valid_utf8
// makes equal stay apart.
std::string escape_invalid_utf8(std::string_view text);

// Decodes the character at `pos` of valid UTF-8 `text` and advances `pos`
// past it. An ill-formed byte decodes to U+FFFD and advances by one.
char32_t next_char(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `c` to `out`.
void append_utf8(std::string& out, char32_t c);

std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// Number of characters of `text`.
std::size_t char_count(std::string_view text);

// Byte length of the first `n` characters of `text` (all of it when shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t n);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without leading and trailing White_Space characters. The views
// point into `text`.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Appends the full lowercase mapping of `c` taken alone (one to three
// characters; no context rules: capital sigma always gives U+03C3).
void append_lowercase(std::string& out, char32_t c);

// `text` lowercased character by character with append_lowercase.
std::string to_lowercase(std::string_view text);

// Alphabetic, or general category Nd, Nl or No, or '-' or '_'.
bool is_word_char(char32_t c);

// `text` with ASCII A-Z mapped to a-z and every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

}  // namespace quarnel::util
