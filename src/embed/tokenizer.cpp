#include "embed/tokenizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "embed/bert_text.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace quarnel::embed {
namespace {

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

std::string type_of(const json& component) {
  if (!component.is_object() || !component.contains("type")) return "";
  return component.at("type").get<std::string>();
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
  void encode_text(std::string_view text, std::vector<std::int64_t>& out) const;
};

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

void Tokenizer::Impl::encode_text(std::string_view text, std::vector<std::int64_t>& out) const {
  auto plain = [&](std::string_view segment) {
    if (segment.empty()) return;
    const std::string normalized = normalizer ? bert_normalize(segment, *normalizer) : std::string(segment);
    if (bert_pre_tokenizer) {
      for (std::string_view word : bert_pre_tokenize(normalized)) wordpiece(word, out);
    } else if (!normalized.empty()) {
      wordpiece(normalized, out);
    }
  };
  // Added tokens are found in the raw text first, leftmost and longest; the
  // text between them goes through the rest of the pipeline.
  std::size_t segment = 0;
  for (std::size_t i = 0; i < text.size();) {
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
    out.push_back(match->id);
    i += match->content.size();
    segment = i;
  }
  plain(text.substr(segment));
}

Tokenizer Tokenizer::from_json(std::string_view text, std::size_t max_length) {
  auto impl = std::make_unique<Impl>();
  impl->max_length = max_length;
  try {
    const json j = json::parse(text);

    const json& model = j.at("model");
    if (const std::string type = type_of(model); type != "WordPiece") unsupported("model", type);
    for (const auto& [token, id] : model.at("vocab").items()) {
      impl->vocab.emplace(token, id.get<std::int64_t>());
      impl->max_piece_bytes = std::max(impl->max_piece_bytes, token.size());
    }
    impl->prefix = model.value("continuing_subword_prefix", std::string("##"));
    impl->max_word_chars = model.value("max_input_chars_per_word", std::size_t{100});
    const std::string unk = model.value("unk_token", std::string("[UNK]"));
    const auto unk_it = impl->vocab.find(std::string_view(unk));
    if (unk_it == impl->vocab.end()) throw Error(fmt::format("unknown token \"{}\" is not in the vocabulary", unk));
    impl->unk_id = unk_it->second;

    for (const json& t : j.value("added_tokens", json::array())) {
      const std::string content = t.at("content").get<std::string>();
      for (const char* option : {"single_word", "lstrip", "rstrip", "normalized"}) {
        if (t.value(option, false)) unsupported(fmt::format("added token option {} of", option), content);
      }
      if (content.empty()) continue;
      impl->added.push_back({content, t.at("id").get<std::int64_t>()});
      impl->added_first_bytes.set(static_cast<unsigned char>(content[0]));
    }
    std::stable_sort(impl->added.begin(), impl->added.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });

    if (const json& n = j.value("normalizer", json()); !n.is_null()) {
      if (const std::string type = type_of(n); type != "BertNormalizer") unsupported("normalizer", type);
      BertNormalizer bert;
      bert.clean_text = n.value("clean_text", true);
      bert.handle_chinese_chars = n.value("handle_chinese_chars", true);
      bert.lowercase = n.value("lowercase", true);
      // An unset strip_accents follows lowercase.
      const json strip = n.value("strip_accents", json());
      bert.strip_accents = strip.is_null() ? bert.lowercase : strip.get<bool>();
      impl->normalizer = bert;
    }

    if (const json& p = j.value("pre_tokenizer", json()); !p.is_null()) {
      if (const std::string type = type_of(p); type != "BertPreTokenizer") unsupported("pre_tokenizer", type);
      impl->bert_pre_tokenizer = true;
    }

    if (const json& post = j.value("post_processor", json()); !post.is_null()) {
      if (const std::string type = type_of(post); type != "TemplateProcessing") unsupported("post_processor", type);
      const json& specials = post.value("special_tokens", json::object());
      for (const json& piece : post.at("single")) {
        TemplatePiece out;
        if (piece.contains("SpecialToken")) {
          const json& s = piece.at("SpecialToken");
          const std::string id = s.at("id").get<std::string>();
          if (!specials.contains(id)) throw Error(fmt::format("template names unknown special token \"{}\"", id));
          out.ids = specials.at(id).at("ids").get<std::vector<std::int64_t>>();
          out.type_id = s.value("type_id", std::int64_t{0});
          impl->special_count += out.ids.size();
        } else if (piece.contains("Sequence")) {
          const json& s = piece.at("Sequence");
          if (const std::string id = s.at("id").get<std::string>(); id != "A") unsupported("template sequence", id);
          out.sequence = true;
          out.type_id = s.value("type_id", std::int64_t{0});
        } else {
          unsupported("template piece", piece.dump());
        }
        impl->single.push_back(std::move(out));
      }
    } else {
      TemplatePiece text;
      text.sequence = true;
      impl->single.push_back(std::move(text));
    }

    if (const json& pad = j.value("padding", json()); pad.is_object()) {
      impl->pad_id = pad.value("pad_id", std::int64_t{0});
      impl->pad_type_id = pad.value("pad_type_id", std::int64_t{0});
    } else if (auto it = impl->vocab.find(std::string_view("[PAD]")); it != impl->vocab.end()) {
      impl->pad_id = it->second;
    }
  } catch (const json::exception& e) {
    throw Error(fmt::format("malformed tokenizer.json: {}", e.what()));
  }
  return Tokenizer(std::move(impl));
}

Tokenizer Tokenizer::from_file(const std::filesystem::path& file, std::size_t max_length) {
  const std::string text = context(fmt::format("read {}", util::path_text(file)), [&] { return util::read_file(file); });
  return context(fmt::format("parse {}", util::path_text(file)), [&] { return from_json(text, max_length); });
}

Tokenizer::Tokenizer(std::unique_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Encoding Tokenizer::encode(std::string_view text) const {
  std::vector<std::int64_t> tokens;
  impl_->encode_text(text, tokens);
  const std::size_t room = impl_->max_length > impl_->special_count ? impl_->max_length - impl_->special_count : 0;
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
