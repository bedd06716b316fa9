#include "main/eval_cases.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace quarnel::cli {
namespace {

// A JSON reader for exactly the cases-file shape. It keeps byte offsets so
// that every message can name the line and column where reading stopped.
class CasesReader {
 public:
  explicit CasesReader(std::string_view text) : text_(text) {}

  std::vector<EvalCase> read_file() {
    // Values are skipped recursively, so the nesting is bounded first.
    if (const auto at = util::json_too_deep_at(text_)) fail("recursion limit exceeded", *at);
    skip_ws();
    if (peek() != '[') fail_type("a sequence");
    ++pos_;
    std::vector<EvalCase> cases;
    skip_ws();
    if (peek() == ']') {
      ++pos_;
    } else {
      while (true) {
        cases.push_back(read_case());
        if (!next_element(']', "a list")) break;
      }
    }
    skip_ws();
    if (pos_ < text_.size()) fail("trailing characters", pos_);
    return cases;
  }

 private:
  [[noreturn]] void fail(std::string_view what, std::size_t at) const {
    at = std::min(at, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    const std::size_t column = 1 + util::char_count(text_.substr(line_start, at - line_start));
    throw Error(fmt::format("{} at line {} column {}", what, line, column));
  }

  // Reads the value that stands where another was expected, to name it.
  [[noreturn]] void fail_type(std::string_view expected) {
    const std::size_t start = pos_;
    const std::string found = describe_value();
    fail(fmt::format("invalid type: {}, expected {}", found, expected), start);
  }

  // 0 at the end of the text, which no valid token begins with.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void skip_ws() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // After a list element or an object member: true on ',' (another one
  // follows), false on `close` (consumed).
  bool next_element(char close, std::string_view what) {
    skip_ws();
    if (pos_ >= text_.size()) fail(fmt::format("EOF while parsing {}", what), pos_);
    if (text_[pos_] == ',') {
      ++pos_;
      skip_ws();
      return true;
    }
    if (text_[pos_] == close) {
      ++pos_;
      return false;
    }
    fail(fmt::format("expected `,` or `{}`", close), pos_);
  }

  EvalCase read_case() {
    skip_ws();
    if (peek() == '{') return read_case_object();
    if (peek() == '[') return read_case_array();
    fail_type("struct EvalCase");
  }

  EvalCase read_case_object() {
    ++pos_;  // '{'
    std::optional<std::string> query;
    std::optional<std::vector<std::string>> relevant;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
    } else {
      while (true) {
        if (pos_ >= text_.size()) fail("EOF while parsing an object", pos_);
        if (peek() != '"') fail("key must be a string", pos_);
        const std::size_t key_at = pos_;
        const std::string key = read_string();
        skip_ws();
        if (pos_ >= text_.size()) fail("EOF while parsing an object", pos_);
        if (peek() != ':') fail("expected `:`", pos_);
        ++pos_;
        skip_ws();
        if (key == "query") {
          if (query) fail("duplicate field `query`", key_at);
          query = read_string_value();
        } else if (key == "relevant") {
          if (relevant) fail("duplicate field `relevant`", key_at);
          relevant = read_citations();
        } else {
          skip_value();
        }
        if (!next_element('}', "an object")) break;
      }
    }
    const std::size_t close_at = pos_ - 1;
    if (!query) fail("missing field `query`", close_at);
    if (!relevant) fail("missing field `relevant`", close_at);
    return EvalCase{std::move(*query), std::move(*relevant)};
  }

  EvalCase read_case_array() {
    constexpr std::string_view kExpected = "struct EvalCase with 2 elements";
    ++pos_;  // '['
    skip_ws();
    if (peek() == ']') fail(fmt::format("invalid length 0, expected {}", kExpected), pos_);
    EvalCase c;
    c.query = read_string_value();
    if (!next_element(']', "a list")) fail(fmt::format("invalid length 1, expected {}", kExpected), pos_ - 1);
    c.relevant = read_citations();
    std::size_t count = 2;
    while (next_element(']', "a list")) {
      skip_value();
      ++count;
    }
    if (count != 2) fail(fmt::format("invalid length {}, expected {}", count, kExpected), pos_ - 1);
    return c;
  }

