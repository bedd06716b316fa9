#include "embed/tokenizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "embed/bert_text.hpp"
#include "embed/json_fields.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace quarnel::embed {
namespace {

namespace jf = json_fields;
using nlohmann::json;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>>;

struct AddedToken {
  std::string content;
  std::int64_t id;
};

// One piece of the post-processor's template for a single text: either
// special token ids or the text's own tokens (`ids` empty).
struct TemplatePiece {
  bool sequence = false;
  std::vector<std::int64_t> ids;
  std::int64_t type_id = 0;
};

[[noreturn]] void unsupported(std::string_view component, std::string_view what) {
  throw Error(fmt::format("unsupported tokenizer.json {} \"{}\"", component, what));
}

// The "type" of the component at `path`.
const std::string& type_of(const json& component, std::string_view path) {
  jf::object(component, path);
  return jf::string(jf::require(component, path, "type"), jf::member_path(path, "type"));
}

// The ids of a tokenizer.json's tokens (its vocabulary and its added
// tokens): each one non-negative, held by one token only, and below the
// rows of the model's token embeddings when those are known.
struct IdSpace {
  std::optional<std::int64_t> rows;
  std::unordered_set<std::int64_t> taken;

  // The id of a token not seen before. `path()` gives the member's path for
  // an error; it runs only then, since a vocabulary has many members.
  template <class Path>
  std::int64_t add(const json& value, const Path& path) {
    const auto limit = static_cast<std::uint64_t>(rows.value_or(std::numeric_limits<std::int64_t>::max()));
    std::int64_t id = 0;
    if (value.is_number_unsigned() && value.get<std::uint64_t>() < limit) {
      id = value.get<std::int64_t>();
    } else {
      id = rows ? jf::integer(value, path(), 0, *rows) : jf::integer(value, path(), 0);
    }
    if (!taken.insert(id).second) throw Error(fmt::format("{} is {}, an id another token has", path(), id));
    return id;
  }

  // An id that must be one of a token.
  std::int64_t known(const json& value, std::string_view path) const {
    const std::int64_t id = jf::integer(value, path, 0);
    if (!taken.contains(id)) throw Error(fmt::format("{} is {}, the id of no token", path, id));
    return id;
  }
};

// A token type id: non-negative, and below the rows of the model's token type
// table when those are known.
std::int64_t type_id(const json* value, std::string_view path, std::optional<std::int64_t> type_rows) {
  if (value == nullptr) return 0;
  return type_rows ? jf::integer(*value, path, 0, *type_rows) : jf::integer(*value, path, 0);
}

bool flag(const json& parent, std::string_view path, std::string_view key, bool fallback) {
  const json* value = jf::find(parent, key);
  return value == nullptr ? fallback : jf::boolean(*value, jf::member_path(path, key));
}

std::string text_member(const json& parent, std::string_view path, std::string_view key, std::string_view fallback) {
  const json* value = jf::find(parent, key);
  return value == nullptr ? std::string(fallback) : jf::string(*value, jf::member_path(path, key));
}

BertNormalizer read_normalizer(const json& n) {
  if (const std::string& type = type_of(n, "normalizer"); type != "BertNormalizer") unsupported("normalizer", type);
  BertNormalizer bert;
  bert.clean_text = flag(n, "normalizer", "clean_text", true);
  bert.handle_chinese_chars = flag(n, "normalizer", "handle_chinese_chars", true);
  bert.lowercase = flag(n, "normalizer", "lowercase", true);
  // An unset strip_accents follows lowercase.
  bert.strip_accents = flag(n, "normalizer", "strip_accents", bert.lowercase);
  return bert;
}

// The file's own truncation is not used, but a damaged one is refused.
void check_truncation(const json& t) {
  jf::object(t, "truncation");
  std::optional<std::int64_t> max_length;
  if (const json* v = jf::find(t, "max_length")) max_length = jf::integer(*v, "truncation.max_length", 1);
  if (const json* v = jf::find(t, "stride")) {
    const std::int64_t stride = jf::integer(*v, "truncation.stride", 0);
    if (max_length && stride >= *max_length) {
      throw Error(fmt::format("truncation.stride is {}, expected less than truncation.max_length {}", stride,
                              *max_length));
    }
  }
  text_member(t, "truncation", "strategy", "");
  text_member(t, "truncation", "direction", "");
}

}  // namespace

