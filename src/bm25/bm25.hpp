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

// Distinct terms, each with a dense id. Term t is bytes[start[t],
// start[t+1]). The lookup table is open addressing: a slot holds the term's
// 32-bit hash << 32 | (id + 1), 0 when free.
struct Vocabulary {
  std::string bytes;
  std::vector<std::size_t> start{0};
  std::vector<std::uint64_t> slots;
  std::size_t size() const { return start.size() - 1; }
};

// One document that holds a term, with the term's count there.
struct Posting {
  std::uint32_t doc = 0;  // index of the document, in corpus order
  std::uint32_t tf = 0;
};

// The statistics of a run of consecutive documents, with term ids of its
// own, so that runs can be counted independently (on several threads, or
// while the rest of the corpus is still being read).
struct Bm25Part {
  std::size_t first_doc = 0;  // the run is documents first_doc, first_doc + 1, ...
  Vocabulary vocab;
  // Postings of term t: postings[posting_start[t], posting_start[t+1]),
  // ascending by document; their count is the term's document frequency
  // within the run.
  std::vector<std::size_t> posting_start{0};
  std::vector<Posting> postings;
  std::vector<std::uint32_t> doc_len;  // tokens per document of the run, duplicates included
  std::uint64_t total_len = 0;         // sum of doc_len
};

// BM25 statistics of one corpus: for every term the documents that hold it
// with its count there, and every document's token count. Built once, then
// only read. `parts` is the representation; use the functions below.
struct Bm25Index {
  std::size_t n_docs = 0;  // documents (chunks) in the corpus
  float avg_len = 0.0f;    // mean token count per document; 0 with no documents
  std::vector<Bm25Part> parts;  // the corpus in runs, in document order
};

// Statistics over `texts`, one document per text, in order. Large corpora
// are counted on several threads; the result does not depend on how many.
// Never fails.
Bm25Index build_bm25_index(std::span<const std::string_view> texts);

// Counts `texts`, which are documents first_doc, first_doc + 1, ... of the
// corpus. Never fails. Safe to call from several threads at once.
Bm25Part count_bm25_part(std::span<const std::string_view> texts, std::size_t first_doc);

// The index of the whole corpus from its parts, given in document order:
// the first starts at document 0 and each begins where the one before it
// ends. Takes the parts over without copying their data. Scores equal
// those of build_bm25_index over all the texts, however they were split.
Bm25Index join_bm25_parts(std::vector<Bm25Part> parts);

// Number of documents of `index` whose token list holds `term`.
std::uint32_t doc_freq(const Bm25Index& index, std::string_view term);

// Occurrences of `term` in document `doc`. REQUIRES: doc < index.n_docs.
std::uint32_t term_freq(const Bm25Index& index, std::size_t doc, std::string_view term);

// Tokens in document `doc`. REQUIRES: doc < index.n_docs.
std::size_t doc_len(const Bm25Index& index, std::size_t doc);

// One score per document of `index`, in order, for the tokens of a query
// (duplicates allowed; each distinct term counts once, in order of first
// occurrence). All arithmetic is 32-bit float; a document without any query
// term scores exactly 0. Never fails.
std::vector<float> score_bm25(const Bm25Index& index, std::span<const std::string> query_tokens);

}  // namespace quarnel::bm25
