#include "index/chunker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "index/front_matter.hpp"
#include "index/markdown_headings.hpp"
#include "store/schema.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/unicode.hpp"

namespace quarnel::index {
namespace {

using util::is_white_space;

// Decodes the character at `pos`, advances past it and tells whether it is
// White_Space. ASCII, the common case, takes no call.
inline bool next_is_white_space(std::string_view text, std::size_t& pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b == ' ' || (b >= '\t' && b <= '\r');
  }
  return is_white_space(util::next_char(text, pos));
}

// Sum over the words (runs of non-whitespace) of `text` of their characters
// divided by 4, rounded up: estimate_tokens without its floor of 1.
std::uint64_t word_quarters(std::string_view text) {
  std::uint64_t sum = 0;
  std::size_t word = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (next_is_white_space(text, pos)) {
      sum += (word + 3) / 4;
      word = 0;
    } else {
      ++word;
    }
  }
  return sum + (word + 3) / 4;
}

// Decimal digits of `n`.
std::size_t digits(std::uint64_t n) { return fmt::formatted_size("{}", n); }

// Counts what the chunks of one file hold, as their records store them, and
// refuses the chunk that would take them past the bound. Headings and front
// matter repeat in every chunk, so without a bound a small file could make
// chunks of its size times their number.
class ChunkBudget {
 public:
  ChunkBudget(std::uint64_t max_bytes, std::size_t file_bytes) : max_bytes_(max_bytes), file_bytes_(file_bytes) {}

  // Counts a chunk of `bytes`, or throws when the file's chunks would then
  // hold more than the bound.
  void charge(std::uint64_t bytes) {
    if (bytes > max_bytes_ - used_) {
      throw Error(fmt::format(
          "its chunks would hold over {} bytes of text, headings, metadata and paths, the bound for a file of "
          "{} bytes ({} x its size + {} MiB); split the file or shorten its headings and front matter",
          max_bytes_, file_bytes_, kChunkBytesPerFileByte, kChunkBytesBase >> 20));
    }
    used_ += bytes;
  }

 private:
  std::uint64_t max_bytes_;
  std::size_t file_bytes_;
  std::uint64_t used_ = 0;
};

// The bytes of the metadata JSON of a chunk of `front_matter`, as the store
// writes it, but for its id and line numbers.
std::uint64_t metadata_bytes_around_keys(const std::shared_ptr<const nlohmann::json>& front_matter) {
  Chunk probe;
  probe.front_matter = front_matter;
  probe.metadata = {{"_chunk_id", ""}, {"_end_line", 0}, {"_start_line", 0}};
  return store::metadata_json(probe).size() - 2;  // less the two "0"s
}

// What every section of one file shares.
struct FileContext {
  std::string_view source_path;
  std::string_view body;
  std::shared_ptr<const nlohmann::json> front_matter;  // null without front matter
  std::size_t line_offset = 0;
  std::vector<std::size_t> line_feeds;  // offsets of the body's '\n' bytes, ascending
  // Bytes of every chunk's record besides its text, headings, id and line
  // numbers: the source path and the rest of the metadata JSON.
  std::uint64_t record_bytes = 0;
  ChunkBudget budget;
  std::map<std::string, std::size_t> seen;  // ids so far, for the "-occN" of a repeat

  // 1-based line, in the file as read, of the body byte at `offset`.
  std::uint64_t line_of(std::size_t offset) const {
    const auto before = std::lower_bound(line_feeds.begin(), line_feeds.end(), offset) - line_feeds.begin();
    return line_offset + static_cast<std::uint64_t>(before) + 1;
  }
};

std::string join_headings(const std::vector<std::string>& headings) {
  return fmt::format("{}", fmt::join(headings, " > "));
}

std::string chunk_id(std::string_view source_path, const std::vector<std::string>& headings,
                     std::string_view content) {
  static constexpr char kZero = '\0';
  util::Sha256 sha;
  sha.update("quarnel-chunk-v1");
  sha.update(&kZero, 1);
  sha.update(source_path);
  sha.update(&kZero, 1);
  for (std::size_t i = 0; i < headings.size(); ++i) {
    if (i > 0) sha.update(&kZero, 1);
    sha.update(headings[i]);
  }
  sha.update(&kZero, 1);
  sha.update(content);
  return sha.hex_digest().substr(0, 16);
}

