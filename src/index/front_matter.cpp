#include "index/front_matter.hpp"

#include <oniguruma.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace quarnel::index {
namespace {

using nlohmann::json;

// The pattern is byte-oriented: its delimiters are ASCII and the dot matches
// any byte, so the match is the same as over characters for UTF-8 text, and
// ill-formed bytes cannot trip the engine.
class FrontMatterPattern {
 public:
  FrontMatterPattern() {
    static const char kPattern[] = R"((?s)^---\r?\n(.*?)\r?\n---\r?\n?)";
    OnigEncoding encodings[] = {ONIG_ENCODING_ASCII};
    onig_initialize(encodings, 1);
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(kPattern);
    if (onig_new(&regex_, p, p + sizeof(kPattern) - 1, ONIG_OPTION_NONE, ONIG_ENCODING_ASCII,
                 ONIG_SYNTAX_PERL, &info) != ONIG_NORMAL) {
      regex_ = nullptr;  // cannot happen for a fixed, tested pattern
    }
  }
  ~FrontMatterPattern() {
    if (regex_ != nullptr) onig_free(regex_);
  }
  FrontMatterPattern(const FrontMatterPattern&) = delete;
  FrontMatterPattern& operator=(const FrontMatterPattern&) = delete;

  // On a match at the start of `text`: the match length and the YAML group.
  bool match(std::string_view text, std::size_t& match_len, std::string_view& yaml) const {
    if (regex_ == nullptr) return false;
    std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(),
                                                             [](OnigRegion* r) { onig_region_free(r, 1); });
    // A match whose YAML fits the limit lies within its first bytes; looking
    // no further keeps a long file without a closing line cheap and cannot
    // change an acceptable match.
    const std::size_t reach = std::min(text.size(), MAX_FRONT_MATTER_BYTES + 64);
    const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
    const int len = onig_match(regex_, s, s + reach, s, region.get(), ONIG_OPTION_NONE);
    if (len < 0 || region->num_regs < 2 || region->beg[1] < 0) return false;
    match_len = static_cast<std::size_t>(len);
    yaml = text.substr(region->beg[1], region->end[1] - region->beg[1]);
    return true;
  }

 private:
  OnigRegex regex_ = nullptr;
};

const FrontMatterPattern& front_matter_pattern() {
  static const FrontMatterPattern pattern;
  return pattern;
}

// Thrown inside the conversion when a YAML value has no JSON form.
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

// A plain scalar typed by the YAML 1.2 core schema.
json plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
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

json scalar_value(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return node.Scalar();
  if (tag == "?" || tag.rfind("tag:yaml.org,2002:", 0) == 0) return plain_scalar(node.Scalar());
  return node.Scalar();  // an application tag: keep the text
}

// Converts `node`, counting every value against `budget`. Aliases let a
// small YAML text name one node many times; the budget stops such a text
// from expanding into an unbounded JSON value (a text within the byte limit
// holds far fewer nodes than the budget).
json to_json(const YAML::Node& node, std::size_t& budget) {
  if (budget == 0) throw NoJsonForm{};
  --budget;
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      return scalar_value(node);
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) out.push_back(to_json(item, budget));
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) throw NoJsonForm{};  // JSON keys are text
        const std::string& key = entry.first.Scalar();
        if (out.contains(key)) throw NoJsonForm{};  // YAML forbids duplicate keys
        out[key] = to_json(entry.second, budget);
      }
      return out;
    }
    case YAML::NodeType::Undefined:
      break;
  }
  throw NoJsonForm{};
}

std::optional<json> read_yaml_mapping(std::string_view yaml) {
  try {
    const std::vector<YAML::Node> docs = YAML::LoadAll(std::string(yaml));
    if (docs.size() != 1 || !docs[0].IsMap()) return std::nullopt;
    std::size_t budget = 2 * MAX_FRONT_MATTER_BYTES;
    return to_json(docs[0], budget);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  } catch (const NoJsonForm&) {
    return std::nullopt;
  }
}

}  // namespace

FrontMatter split_front_matter(std::string_view text) {
  FrontMatter out;
  out.body = text;
  if (!(text.starts_with("---\n") || text.starts_with("---\r\n"))) return out;
  std::size_t match_len = 0;
  std::string_view yaml;
  if (!front_matter_pattern().match(text, match_len, yaml)) return out;
  if (yaml.size() > MAX_FRONT_MATTER_BYTES) return out;
  std::optional<json> mapping = read_yaml_mapping(yaml);
  if (!mapping) return out;
  out.metadata = std::move(*mapping);
  out.body = text.substr(match_len);
  out.line_offset = static_cast<std::size_t>(std::count(text.begin(), text.begin() + match_len, '\n'));
  return out;
}

}  // namespace quarnel::index
