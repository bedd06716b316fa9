#include "index/yaml_reader.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "util/unicode.hpp"

namespace quarnel::index {
namespace {

using nlohmann::json;

// Thrown inside the conversion when the text has no JSON form or is too big.
struct NoJsonForm {};

bool all_digits(std::string_view s, std::size_t from, int base) {
  if (from >= s.size()) return false;
  for (std::size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = base == 8    ? (c >= '0' && c <= '7')
                    : base == 10 ? (c >= '0' && c <= '9')
                                 : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!ok) return false;
  }
  return true;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    return all_digits(s, i, 10);
  }
  return i == s.size();
}

json integer_value(std::string_view digits, bool negative, int base) {
  const std::string text(digits);
  errno = 0;
  char* end = nullptr;
  if (negative) {
    const long long v = std::strtoll(("-" + text).c_str(), &end, base);
    if (errno == 0) return v;
  } else {
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (errno == 0) {
      if (v <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<std::int64_t>(v);
      return static_cast<std::uint64_t>(v);
    }
  }
  // Too large for 64 bits: keep the magnitude as a float.
  const double d = std::strtod(((negative ? "-" : "") + text).c_str(), nullptr);
  if (base != 10 || !std::isfinite(d)) throw NoJsonForm{};
  return d;
}

// The plain scalars that stand for no value at all.
bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// A plain scalar typed by the YAML 1.2 core schema.
json plain_scalar(const std::string& s) {
  if (is_null_text(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  const bool sign = s[0] == '-' || s[0] == '+';
  const bool negative = s[0] == '-';
  if (all_digits(s, sign ? 1 : 0, 10)) return integer_value(std::string_view(s).substr(sign ? 1 : 0), negative, 10);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_digits(s, 2, 8)) {
    return integer_value(std::string_view(s).substr(2), false, 8);
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_digits(s, 2, 16)) {
    return integer_value(std::string_view(s).substr(2), false, 16);
  }
  if (is_core_float(s)) {
    const double d = std::strtod(s.c_str(), nullptr);
    if (!std::isfinite(d)) throw NoJsonForm{};
    return d;
  }
  std::string_view rest(s);
  if (sign) rest.remove_prefix(1);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    throw NoJsonForm{};  // JSON has no infinities or NaN
  }
  return s;
}

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// An untagged plain scalar, or one with a core-schema tag other than str, is
// typed; quoted and block scalars, "!" and application tags keep the text.
json scalar_value(const yaml_char_t* tag, bool plain, const std::string& text) {
  if (tag == nullptr) return plain ? plain_scalar(text) : json(text);
  const std::string_view t(reinterpret_cast<const char*>(tag));
  if (t.starts_with(kCoreTagPrefix) && t != "tag:yaml.org,2002:str") return plain_scalar(text);
  return text;
}

std::string text_of(const yaml_char_t* s) { return s == nullptr ? std::string() : reinterpret_cast<const char*>(s); }

// libyaml reads YAML 1.1, which takes U+0085, U+2028 and U+2029 for line
// breaks; YAML 1.2, whose core schema types our scalars, reads them as
// ordinary characters. Before parsing, each is swapped for a private-use
// character that the text neither holds nor could write as a \U escape, and
// every key and scalar is swapped back, so they stay ordinary characters.
class BreakSwap {
 public:
  explicit BreakSwap(std::string_view yaml) {
    if (yaml.find("\xC2\x85") == std::string_view::npos && yaml.find("\xE2\x80\xA8") == std::string_view::npos &&
        yaml.find("\xE2\x80\xA9") == std::string_view::npos) {
      return;
    }
    const std::string lower = util::ascii_lowercase(yaml);
    std::size_t found = 0;
    for (char32_t c = kFirstCandidate; c < kFirstCandidate + 64 && found < 3; ++c) {
      const std::string raw = encode(c);
      const std::string escaped = fmt::format("{:08x}", static_cast<std::uint32_t>(c));
      if (yaml.find(raw) != std::string_view::npos || lower.find(escaped) != std::string::npos) continue;
      placeholders_[found++] = raw;
    }
    // Only a text written to hold nearly every candidate gets here; it keeps
    // the YAML 1.1 reading, which is safe, merely different.
    if (found < 3) return;
    std::string swapped(yaml);
    for (std::size_t i = 0; i < 3; ++i) replace_all(swapped, kBreaks[i], placeholders_[i]);
    text_ = std::move(swapped);
    active_ = true;
  }

  // The text to parse.
  std::string_view text(std::string_view yaml) const { return active_ ? std::string_view(text_) : yaml; }

  // Puts the original characters back into a key or scalar.
  void restore(std::string& s) const {
    if (!active_) return;
    for (std::size_t i = 0; i < 3; ++i) replace_all(s, placeholders_[i], kBreaks[i]);
  }

 private:
  static constexpr char32_t kFirstCandidate = 0xF0000;  // plane 15, private use
  static constexpr std::string_view kBreaks[3] = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};

  static std::string encode(char32_t c) {
    std::string out;
    util::append_utf8(out, c);
    return out;
  }

  static void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }

  std::string placeholders_[3];
  std::string text_;
  bool active_ = false;
};