// One section's chunk before the oversize split. Its text is built only
// when the chunk stays whole, so a huge section is never copied whole.
struct Section {
  std::vector<std::string> headings;
  std::string_view content;  // trimmed; points into the body
  std::string id;            // _chunk_id, with any "-occN"
  std::uint64_t start_line = 0, end_line = 0;
};

// The characters of a text with their byte offsets and word structure, so
// that a window of characters is cut out, and its token estimate taken, in
// constant time, and the last whitespace before a position is at hand.
class CharIndex {
 public:
  explicit CharIndex(std::string_view text) : text_(text) {
    offsets_.reserve(text.size() + 1);
    ws_.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
      offsets_.push_back(pos);
      ws_.push_back(next_is_white_space(text, pos) ? 1 : 0);
    }
    offsets_.push_back(text.size());
    const std::size_t n = ws_.size();
    word_.resize(n);
    prev_ws_.assign(n + 1, kNone);
    for (std::size_t i = 0; i < n; ++i) {
      if (!ws_[i] && (i == 0 || ws_[i - 1])) starts_.push_back(i);
      if (!ws_[i] && (i + 1 == n || ws_[i + 1])) ends_.push_back(i + 1);
      word_[i] = ws_[i] ? starts_.size() : starts_.size() - 1;
      prev_ws_[i + 1] = ws_[i] ? i : prev_ws_[i];
    }
    cum_.assign(1, 0);
    for (std::size_t k = 0; k < starts_.size(); ++k) cum_.push_back(cum_.back() + quarters(ends_[k] - starts_[k]));
  }

  std::size_t size() const { return ws_.size(); }
  bool is_ws(std::size_t i) const { return ws_[i] != 0; }
  // Byte offset of character `i` in the text; the text's size for size().
  std::size_t byte_of(std::size_t i) const { return offsets_[i]; }

  // The text of the characters [a, b).
  std::string_view slice(std::size_t a, std::size_t b) const {
    return text_.substr(offsets_[a], offsets_[b] - offsets_[a]);
  }

  // estimate_tokens of the characters [a, b).
  std::uint64_t estimate(std::size_t a, std::size_t b) const {
    if (a >= b) return 1;
    const std::size_t first = word_[a];  // the word holding a, or the next one
    const std::size_t k = word_[b - 1];
    const std::size_t count = ws_[b - 1] ? k : k + 1;  // words that start before b
    if (count == 0 || first >= count) return 1;
    const std::size_t last = count - 1;
    std::uint64_t sum = cum_[last + 1] - cum_[first];
    auto clipped = [&](std::size_t w) { return quarters(std::min(ends_[w], b) - std::max(starts_[w], a)); };
    sum = sum - quarters(ends_[first] - starts_[first]) + clipped(first);
    if (last != first) sum = sum - quarters(ends_[last] - starts_[last]) + clipped(last);
    return std::max<std::uint64_t>(sum, 1);
  }

  // The last whitespace position before `end` and at or after `start`.
  std::optional<std::size_t> last_ws(std::size_t start, std::size_t end) const {
    const std::size_t i = prev_ws_[end];
    if (i == kNone || i < start) return std::nullopt;
    return i;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static std::uint64_t quarters(std::size_t len) { return (len + 3) / 4; }

  std::string_view text_;
  std::vector<std::size_t> offsets_;  // per character its first byte, then the text's size
  std::vector<char> ws_;              // per character: White_Space
  std::vector<std::size_t> word_;     // per character: its word, or for whitespace the next word
  std::vector<std::size_t> prev_ws_;  // per position p: the last whitespace index < p
  std::vector<std::size_t> starts_, ends_;
  std::vector<std::uint64_t> cum_;    // cum_[k]: estimate of words 0..k-1
};

// Offset of the character `count` characters after byte `pos` of `text`, or
// the text's size.
std::size_t skip_chars(std::string_view text, std::size_t pos, std::size_t count) {
  for (; count > 0 && pos < text.size(); --count) util::next_char(text, pos);
  return pos;
}

// A chunk of `file` with `headings`, `id` and the section's lines; the
// caller sets its text.
Chunk make_chunk(const FileContext& file, const Section& section, std::vector<std::string> headings,
                 std::string id) {
  Chunk chunk;
  chunk.source_path = std::string(file.source_path);
  chunk.headings = std::move(headings);
  chunk.metadata["_chunk_id"] = std::move(id);
  chunk.metadata["_start_line"] = section.start_line;
  chunk.metadata["_end_line"] = section.end_line;
  chunk.front_matter = file.front_matter;
  return chunk;
}

