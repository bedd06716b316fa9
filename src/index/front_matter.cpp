#include "index/front_matter.hpp"

#include <oniguruma.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "index/yaml_reader.hpp"

namespace quarnel::index {
namespace {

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

}  // namespace

FrontMatter split_front_matter(std::string_view text) {
  FrontMatter out;
  out.body = text;
  if (!(text.starts_with("---\n") || text.starts_with("---\r\n"))) return out;
  std::size_t match_len = 0;
  std::string_view yaml;
  if (!front_matter_pattern().match(text, match_len, yaml)) return out;
  if (yaml.size() > MAX_FRONT_MATTER_BYTES) return out;
  std::optional<nlohmann::json> mapping = read_yaml_mapping(yaml);
  if (!mapping) return out;
  out.metadata = std::move(*mapping);
  out.body = text.substr(match_len);
  out.line_offset = static_cast<std::size_t>(std::count(text.begin(), text.begin() + match_len, '\n'));
  return out;
}

}  // namespace quarnel::index
