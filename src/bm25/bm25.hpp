#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The lexical half of retrieval: one tokenizer for texts and queries, the
// per-corpus statistics and Okapi BM25 scoring (k1 = 1.2, b = 0.75).
namespace quarnel::bm25 {

// Lowercased word tokens of `text` (at least 2 characters each), with the
// '-'/'_' segments of compound tokens after the token itself. Never fails.
std::vector<std::string> tokenize(std::string_view text);

// BM25 statistics of one corpus; built once, then only read.
struct Bm25Index {
  struct DocTerms {
    std::unordered_map<std::string, std::uint32_t> term_freq;
    std::size_t len = 0;  // tokens in the chunk, duplicates included
  };
  std::vector<DocTerms> docs;  // one per chunk, in corpus order
  std::unordered_map<std::string, std::uint32_t> doc_freq;
  std::size_t n_docs = 0;
  float avg_len = 0.0f;
};

// Statistics over `texts`, one document per text, in order.
Bm25Index build_bm25_index(std::span<const std::string_view> texts);

// One score per document of `index`, for the tokens of a query (duplicates
// allowed; each distinct term counts once).
std::vector<float> score_bm25(const Bm25Index& index, std::span<const std::string> query_tokens);

}  // namespace quarnel::bm25
