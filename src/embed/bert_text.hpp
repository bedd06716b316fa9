#pragma once

#include <string>
#include <string_view>
#include <vector>

// The text steps of a BERT tokenizer before WordPiece: the BERT normalizer and
// the BERT pre-tokenizer, as a tokenizer.json describes them.
namespace quarnel::embed {

struct BertNormalizer {
  // Drops NUL, U+FFFD and control, format, private-use, surrogate and
  // unassigned characters (tab, line feed and carriage return excepted) and
  // turns every other white space character into a space.
  bool clean_text = true;
  // Puts a space before and after every CJK ideograph.
  bool handle_chinese_chars = true;
  // Decomposes canonically (NFD) and drops non-spacing marks.
  bool strip_accents = true;
  // Full lowercase mapping of each character alone.
  bool lowercase = true;
};

// `text` through the steps of `n`, in the order above. Ill-formed UTF-8 in
// `text` reads as U+FFFD.
std::string bert_normalize(std::string_view text, const BertNormalizer& n);

// The words of `text`: split at white space, which is dropped, and around
// every punctuation character (ASCII punctuation or a Unicode P* category),
// which becomes a word of its own. The views point into `text`.
std::vector<std::string_view> bert_pre_tokenize(std::string_view text);

}  // namespace quarnel::embed