// Appends the chunk of `section`, cut into overlapping windows when it is
// oversize. Each chunk is charged to the file's budget before its text is
// built.
void push_split(FileContext& file, Section section, std::vector<Chunk>& out) {
  const std::string prefix = section.headings.empty() ? std::string() : join_headings(section.headings) + "\n\n";
  const std::string_view content = section.content;
  // What each of the section's records holds besides its text and id.
  const std::uint64_t fixed = file.record_bytes + store::headings_json(section.headings).size() +
                              digits(section.start_line) + digits(section.end_line);

  // A text over 4 * MAX_CHUNK_CHARS bytes has more than MAX_CHUNK_CHARS
  // characters; only a shorter one can stay whole. A text of n bytes has at
  // most n characters and estimates at most (n + 1) / 2 tokens (one-character
  // words between single spaces). The prefix ends in whitespace, so the
  // text's words are the prefix's and the content's.
  const std::size_t text_bytes = prefix.size() + content.size();
  bool whole = false;
  if (text_bytes <= 4 * MAX_CHUNK_CHARS) {
    const bool surely_small = text_bytes <= MAX_CHUNK_CHARS && text_bytes < 2 * MAX_CHUNK_TOKENS;
    whole = surely_small ||
            (util::char_count(prefix) + util::char_count(content) <= MAX_CHUNK_CHARS &&
             std::max<std::uint64_t>(word_quarters(prefix) + word_quarters(content), 1) <= MAX_CHUNK_TOKENS);
  }
  const std::uint64_t p = whole ? 0 : estimate_tokens(prefix);
  const std::size_t prefix_chars = whole ? 0 : util::char_count(prefix);
  // Every part repeats the prefix. Once it takes more than half the token
  // limit, or the whole character limit, the parts would hold little but
  // the prefix, and ever more of them: windows shrink towards one
  // character, so the parts' text would grow with the prefix times the
  // content. The section then stays one chunk, which keeps the output
  // linear in the section's size.
  if (whole || p > MAX_CHUNK_TOKENS / 2 || prefix_chars > MAX_CHUNK_CHARS) {
    file.budget.charge(fixed + section.id.size() + text_bytes);
    Chunk chunk = make_chunk(file, section, std::move(section.headings), std::move(section.id));
    chunk.text.reserve(text_bytes);
    chunk.text.append(prefix).append(content);
    out.push_back(std::move(chunk));
    return;
  }
  const std::size_t n = util::char_count(content);
  const std::size_t budget = std::max(MAX_CHUNK_CHARS - std::min(prefix_chars, MAX_CHUNK_CHARS), MIN_WINDOW_CHARS);
  const std::size_t overlap = std::min(budget / 3, MAX_OVERLAP_CHARS);
  const std::size_t cut_threshold = budget / 4;

  // A window never reaches more than `budget` characters past its start, so
  // the content is decoded a stretch of 2 * budget characters at a time:
  // characters [base, base + index.size()), which begin at byte base_byte.
  // A new stretch starts at the window's start once the window could run
  // past the stretch, so each stretch serves at least `budget` characters.
  std::size_t base = 0, base_byte = 0;
  auto stretch = [&](std::size_t from, std::size_t from_byte) {
    base = from;
    base_byte = from_byte;
    const std::size_t end_byte = skip_chars(content, from_byte, 2 * budget);
    return CharIndex(content.substr(base_byte, end_byte - base_byte));
  };
  CharIndex index = stretch(0, 0);

  std::size_t start = 0;
  std::size_t part = 0;
  while (true) {
    if (start + budget > base + index.size() && base + index.size() < n) {
      index = stretch(start, base_byte + index.byte_of(start - base));
    }
    // Positions below are relative to the stretch.
    const std::size_t s = start - base;
    std::size_t e = std::min(start + budget, n) - base;
    // Each shrink makes a window of two or more characters shorter.
    while (e > s + 1 && p + index.estimate(s, e) > MAX_CHUNK_TOKENS) {
      e = s + std::max<std::size_t>(1, (e - s) * 9 / 10);
    }
    if (base + e < n) {
      if (const auto ws = index.last_ws(s, e); ws && *ws - s > cut_threshold) e = *ws;
    }
    std::size_t b = s, t = e;
    while (b < t && index.is_ws(b)) ++b;
    while (t > b && index.is_ws(t - 1)) --t;
    if (b < t) {
      const std::string_view window = index.slice(b, t);
      // The id becomes "{id}-{part}".
      file.budget.charge(fixed + section.id.size() + 1 + digits(part) + prefix.size() + window.size());
      Chunk piece = make_chunk(file, section, section.headings, fmt::format("{}-{}", section.id, part++));
      piece.text.reserve(prefix.size() + window.size());
      piece.text.append(prefix).append(window);
      out.push_back(std::move(piece));
    }
    const std::size_t end = base + e;
    if (end >= n) break;
    const std::size_t next = end > overlap ? end - overlap : 0;
    start = next > start ? next : end;
  }
}