struct Tokenizer::Impl {
  std::size_t max_length = 512;
  std::vector<AddedToken> added;  // longest first, so the first match is the longest
  std::bitset<256> added_first_bytes;
  std::optional<BertNormalizer> normalizer;
  bool bert_pre_tokenizer = false;
  Vocab vocab;
  std::int64_t unk_id = 0;
  std::string prefix = "##";
  std::size_t max_word_chars = 100;
  std::size_t max_piece_bytes = 0;
  std::vector<TemplatePiece> single;
  std::size_t special_count = 0;  // tokens the template adds
  std::int64_t pad_id = 0;
  std::int64_t pad_type_id = 0;

  void wordpiece(std::string_view word, std::vector<std::int64_t>& out) const;
  // Appends the tokens of `text` to `out`, stopping once `out` holds at
  // least `limit`: what follows would be cut anyway.
  void encode_text(std::string_view text, std::size_t limit, std::vector<std::int64_t>& out) const;

  // Readers of the parts of a tokenizer.json; each throws Error naming the
  // member that is missing, of the wrong type or out of range.
  void read_model(const json& model, IdSpace& ids);
  void read_added_tokens(const json& list, IdSpace& ids);
  void read_template(const json& post, const IdSpace& ids, std::optional<std::int64_t> type_rows);
  void read_padding(const json& pad, const IdSpace& ids, std::optional<std::int64_t> type_rows);
  // The id of the vocabulary token or added token `content`.
  std::optional<std::int64_t> token_id(std::string_view content) const;
};

std::optional<std::int64_t> Tokenizer::Impl::token_id(std::string_view content) const {
  if (auto it = vocab.find(content); it != vocab.end()) return it->second;
  for (const AddedToken& t : added) {
    if (t.content == content) return t.id;
  }
  return std::nullopt;
}

void Tokenizer::Impl::read_model(const json& model, IdSpace& ids) {
  if (const std::string& type = type_of(model, "model"); type != "WordPiece") unsupported("model", type);
  const json& entries = jf::object(jf::require(model, "model", "vocab"), "model.vocab");
  vocab.reserve(entries.size());
  for (const auto& [token, value] : entries.items()) {
    vocab.emplace(token, ids.add(value, [&] { return jf::entry_path("model.vocab", token); }));
    max_piece_bytes = std::max(max_piece_bytes, token.size());
  }
  prefix = text_member(model, "model", "continuing_subword_prefix", "##");
  if (const json* v = jf::find(model, "max_input_chars_per_word")) {
    max_word_chars = static_cast<std::size_t>(jf::integer(*v, "model.max_input_chars_per_word", 0));
  }
  const std::string unk = text_member(model, "model", "unk_token", "[UNK]");
  const auto unk_it = vocab.find(std::string_view(unk));
  if (unk_it == vocab.end()) throw Error(fmt::format("unknown token \"{}\" is not in the vocabulary", unk));
  unk_id = unk_it->second;
}

