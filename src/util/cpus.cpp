#include "util/cpus.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.hpp"
#include "util/file.hpp"

namespace quarnel::util {
namespace {

enum class CgroupVersion { kV1, kV2 };

// The process's cgroup: its path from the root of its hierarchy ("/a/b").
struct OwnCgroup {
  CgroupVersion version;
  std::string path;
};

// A mount of that hierarchy: which cgroup it shows (`root`) and where.
struct CgroupMount {
  std::string root;
  std::string point;
};

std::optional<std::string> read_optional(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The non-empty runs between spaces, tabs and line feeds.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = text.find_first_not_of(" \t\n", i);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(text.find_first_of(" \t\n", start), text.size());
    out.push_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

// A comma-separated list of controllers or mount options that names "cpu".
bool names_cpu(std::string_view list) {
  for (std::string_view item : split(list, ',')) {
    if (item == "cpu") return true;
  }
  return false;
}

// /proc/self/cgroup has a line "ID:CONTROLLERS:PATH" per hierarchy, "0::PATH"
// for the unified one. A v1 hierarchy with the cpu controller is where the
// kernel applies the quota, so it comes first.
std::optional<OwnCgroup> own_cgroup(std::string_view text) {
  std::optional<OwnCgroup> unified;
  for (std::string_view line : split(text, '\n')) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') continue;
    if (id == "0" && controllers.empty()) {
      unified = OwnCgroup{CgroupVersion::kV2, std::string(path)};
    } else if (names_cpu(controllers)) {
      return OwnCgroup{CgroupVersion::kV1, std::string(path)};
    }
  }
  return unified;
}

// mountinfo writes a space, tab, line feed or backslash in a path as "\ooo".
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// A mountinfo line is "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...]
// - TYPE SOURCE SUPER_OPTIONS". The first mount of `version`'s hierarchy:
// type cgroup2, or type cgroup with the cpu controller among its options.
std::optional<CgroupMount> cgroup_mount(std::string_view text, CgroupVersion version) {
  for (std::string_view line : split(text, '\n')) {
    const std::vector<std::string_view> fields = split(line, ' ');
    const auto dash = std::find(fields.begin() + std::min<std::size_t>(fields.size(), 6), fields.end(), "-");
    if (fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const bool wanted = version == CgroupVersion::kV2 ? type == "cgroup2" : type == "cgroup" && names_cpu(dash[3]);
    if (wanted) return CgroupMount{unescape(fields[3]), unescape(fields[4])};
  }
  return std::nullopt;
}

// Where `path` lies below `root`, as path components; nullopt when outside.
std::optional<std::vector<std::string_view>> components_below(std::string_view path, std::string_view root) {
  if (root != "/") {
    if (path.substr(0, root.size()) != root || (path.size() > root.size() && path[root.size()] != '/')) {
      return std::nullopt;
    }
    path.remove_prefix(root.size());
  }
  std::vector<std::string_view> components;
  for (std::string_view part : split(path, '/')) {
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") components.push_back(part);
  }
  return components;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::size_t> cpus_for(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<std::size_t>(*quota / *period + (*quota % *period != 0 ? 1 : 0));
}

// The one number a v1 file holds.
std::optional<std::int64_t> read_number(const std::filesystem::path& file) {
  const std::optional<std::string> text = read_optional(file);
  if (!text) return std::nullopt;
  const std::vector<std::string_view> parts = words(*text);
  return parts.size() == 1 ? parse_int(parts[0]) : std::nullopt;
}

// cgroup v1: cpu.cfs_quota_us is -1 where no quota is set.
std::optional<std::size_t> v1_quota(const std::filesystem::path& dir) {
  const std::optional<std::int64_t> quota = read_number(dir / "cpu.cfs_quota_us");
  if (!quota || *quota < 0) return std::nullopt;
  return cpus_for(quota, read_number(dir / "cpu.cfs_period_us"));
}

// cgroup v2: cpu.max is "QUOTA PERIOD", or "max PERIOD" where no quota is set.
std::optional<std::size_t> v2_quota(const std::filesystem::path& dir) {
  const std::optional<std::string> text = read_optional(dir / "cpu.max");
  if (!text) return std::nullopt;
  const std::vector<std::string_view> parts = words(*text);
  if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
  return cpus_for(parse_int(parts[0]), parse_int(parts[1]));
}

struct FreeCpuSet {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

}  // namespace

std::optional<std::size_t> cgroup_cpu_quota(const std::filesystem::path& root) {
  const std::optional<std::string> cgroup_text = read_optional(root / "proc/self/cgroup");
  const std::optional<OwnCgroup> own = cgroup_text ? own_cgroup(*cgroup_text) : std::nullopt;
  if (!own) return std::nullopt;
  const std::optional<std::string> mount_text = read_optional(root / "proc/self/mountinfo");
  const std::optional<CgroupMount> mount = mount_text ? cgroup_mount(*mount_text, own->version) : std::nullopt;
  if (!mount) return std::nullopt;

  // The mount shows its hierarchy from the cgroup `mount->root` down. A
  // process whose cgroup lies outside it (a container shown only its own
  // part) has its limits at the mount point, as far as it can see.
  const std::vector<std::string_view> below =
      components_below(own->path, mount->root).value_or(std::vector<std::string_view>{});
  const std::filesystem::path top = root / std::filesystem::path(mount->point).relative_path();
  std::optional<std::size_t> least;
  for (std::size_t depth = below.size() + 1; depth-- > 0;) {
    std::filesystem::path dir = top;
    for (std::size_t i = 0; i < depth; ++i) dir /= below[i];
    const std::optional<std::size_t> quota = own->version == CgroupVersion::kV1 ? v1_quota(dir) : v2_quota(dir);
    if (quota) least = std::min(*quota, least.value_or(*quota));
  }
  return least;
}

std::optional<std::size_t> affinity_cpus() {
  // The kernel refuses a set smaller than its own CPU mask with EINVAL, and a
  // large machine has more CPUs than a cpu_set_t holds.
  constexpr std::size_t kMostCpus = std::size_t{1} << 20;
  const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
  for (std::size_t n = std::max<std::size_t>(CPU_SETSIZE, configured > 0 ? configured : 0); n <= kMostCpus; n *= 2) {
    std::unique_ptr<cpu_set_t, FreeCpuSet> set(CPU_ALLOC(n));
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    if (::sched_getaffinity(0, size, set.get()) == 0) return static_cast<std::size_t>(CPU_COUNT_S(size, set.get()));
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::size_t available_cpus(const std::filesystem::path& root, std::size_t mask_cpus) {
  const std::size_t cpus = std::max<std::size_t>(mask_cpus, 1);
  const std::optional<std::size_t> quota = cgroup_cpu_quota(root);
  return quota ? std::min(cpus, *quota) : cpus;
}

std::size_t available_cpus() {
  static const std::size_t count =
      available_cpus("/", affinity_cpus().value_or(std::thread::hardware_concurrency()));
  return count;
}

}  // namespace quarnel::util