  std::vector<std::string> read_citations() {
    if (peek() != '[') fail_type("a sequence");
    ++pos_;
    std::vector<std::string> out;
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return out;
    }
    while (true) {
      out.push_back(read_string_value());
      if (!next_element(']', "a list")) return out;
    }
  }

  std::string read_string_value() {
    if (peek() != '"') fail_type("a string");
    return read_string();
  }

  // A whole value of any kind, described the way type errors name it.
  std::string describe_value() {
    switch (peek()) {
      case '"':
        return fmt::format("string \"{}\"", read_string());
      case '{':
        skip_value();
        return "map";
      case '[':
        skip_value();
        return "sequence";
      default: {
        const std::size_t start = pos_;
        skip_value();
        const std::string_view token = text_.substr(start, pos_ - start);
        if (token == "null") return "null";
        if (token == "true" || token == "false") return fmt::format("boolean `{}`", token);
        return fmt::format("number `{}`", token);
      }
    }
  }

  void skip_value() {
    skip_ws();
    if (pos_ >= text_.size()) fail("EOF while parsing a value", pos_);
    const char c = text_[pos_];
    if (c == '"') {
      read_string();
    } else if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      const std::string_view what = c == '[' ? "a list" : "an object";
      ++pos_;
      skip_ws();
      if (peek() == close) {
        ++pos_;
        return;
      }
      do {
        if (c == '{') {
          if (pos_ >= text_.size()) fail("EOF while parsing an object", pos_);
          if (peek() != '"') fail("key must be a string", pos_);
          read_string();
          skip_ws();
          if (peek() != ':') fail(pos_ >= text_.size() ? "EOF while parsing an object" : "expected `:`", pos_);
          ++pos_;
        }
        skip_value();
      } while (next_element(close, what));
    } else if (c == 't') {
      read_literal("true");
    } else if (c == 'f') {
      read_literal("false");
    } else if (c == 'n') {
      read_literal("null");
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      read_number();
    } else {
      fail("expected value", pos_);
    }
  }

  void read_literal(std::string_view word) {
    for (const char expected : word) {
      if (pos_ >= text_.size()) fail("EOF while parsing a value", pos_);
      if (text_[pos_] != expected) fail("expected value", pos_);
      ++pos_;
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void read_number() {
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      fail("invalid number", pos_);
    }
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) fail("invalid number", pos_);
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) fail("invalid number", pos_);
      while (is_digit(peek())) ++pos_;
    }
  }

  unsigned read_hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) fail("EOF while parsing a string", pos_);
      const char c = text_[pos_];
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("invalid escape", pos_);
      }
      value = value * 16 + digit;
      ++pos_;
    }
    return value;
  }

  // At '"'; returns the decoded text and stops after the closing quote.
  std::string read_string() {
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) fail("EOF while parsing a string", pos_);
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      }
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      const std::size_t escape_at = pos_;
      ++pos_;
      if (pos_ >= text_.size()) fail("EOF while parsing a string", pos_);
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t code = read_hex4();
          if (code >= 0xDC00 && code <= 0xDFFF) fail("lone trailing surrogate in hex escape", escape_at);
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape", escape_at);
            pos_ += 2;
            const char32_t low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape", escape_at);
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          util::append_utf8(out, code);
          break;
        }
        default:
          fail("invalid escape", escape_at);
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<EvalCase> parse_eval_cases(std::string_view text) { return CasesReader(text).read_file(); }

CaseScore score_case(const EvalCase& c, std::span<const std::string> cites, std::uint64_t limit) {
  const auto relevant = [&](const std::string& cite) {
    return std::find(c.relevant.begin(), c.relevant.end(), cite) != c.relevant.end();
  };
  if (c.relevant.empty()) return CaseScore{cites.empty() ? 1.0 : 0.0, 0.0};
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(limit, cites.size()));
  const std::size_t found = static_cast<std::size_t>(std::count_if(cites.begin(), cites.begin() + k, relevant));
  CaseScore score;
  score.recall = static_cast<double>(found) / static_cast<double>(c.relevant.size());
  for (std::size_t i = 0; i < cites.size(); ++i) {
    if (relevant(cites[i])) {
      score.reciprocal_rank = 1.0 / static_cast<double>(i + 1);
      break;
    }
  }
  return score;
}

}  // namespace quarnel::cli
