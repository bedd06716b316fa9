#include "embed/bert_text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "util/error.hpp"
#include "util/unicode.hpp"

namespace quarnel::embed {
namespace {

bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;  // these count as white space
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

bool is_whitespace(char32_t c) { return c == '\t' || c == '\n' || c == '\r' || util::is_white_space(c); }

// The CJK Unified Ideographs blocks and their extensions, and the
// compatibility ideographs, with the ranges BERT's tokenizers use.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_punctuation(char32_t c) {
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// NFD of `text` without its non-spacing marks.
std::u32string strip_accents(const std::u32string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw Error(std::string("ICU NFD: ") + u_errorName(status));
  const icu::UnicodeString src =
      icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()));
  const icu::UnicodeString decomposed = nfd->normalize(src, status);
  if (U_FAILURE(status)) throw Error(std::string("ICU NFD: ") + u_errorName(status));
  std::u32string out;
  out.reserve(text.size());
  for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace

std::string bert_normalize(std::string_view text, const BertNormalizer& n) {
  std::u32string chars;
  chars.reserve(text.size());
  bool ascii = true;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = util::next_char(text, pos);
    if (n.clean_text) {
      if (c == 0 || c == 0xFFFD || is_control(c)) continue;
      if (is_whitespace(c)) c = ' ';
    }
    if (n.handle_chinese_chars && is_chinese_char(c)) {
      chars.push_back(' ');
      chars.push_back(c);
      chars.push_back(' ');
    } else {
      chars.push_back(c);
    }
    ascii = ascii && c < 0x80;
  }
  // ASCII text is its own NFD and has no marks.
  if (n.strip_accents && !ascii) chars = strip_accents(chars);

  std::string out;
  out.reserve(text.size() + 8);
  for (char32_t c : chars) {
    if (!n.lowercase) {
      util::append_utf8(out, c);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    } else {
      util::append_lowercase(out, c);
    }
  }
  return out;
}

std::vector<std::string_view> bert_pre_tokenize(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = util::next_char(text, pos);
    const bool space = util::is_white_space(c);
    if (!space && !is_punctuation(c)) continue;
    if (at > start) words.push_back(text.substr(start, at - start));
    if (!space) words.push_back(text.substr(at, pos - at));
    start = pos;
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

}  // namespace quarnel::embed