class Parser {
 public:
  explicit Parser(std::string_view yaml) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (!ok_) return;
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event into `event` (which the caller deletes); false on a
  // syntax error.
  bool next(yaml_event_t& event) { return ok_ && yaml_parser_parse(&parser_, &event) != 0; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t& get() { return event_; }

 private:
  yaml_event_t event_{};
};

// A finished node that an alias may name again.
struct Anchored {
  std::optional<json> value;  // none for a key that has no JSON value (".inf")
  std::size_t values = 0;  // JSON values it holds, itself included
  std::size_t bytes = 0;   // text bytes of its keys and scalars
  std::size_t height = 0;  // nesting levels below and at it; 0 for a scalar
  std::optional<std::string> key;  // the text of a non-null scalar, which may be a key
};

// A mapping or sequence still being read.
struct Open {
  json value;
  std::string anchor;  // empty without one
  std::size_t values_at_start = 0;
  std::size_t bytes_at_start = 0;
  std::size_t height = 1;
  std::optional<std::string> key;  // in a mapping: the key that waits for its value
};

// Builds the JSON value from the event stream without recursion, so that
// nesting costs heap within MAX_YAML_DEPTH, never stack.
class Converter {
 public:
  // `swap` must outlive the converter.
  explicit Converter(const BreakSwap& swap) : swap_(swap) {}

  // Consumes one event; throws NoJsonForm.
  void feed(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        if (++documents_ > 1) throw NoJsonForm{};
        break;
      case YAML_MAPPING_START_EVENT:
        open(json::object(), e.data.mapping_start.anchor);
        break;
      case YAML_SEQUENCE_START_EVENT:
        open(json::array(), e.data.sequence_start.anchor);
        break;
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT:
        close();
        break;
      case YAML_SCALAR_EVENT:
        scalar(e);
        break;
      case YAML_ALIAS_EVENT:
        alias(text_of(e.data.alias.anchor));
        break;
      default:
        break;
    }
  }

  std::optional<json> take_root() { return std::move(root_); }

 private:
  bool expects_key() const {
    return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key.has_value();
  }

  void count(std::size_t values, std::size_t bytes) {
    values_ += values;
    bytes_ += bytes;
    if (values_ > MAX_YAML_VALUES || bytes_ > MAX_YAML_TEXT_BYTES) throw NoJsonForm{};
  }

  void set_key(std::string key) {
    count(0, key.size());
    Open& top = stack_.back();
    if (top.value.contains(key)) throw NoJsonForm{};  // YAML forbids repeated keys
    top.key = std::move(key);
  }