// Appends the chunks of one section, or nothing when its content is blank.
// The content is body[content_begin, content_end); the section, from which
// the lines are taken, is body[section_start, section_end).
void push_section_chunk(FileContext& file, std::size_t content_begin, std::size_t content_end,
                        std::size_t section_start, std::size_t section_end, const std::vector<std::string>& stack,
                        std::vector<Chunk>& out) {
  const std::string_view content =
      content_begin < content_end ? util::trim(file.body.substr(content_begin, content_end - content_begin))
                                  : std::string_view();
  if (content.empty()) return;
  Section section;
  for (const std::string& h : stack) {
    if (!h.empty()) section.headings.push_back(h);
  }
  section.content = content;
  section.id = chunk_id(file.source_path, section.headings, content);
  // A repeated section (same heading path, same content) gets "-occN".
  std::size_t& count = file.seen[section.id];
  if (count > 0) section.id = fmt::format("{}-occ{}", section.id, count);
  ++count;
  section.start_line = file.line_of(section_start);
  const std::string_view text = util::trim_end(file.body.substr(section_start, section_end - section_start));
  section.end_line = file.line_of(section_start + text.size());
  push_split(file, std::move(section), out);
}

}  // namespace

std::uint64_t estimate_tokens(std::string_view text) { return std::max<std::uint64_t>(word_quarters(text), 1); }

std::uint64_t max_chunk_bytes(std::size_t file_bytes) {
  return kChunkBytesPerFileByte * static_cast<std::uint64_t>(file_bytes) + kChunkBytesBase;
}

std::vector<Chunk> chunk_markdown(std::string_view source_path, std::string_view text) {
  return chunk_markdown(source_path, text, max_chunk_bytes(text.size()));
}

std::vector<Chunk> chunk_markdown(std::string_view source_path, std::string_view text, std::uint64_t max_bytes) {
  const std::size_t file_bytes = text.size();
  // A leading byte-order mark is an encoding signature, not text; it holds no
  // line feed, so line numbers are unchanged.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  FrontMatter fm = split_front_matter(text);
  std::shared_ptr<const nlohmann::json> front_matter;
  if (!fm.metadata.empty()) front_matter = std::make_shared<const nlohmann::json>(std::move(fm.metadata));
  FileContext file{source_path, fm.body, front_matter, fm.line_offset, {}, 0, ChunkBudget(max_bytes, file_bytes), {}};
  file.record_bytes = source_path.size() + metadata_bytes_around_keys(front_matter);
  for (std::size_t i = fm.body.find('\n'); i != std::string_view::npos; i = fm.body.find('\n', i + 1)) {
    file.line_feeds.push_back(i);
  }

  std::vector<Chunk> chunks;
  std::vector<std::string> stack;
  std::size_t prev_start = 0, prev_end = 0;
  for (HeadingSpan& h : parse_headings(fm.body)) {
    push_section_chunk(file, prev_end, h.start, prev_start, h.start, stack, chunks);
    const std::size_t parent_levels = static_cast<std::size_t>(h.level - 1);
    stack.resize(parent_levels);  // cuts deeper levels, or pads missing ones with empty texts
    stack.push_back(std::move(h.text));
    prev_end = h.end;
    prev_start = h.start;
  }
  push_section_chunk(file, prev_end, fm.body.size(), prev_start, fm.body.size(), stack, chunks);
  for (std::size_t i = 0; i < chunks.size(); ++i) chunks[i].chunk_index = i;
  return chunks;
}

}  // namespace quarnel::index