void Tokenizer::Impl::read_added_tokens(const json& list, IdSpace& ids) {
  jf::array(list, "added_tokens");
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string path = jf::element_path("added_tokens", i);
    const json& t = jf::object(list[i], path);
    const std::string content_path = jf::member_path(path, "content");
    const std::string& content = jf::string(jf::require(t, path, "content"), content_path);
    for (const char* option : {"single_word", "lstrip", "rstrip", "normalized"}) {
      if (flag(t, path, option, false)) unsupported(fmt::format("added token option {} of", option), content);
    }
    flag(t, path, "special", false);
    if (!seen.insert(content).second) {
      throw Error(fmt::format("{} is {}, an added token already", content_path, jf::describe(json(content))));
    }
    const std::string id_path = jf::member_path(path, "id");
    const json& id_value = jf::require(t, path, "id");
    std::int64_t id = 0;
    // An added token of the vocabulary keeps its id there.
    if (auto it = vocab.find(std::string_view(content)); it != vocab.end()) {
      id = jf::integer(id_value, id_path, 0);
      if (id != it->second) {
        throw Error(fmt::format("{} is {}, but the vocabulary gives {} the id {}", id_path, id,
                                jf::describe(json(content)), it->second));
      }
    } else {
      id = ids.add(id_value, [&] { return id_path; });
    }
    if (content.empty()) continue;
    added.push_back({content, id});
    added_first_bytes.set(static_cast<unsigned char>(content[0]));
  }
  std::stable_sort(added.begin(), added.end(),
                   [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
}

void Tokenizer::Impl::read_template(const json& post, const IdSpace& ids, std::optional<std::int64_t> type_rows) {
  if (const std::string& type = type_of(post, "post_processor"); type != "TemplateProcessing") {
    unsupported("post_processor", type);
  }
  static const json kNone = json::object();
  const json* specials = jf::find(post, "special_tokens");
  if (specials == nullptr) specials = &kNone;
  jf::object(*specials, "post_processor.special_tokens");
  const json& pieces = jf::array(jf::require(post, "post_processor", "single"), "post_processor.single");
  std::size_t sequences = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string path = jf::element_path("post_processor.single", i);
    const json& piece = jf::object(pieces[i], path);
    TemplatePiece out;
    if (const json* s = jf::find(piece, "SpecialToken")) {
      const std::string at = jf::member_path(path, "SpecialToken");
      jf::object(*s, at);
      const std::string& name = jf::string(jf::require(*s, at, "id"), jf::member_path(at, "id"));
      const json* special = jf::find(*specials, name);
      if (special == nullptr) throw Error(fmt::format("template names unknown special token \"{}\"", name));
      const std::string special_path = jf::entry_path("post_processor.special_tokens", name);
      jf::object(*special, special_path);
      const std::string ids_path = jf::member_path(special_path, "ids");
      const json& list = jf::array(jf::require(*special, special_path, "ids"), ids_path);
      for (std::size_t k = 0; k < list.size(); ++k) {
        out.ids.push_back(ids.known(list[k], jf::element_path(ids_path, k)));
      }
      if (const json* tokens = jf::find(*special, "tokens")) {
        // The tokens the ids stand for, where they are known, must have them.
        const std::string tokens_path = jf::member_path(special_path, "tokens");
        jf::array(*tokens, tokens_path);
        if (tokens->size() != list.size()) {
          throw Error(fmt::format("{} has {} tokens for {} ids", special_path, tokens->size(), list.size()));
        }
        for (std::size_t k = 0; k < list.size(); ++k) {
          const std::string& token = jf::string((*tokens)[k], jf::element_path(tokens_path, k));
          if (const auto known = token_id(token); known && *known != out.ids[k]) {
            throw Error(fmt::format("{} is {}, but {} has the id {}", jf::element_path(ids_path, k), out.ids[k],
                                    jf::describe(json(token)), *known));
          }
        }
      }
      out.type_id = type_id(jf::find(*s, "type_id"), jf::member_path(at, "type_id"), type_rows);
      special_count += out.ids.size();
    } else if (const json* s = jf::find(piece, "Sequence")) {
      const std::string at = jf::member_path(path, "Sequence");
      jf::object(*s, at);
      if (const std::string& id = jf::string(jf::require(*s, at, "id"), jf::member_path(at, "id")); id != "A") {
        unsupported("template sequence", id);
      }
      out.sequence = true;
      out.type_id = type_id(jf::find(*s, "type_id"), jf::member_path(at, "type_id"), type_rows);
      ++sequences;
    } else {
      jf::reject(path, piece, "a SpecialToken or a Sequence");
    }
    single.push_back(std::move(out));
  }
  // Without the text every input would encode alike; twice, it would count double.
  if (sequences != 1) {
    throw Error(fmt::format("post_processor.single has {} Sequence pieces, expected 1", sequences));
  }
}