  void open(json empty, const yaml_char_t* anchor) {
    if (expects_key()) throw NoJsonForm{};  // JSON keys are text
    if (stack_.empty() && (!empty.is_object() || root_)) throw NoJsonForm{};
    if (stack_.size() >= MAX_YAML_DEPTH) throw NoJsonForm{};
    Open node;
    node.value = std::move(empty);
    node.anchor = text_of(anchor);
    // From here until the node is finished, an alias to its anchor would
    // make a cycle; without the entry such an alias finds nothing.
    if (!node.anchor.empty()) anchors_.erase(node.anchor);
    node.values_at_start = values_;
    node.bytes_at_start = bytes_;
    count(1, 0);
    stack_.push_back(std::move(node));
  }

  void close() {
    if (stack_.empty()) throw NoJsonForm{};
    Open node = std::move(stack_.back());
    stack_.pop_back();
    if (!node.anchor.empty()) {
      anchors_[node.anchor] =
          Anchored{node.value, values_ - node.values_at_start, bytes_ - node.bytes_at_start, node.height, std::nullopt};
    }
    attach(std::move(node.value), node.height);
  }

  void scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    std::string text(reinterpret_cast<const char*>(s.value), s.length);
    swap_.restore(text);
    if (!util::is_valid_utf8(text)) throw NoJsonForm{};
    const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
    // An untagged plain null is a node without a value, not a text.
    const bool null_node = s.tag == nullptr && plain && is_null_text(text);
    const std::string anchor = text_of(s.anchor);
    if (expects_key()) {
      if (null_node) throw NoJsonForm{};
      if (!anchor.empty()) {
        std::optional<json> value;
        try {
          value = scalar_value(s.tag, plain, text);
        } catch (const NoJsonForm&) {
        }
        anchors_[anchor] = Anchored{std::move(value), 1, text.size(), 0, text};
      }
      set_key(std::move(text));
      return;
    }
    if (stack_.empty()) throw NoJsonForm{};  // the top level is not a mapping
    json value = scalar_value(s.tag, plain, text);
    count(1, text.size());
    if (!anchor.empty()) {
      anchors_[anchor] =
          Anchored{value, 1, text.size(), 0, null_node ? std::nullopt : std::optional<std::string>(text)};
    }
    attach(std::move(value), 0);
  }

  void alias(const std::string& name) {
    const auto it = anchors_.find(name);
    if (it == anchors_.end()) throw NoJsonForm{};  // unknown, or the node is still open
    const Anchored& a = it->second;
    if (expects_key()) {
      if (!a.key) throw NoJsonForm{};
      set_key(*a.key);
      return;
    }
    if (stack_.empty() || !a.value) throw NoJsonForm{};
    if (stack_.size() + a.height > MAX_YAML_DEPTH) throw NoJsonForm{};
    count(a.values, a.bytes);  // checked before the copy is made
    attach(*a.value, a.height);
  }

  // Hands a finished node of nesting `height` to its parent.
  void attach(json value, std::size_t height) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Open& top = stack_.back();
    top.height = std::max(top.height, height + 1);
    if (top.value.is_array()) {
      top.value.push_back(std::move(value));
    } else {
      top.value[*top.key] = std::move(value);
      top.key.reset();
    }
  }

  const BreakSwap& swap_;
  std::vector<Open> stack_;
  std::map<std::string, Anchored> anchors_;
  std::optional<json> root_;
  std::size_t values_ = 0;
  std::size_t bytes_ = 0;
  int documents_ = 0;
};

}  // namespace

std::optional<json> read_yaml_mapping(std::string_view yaml) {
  const BreakSwap swap(yaml);
  Parser parser(swap.text(yaml));
  Converter converter(swap);
  try {
    while (true) {
      Event event;
      if (!parser.next(event.get())) return std::nullopt;
      if (event.get().type == YAML_STREAM_END_EVENT) break;
      converter.feed(event.get());
    }
  } catch (const NoJsonForm&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return converter.take_root();
}

}  // namespace quarnel::index
