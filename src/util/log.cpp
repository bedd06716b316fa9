#include "util/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/unicode.hpp"

namespace quarnel::util {
namespace {

struct Directive {
  std::string target;  // empty: every target
  LogLevel level;
};

struct LogState {
  std::mutex mutex;
  bool installed = false;
  std::vector<Directive> directives;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

LogState& state() {
  static LogState s;
  return s;
}

std::optional<LogLevel> parse_level(std::string_view text) {
  const std::string word = ascii_lowercase(text);
  if (word == "trace") return LogLevel::kTrace;
  if (word == "debug") return LogLevel::kDebug;
  if (word == "info") return LogLevel::kInfo;
  if (word == "warn" || word == "warning") return LogLevel::kWarn;
  if (word == "error") return LogLevel::kError;
  if (word == "off") return LogLevel::kOff;
  return std::nullopt;
}

bool is_target(std::string_view text) {
  if (text.empty()) return false;
  for (const char ch : text) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '_' || ch == ':' || ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<Directive> parse_directive(std::string_view entry) {
  const auto eq = entry.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(entry)) return Directive{"", *level};
    // A bare target enables everything for it.
    if (is_target(entry)) return Directive{std::string(entry), LogLevel::kTrace};
    return std::nullopt;
  }
  const auto target = entry.substr(0, eq);
  const auto level = parse_level(entry.substr(eq + 1));
  if (!level || !is_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

// The level threshold of `target`: the directive with the longest matching
// target; a bare level matches everything.
LogLevel threshold(const std::vector<Directive>& directives, std::string_view target) {
  LogLevel level = LogLevel::kError;
  std::size_t best = 0;
  bool found = false;
  for (const auto& d : directives) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    if (!found || d.target.size() >= best) {
      level = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return level;
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return spdlog::level::trace;
    case LogLevel::kDebug: return spdlog::level::debug;
    case LogLevel::kInfo: return spdlog::level::info;
    case LogLevel::kWarn: return spdlog::level::warn;
    case LogLevel::kError: return spdlog::level::err;
    case LogLevel::kOff: break;
  }
  return spdlog::level::off;
}

// The logger of `target`, made on first use. REQUIRES: s.mutex held and
// logging installed.
spdlog::logger& logger_for(LogState& s, std::string_view target) {
  auto it = s.loggers.find(target);
  if (it == s.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
    logger->set_level(to_spdlog(threshold(s.directives, target)));
    it = s.loggers.emplace(std::string(target), std::move(logger)).first;
  }
  return *it->second;
}

}  // namespace

void install_logging(std::optional<std::string_view> directives) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.installed) return;
  if (directives && !is_valid_utf8(*directives)) directives.reset();
  if (directives) {
    std::string_view rest = *directives;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view entry = trim(rest.substr(0, comma));
      if (!entry.empty()) {
        if (auto d = parse_directive(entry)) {
          s.directives.push_back(std::move(*d));
        } else {
          std::fprintf(stderr, "ignoring invalid log filter directive `%.*s`\n", static_cast<int>(entry.size()),
                       entry.data());
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  s.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  s.sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v",
                                                                     spdlog::pattern_time_type::utc));
  s.installed = true;
}

bool log_enabled(std::string_view target, LogLevel level) {
  if (level == LogLevel::kOff) return false;
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  return s.installed && logger_for(s, target).should_log(to_spdlog(level));
}

void log_line(std::string_view target, LogLevel level, std::string_view message) {
  if (level == LogLevel::kOff) return;
  LogState& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(s.mutex);
    if (!s.installed) return;
    logger_for(s, target);
    logger = s.loggers.find(target)->second;
  }
  logger->log(to_spdlog(level), "{}", message);
}

}  // namespace quarnel::util