void Tokenizer::Impl::read_padding(const json& pad, const IdSpace& ids, std::optional<std::int64_t> type_rows) {
  jf::object(pad, "padding");
  if (const json* v = jf::find(pad, "pad_id")) pad_id = ids.known(*v, "padding.pad_id");
  pad_type_id = type_id(jf::find(pad, "pad_type_id"), "padding.pad_type_id", type_rows);
  if (const json* v = jf::find(pad, "pad_token")) {
    const std::string& token = jf::string(*v, "padding.pad_token");
    if (const auto known = token_id(token); known && *known != pad_id) {
      throw Error(fmt::format("padding.pad_id is {}, but {} has the id {}", pad_id, jf::describe(*v), *known));
    }
  }
  // The rest is not used, but a damaged value is refused.
  if (const json* v = jf::find(pad, "pad_to_multiple_of")) jf::integer(*v, "padding.pad_to_multiple_of", 1);
  if (const json* v = jf::find(pad, "strategy"); v != nullptr && !v->is_string()) {
    jf::object(*v, "padding.strategy");
    jf::integer(jf::require(*v, "padding.strategy", "Fixed"), "padding.strategy.Fixed", 1);
  }
  text_member(pad, "padding", "direction", "");
}

void Tokenizer::Impl::wordpiece(std::string_view word, std::vector<std::int64_t>& out) const {
  if (util::char_count(word) > max_word_chars) {
    out.push_back(unk_id);
    return;
  }
  const std::size_t first = out.size();
  std::string key;
  for (std::size_t start = 0; start < word.size();) {
    // Greedy longest match, shrinking the candidate one character at a time.
    std::size_t end = std::min(word.size(), start + max_piece_bytes);
    while (end < word.size() && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
    std::optional<std::int64_t> found;
    while (end > start) {
      const std::string_view piece = word.substr(start, end - start);
      Vocab::const_iterator it;
      if (start == 0) {
        it = vocab.find(piece);
      } else {
        key.assign(prefix).append(piece);
        it = vocab.find(std::string_view(key));
      }
      if (it != vocab.end()) {
        found = it->second;
        break;
      }
      do {
        --end;
      } while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
    }
    if (!found) {
      out.resize(first);
      out.push_back(unk_id);
      return;
    }
    out.push_back(*found);
    start = end;
  }
}

void Tokenizer::Impl::encode_text(std::string_view text, std::size_t limit, std::vector<std::int64_t>& out) const {
  auto words = [&](std::string_view stretch) {
    const std::string normalized = normalizer ? bert_normalize(stretch, *normalizer) : std::string(stretch);
    if (bert_pre_tokenizer) {
      for (std::string_view word : bert_pre_tokenize(normalized)) {
        if (out.size() >= limit) return;
        wordpiece(word, out);
      }
    } else if (!normalized.empty()) {
      wordpiece(normalized, out);
    }
  };
  // With the BERT pre-tokenizer, words never span an ASCII whitespace byte,
  // and normalising the two sides of one gives what normalising the whole
  // does (it is a starter that only ever maps to a space). So a long segment
  // goes through in stretches cut before such a byte, and a long text costs
  // only what its first `limit` tokens need.
  constexpr std::size_t kStretchBytes = 16 * 1024;
  auto plain = [&](std::string_view segment) {
    if (!bert_pre_tokenizer) {
      if (!segment.empty()) words(segment);
      return;
    }
    while (!segment.empty() && out.size() < limit) {
      std::size_t cut = segment.size() > kStretchBytes ? segment.find_first_of(" \t\n\r", kStretchBytes) : segment.size();
      if (cut == std::string_view::npos) cut = segment.size();
      words(segment.substr(0, cut));
      segment.remove_prefix(cut);
    }
  };
  // Added tokens are found in the raw text first, leftmost and longest; the
  // text between them goes through the rest of the pipeline.
  std::size_t segment = 0;
  for (std::size_t i = 0; i < text.size() && out.size() < limit;) {
    const AddedToken* match = nullptr;
    if (added_first_bytes[static_cast<unsigned char>(text[i])]) {
      for (const AddedToken& t : added) {
        if (text.compare(i, t.content.size(), t.content) == 0) {
          match = &t;
          break;
        }
      }
    }
    if (match == nullptr) {
      ++i;
      continue;
    }
    plain(text.substr(segment, i - segment));
    if (out.size() >= limit) return;
    out.push_back(match->id);
    i += match->content.size();
    segment = i;
  }
  if (out.size() < limit) plain(text.substr(segment));
}

Tokenizer Tokenizer::from_json(std::string_view text, std::size_t max_length, const ModelConfig& config) {
  auto impl = std::make_unique<Impl>();
  impl->max_length = max_length;
  try {
    const json j = jf::parse(text, "tokenizer.json");
    jf::object(j, "tokenizer.json");
    IdSpace ids{.rows = config.vocab_size};
    impl->read_model(jf::require(j, "", "model"), ids);
    // From here on every id the file gives must be one of the vocabulary or
    // of an added token.
    if (const json* added = jf::find(j, "added_tokens")) impl->read_added_tokens(*added, ids);
    if (const json* n = jf::find(j, "normalizer")) impl->normalizer = read_normalizer(*n);
    if (const json* p = jf::find(j, "pre_tokenizer")) {
      if (const std::string type = type_of(*p, "pre_tokenizer"); type != "BertPreTokenizer") {
        unsupported("pre_tokenizer", type);
      }
      impl->bert_pre_tokenizer = true;
    }
    const std::optional<std::int64_t> type_rows = config.type_vocab_size;
    if (const json* post = jf::find(j, "post_processor")) {
      impl->read_template(*post, ids, type_rows);
    } else {
      TemplatePiece piece;
      piece.sequence = true;
      impl->single.push_back(std::move(piece));
    }
    if (impl->special_count >= max_length) {
      throw Error(fmt::format("post_processor adds {} special tokens, leaving no room for text within {} tokens",
                              impl->special_count, max_length));
    }
    if (const json* t = jf::find(j, "truncation")) check_truncation(*t);
    if (const json* pad = jf::find(j, "padding")) {
      impl->read_padding(*pad, ids, type_rows);
    } else if (auto it = impl->vocab.find(std::string_view("[PAD]")); it != impl->vocab.end()) {
      impl->pad_id = it->second;
    }
  } catch (const json::exception& e) {
    throw Error(fmt::format("malformed tokenizer.json: {}", e.what()));
  }
  return Tokenizer(std::move(impl));
}

Tokenizer Tokenizer::from_file(const std::filesystem::path& file, std::size_t max_length,
                               const ModelConfig& config) {
  const std::string text = context(fmt::format("read {}", util::path_text(file)), [&] { return util::read_file(file); });
  return context(fmt::format("parse {}", util::path_text(file)), [&] { return from_json(text, max_length, config); });
}

Tokenizer::Tokenizer(std::unique_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Encoding Tokenizer::encode(std::string_view text) const {
  const std::size_t room = impl_->max_length > impl_->special_count ? impl_->max_length - impl_->special_count : 0;
  std::vector<std::int64_t> tokens;
  impl_->encode_text(text, room, tokens);
  if (tokens.size() > room) tokens.resize(room);
  Encoding out;
  out.ids.reserve(tokens.size() + impl_->special_count);
  for (const TemplatePiece& piece : impl_->single) {
    const auto& ids = piece.sequence ? tokens : piece.ids;
    out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    out.type_ids.insert(out.type_ids.end(), ids.size(), piece.type_id);
  }
  return out;
}

TokenBatch Tokenizer::encode_batch(std::span<const std::string> texts) const {
  std::vector<Encoding> encodings;
  encodings.reserve(texts.size());
  for (const std::string& text : texts) encodings.push_back(encode(text));
  return pad_batch(encodings);
}

TokenBatch Tokenizer::pad_batch(std::span<const Encoding> encodings) const {
  TokenBatch batch;
  for (const Encoding& e : encodings) batch.cols = std::max(batch.cols, e.ids.size());
  batch.rows = encodings.size();
  batch.input_ids.assign(batch.rows * batch.cols, impl_->pad_id);
  batch.attention_mask.assign(batch.rows * batch.cols, 0);
  batch.token_type_ids.assign(batch.rows * batch.cols, impl_->pad_type_id);
  for (std::size_t r = 0; r < batch.rows; ++r) {
    const Encoding& e = encodings[r];
    const std::size_t at = r * batch.cols;
    std::copy(e.ids.begin(), e.ids.end(), batch.input_ids.begin() + at);
    std::copy(e.type_ids.begin(), e.type_ids.end(), batch.token_type_ids.begin() + at);
    std::fill_n(batch.attention_mask.begin() + at, e.ids.size(), 1);
  }
  return batch;
}

}  // namespace quarnel::embed
