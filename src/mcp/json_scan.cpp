#include "mcp/json_scan.hpp"

#include <vector>

#include "util/unicode.hpp"

namespace quarnel::mcp {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \u escape at `at`, or -1 when there is none.
int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over JSON text that checks its grammar without building
// anything. Each method reads one piece at the cursor and returns false,
// with the cursor anywhere, when the text does not have that piece there.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t at() const { return at_; }
  bool done() const { return at_ == text_.size(); }

  void skip_white_space() {
    while (at_ < text_.size() && is_json_space(text_[at_])) ++at_;
  }

  bool take(char c) {
    skip_white_space();
    if (at_ == text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  bool string() {
    if (at_ == text_.size() || text_[at_] != '"') return false;
    for (++at_; at_ < text_.size(); ++at_) {
      if (text_[at_] == '\\') {
        ++at_;
      } else if (text_[at_] == '"') {
        ++at_;
        return true;
      }
    }
    return false;
  }

  // A key and its colon, at the start of a member.
  bool key() {
    skip_white_space();
    return string() && take(':');
  }

  // One value of any depth. Iterative: `closers` holds the closing bracket
  // of each open array or object.
  bool value() {
    std::vector<char> closers;
    for (;;) {
      skip_white_space();
      if (at_ == text_.size()) return false;
      const char c = text_[at_];
      if (c == '[' || c == '{') {
        ++at_;
        closers.push_back(c == '[' ? ']' : '}');
        if (!take(closers.back())) {
          if (closers.back() == '}' && !key()) return false;
          continue;  // the first element or member
        }
        closers.pop_back();
      } else if (!scalar()) {
        return false;
      }
      // A value has ended: close what it ends, then go on to the next
      // element or member.
      for (;;) {
        if (closers.empty()) return true;
        if (take(',')) {
          if (closers.back() == '}' && !key()) return false;
          break;
        }
        if (!take(closers.back())) return false;
        closers.pop_back();
      }
    }
  }

 private:
  bool scalar() {
    switch (text_[at_]) {
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ == text_.size() || !is_digit(text_[at_])) return false;
    if (text_[at_] == '0') {
      ++at_;
    } else {
      digits();
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  // One or more digits.
  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    return at_ > start;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::string_view repair_line(std::string_view line, std::string& storage) {
  std::string_view text = line;
  if (!util::is_valid_utf8(text)) {
    storage = util::to_valid_utf8(text);
    text = storage;
  }
  // Escapes are read left to right, as inside a string. Outside strings a
  // backslash is no JSON at all, so what is replaced there does not matter.
  for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    const int unit = escaped_unit(text, i);
    if (unit < 0) {
      i += 2;  // another escape; a backslash escapes the character after it
      continue;
    }
    if (is_high(unit) && is_low(escaped_unit(text, i + 6))) {
      i += 12;
      continue;
    }
    if (is_high(unit) || is_low(unit)) {
      if (text.data() != storage.data()) {
        storage.assign(text);
        text = storage;
      }
      storage.replace(i + 2, 4, "fffd");
    }
    i += 6;
  }
  return text;
}

bool scan_object(std::string_view text, const std::function<void(const RawMember&)>& member) {
  Scanner scan(text);
  if (!scan.take('{')) return false;
  if (!scan.take('}')) {
    do {
      scan.skip_white_space();
      const std::size_t key_start = scan.at();
      if (!scan.string()) return false;
      const std::string_view key = text.substr(key_start, scan.at() - key_start);
      if (!scan.take(':')) return false;
      scan.skip_white_space();
      const std::size_t value_start = scan.at();
      if (!scan.value()) return false;
      member({key, text.substr(value_start, scan.at() - value_start)});
    } while (scan.take(','));
    if (!scan.take('}')) return false;
  }
  // The JSON reader takes a NUL byte outside a string for the end of its
  // input, and ignores what follows; so does the scan.
  scan.skip_white_space();
  return scan.done() || text[scan.at()] == '\0';
}

std::string without_white_space(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (!is_json_space(c)) {
      out += c;
      in_string = c == '"';
    }
  }
  return out;
}

}  // namespace quarnel::mcp
