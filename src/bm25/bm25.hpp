#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The lexical half of retrieval: one tokenizer for texts and queries, the
// per-corpus statistics and Okapi BM25 scoring (k1 = 1.2, b = 0.75). All of
// it is pure computation; a built index is only read, so it may be shared
// between threads.
namespace quarnel::bm25 {

// Lowercased word tokens of `text` in the order they arise. A word is a run
// of Alphabetic, Nd, Nl or No characters, '-' and '_', each mapped alone by
// the full Unicode lowercase mapping. Words shorter than 2 characters
// (counted after lowercasing) are dropped; a word with '-' or '_' is
// followed by its segments of 2 or more characters. Never fails; invalid
// UTF-8 bytes separate words.
std::vector<std::string> tokenize(std::string_view text);

// BM25 statistics of one corpus: for every term its document frequency and
// its postings (the documents that hold it, ascending, with the term's count
// there), and every document's token count. Built once by build_bm25_index,
// then only read. The fields below `avg_len` are the representation; use the
// functions that follow the struct.
struct Bm25Index {
  struct Posting {
    std::uint32_t doc = 0;  // index of the document, in corpus order
    std::uint32_t tf = 0;   // occurrences of the term in that document
  };

  std::size_t n_docs = 0;  // documents (chunks) in the corpus
  float avg_len = 0.0f;    // mean token count per document; 0 with no documents

  // Interned vocabulary: term t is term_bytes[term_start[t], term_start[t+1]).
  std::string term_bytes;
  std::vector<std::size_t> term_start;
  std::vector<std::uint32_t> term_hash;
  std::vector<std::uint32_t> slots;  // open addressing, term id + 1, 0 when free
  // Postings of term t: postings[posting_start[t], posting_start[t+1]).
  // Their count is the term's document frequency.
  std::vector<std::size_t> posting_start;
  std::vector<Posting> postings;
  std::vector<std::uint32_t> doc_len;  // tokens per document, duplicates included
};

// Statistics over `texts`, one document per text, in order. Never fails.
Bm25Index build_bm25_index(std::span<const std::string_view> texts);

// Number of documents of `index` whose token list holds `term`.
std::uint32_t doc_freq(const Bm25Index& index, std::string_view term);

// Occurrences of `term` in document `doc`. REQUIRES: doc < index.n_docs.
std::uint32_t term_freq(const Bm25Index& index, std::size_t doc, std::string_view term);

// Tokens in document `doc`. REQUIRES: doc < index.n_docs.
inline std::size_t doc_len(const Bm25Index& index, std::size_t doc) { return index.doc_len[doc]; }

// One score per document of `index`, in order, for the tokens of a query
// (duplicates allowed; each distinct term counts once, in order of first
// occurrence). All arithmetic is 32-bit float; a document without any query
// term scores exactly 0. Never fails.
std::vector<float> score_bm25(const Bm25Index& index, std::span<const std::string> query_tokens);

}  // namespace quarnel::bm25
