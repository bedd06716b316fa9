#include "util/cpus.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/affinity.hpp"
#include "support/temp_dir.hpp"

namespace quarnel::util {
namespace {

// Mount lines as the kernel writes them.
constexpr const char* kV2Mount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* kV1Mounts =
    "25 23 0:22 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
    "32 25 0:28 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:13 - cgroup cgroup rw,memory\n"
    "33 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:14 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "34 25 0:30 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:10 - cgroup2 cgroup2 rw\n";
constexpr const char* kV1Cgroups = "3:memory:/user.slice\n2:cpu,cpuacct:/user.slice/job\n1:name=systemd:/x\n0::/x\n";
constexpr const char* kDirectory = "<directory>";

struct QuotaCase {
  const char* name;
  std::optional<std::string> cgroup;     // /proc/self/cgroup; nullopt: missing
  std::optional<std::string> mountinfo;  // /proc/self/mountinfo
  std::map<std::string, std::string> files;  // below the root; kDirectory makes a directory
  std::size_t mask_cpus;
  std::size_t expected;
};

TEST(AvailableCpus, LowersTheMaskToTheCgroupQuota) {
  const std::vector<QuotaCase> cases = {
      {"v2 without quota", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "max 100000\n"}}, 8, 8},
      {"v2 quota of one and a half CPUs",
       "0::/app\n",
       kV2Mount,
       {{"sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
       8,
       2},
      {"v2 quota of half a CPU", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "50000 100000\n"}}, 8, 1},
      {"v2 quota of exactly three CPUs", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "300000 100000"}}, 8, 3},
      {"v2 quota above the mask", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "1600000 100000\n"}}, 4, 4},
      {"v2 parent smaller than the process's level",
       "0::/a/b/c\n",
       kV2Mount,
       {{"sys/fs/cgroup/a/b/c/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "600000 100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "250000 100000\n"}},
       8,
       3},
      {"v2 process's level smaller than its parent",
       "0::/a/b\n",
       kV2Mount,
       {{"sys/fs/cgroup/a/b/cpu.max", "200000 100000\n"}, {"sys/fs/cgroup/a/cpu.max", "500000 100000\n"}},
       8,
       2},
      {"v2 with a cgroup namespace", "0::/\n", kV2Mount, {{"sys/fs/cgroup/cpu.max", "200000 100000\n"}}, 8, 2},
      {"v2 mount point written with an escape",
       "0::/app\n",
       "30 23 0:26 / /sys/fs/cgroup\\040x rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup x/app/cpu.max", "100000 100000\n"}},
       8,
       1},
      {"v2 cgroup outside the mount's root: the mount point holds its limit",
       "0::/../elsewhere\n",
       kV2Mount,
       {{"sys/fs/cgroup/cpu.max", "200000 100000\n"}, {"sys/fs/cgroup/elsewhere/cpu.max", "100000 100000\n"}},
       8,
       2},
      {"v1 without quota",
       kV1Cgroups,
       kV1Mounts,
       {{"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_period_us", "100000\n"}},
       8,
       8},
      {"v1 quota",
       kV1Cgroups,
       kV1Mounts,
       {{"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_period_us", "100000\n"}},
       8,
       3},
      {"v1 quota on a parent level",
       kV1Cgroups,
       kV1Mounts,
       {{"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "50000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n"}},
       8,
       1},
      {"v1 is read before the unified hierarchy, which holds no cpu controller",
       kV1Cgroups,
       kV1Mounts,
       {{"sys/fs/cgroup/unified/x/cpu.max", "100000 100000\n"}},
       8,
       8},
      {"v1 mount of a container's own cgroup",
       "5:cpuacct,cpu:/docker/abc/inner\n",
       "40 30 0:29 /docker/abc /sys/fs/cgroup/cpu ro,nosuid - cgroup cgroup rw,cpuacct,cpu\n",
       {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu/inner/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu/inner/cpu.cfs_period_us", "100000\n"}},
       8,
       2},
      {"v1 cpuacct alone is not the cpu controller",
       "4:cpuacct:/a\n0::/a\n",
       "33 25 0:29 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n",
       {{"sys/fs/cgroup/cpuacct/a/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpuacct/a/cpu.cfs_period_us", "100000\n"}},
       8,
       8},
      // Whatever cannot be read or understood sets no quota.
      {"no /proc/self/cgroup", std::nullopt, kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "100000 100000\n"}}, 8, 8},
      {"no mountinfo", "0::/app\n", std::nullopt, {{"sys/fs/cgroup/app/cpu.max", "100000 100000\n"}}, 8, 8},
      {"no cgroup mount", "0::/app\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", {}, 8, 8},
      {"no cpu.max", "0::/app\n", kV2Mount, {}, 8, 8},
      {"cpu.max unreadable", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", kDirectory}}, 8, 8},
      {"cgroup file of garbage", "nonsense\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "100000 100000\n"}}, 8, 8},
      {"mountinfo of garbage", "0::/app\n", "- cgroup2\n\n", {{"sys/fs/cgroup/app/cpu.max", "1 1\n"}}, 8, 8},
      {"cpu.max empty", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", ""}}, 8, 8},
      {"cpu.max without period", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "150000\n"}}, 8, 8},
      {"cpu.max period zero", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "150000 0\n"}}, 8, 8},
      {"cpu.max negative", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "-150000 100000\n"}}, 8, 8},
      {"cpu.max fraction", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "1.5 100000\n"}}, 8, 8},
      {"cpu.max letters", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "lots 100000\n"}}, 8, 8},
      {"cpu.max three fields", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "1 2 3\n"}}, 8, 8},
      {"cpu.max number past 64 bits",
       "0::/app\n",
       kV2Mount,
       {{"sys/fs/cgroup/app/cpu.max", "99999999999999999999 100000\n"}},
       8,
       8},
      {"garbage on one level, a quota on another",
       "0::/a/b\n",
       kV2Mount,
       {{"sys/fs/cgroup/a/b/cpu.max", "x y\n"}, {"sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
       8,
       2},
      {"v1 quota zero",
       kV1Cgroups,
       kV1Mounts,
       {{"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_quota_us", "0\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_period_us", "100000\n"}},
       8,
       8},
      {"v1 period missing",
       kV1Cgroups,
       kV1Mounts,
       {{"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_quota_us", "100000\n"}},
       8,
       8},
      {"v1 quota of two numbers",
       kV1Cgroups,
       kV1Mounts,
       {{"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_quota_us", "100000 100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_period_us", "100000\n"}},
       8,
       8},
      {"an empty mask still allows one", "0::/app\n", kV2Mount, {}, 0, 1},
      {"one CPU in the mask under a larger quota",
       "0::/app\n",
       kV2Mount,
       {{"sys/fs/cgroup/app/cpu.max", "400000 100000\n"}},
       1,
       1},
  };
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    if (c.cgroup) test::write_file(root / "proc/self/cgroup", *c.cgroup);
    if (c.mountinfo) test::write_file(root / "proc/self/mountinfo", *c.mountinfo);
    for (const auto& [path, content] : c.files) {
      if (content == kDirectory) {
        std::filesystem::create_directories(root / path);
      } else {
        test::write_file(root / path, content);
      }
    }
    EXPECT_EQ(available_cpus(root.path(), c.mask_cpus), c.expected);
  }
}

TEST(AvailableCpus, CountsTheCpusOfARestrictedMask) {
  const std::vector<int> allowed = test::allowed_cpus();
  ASSERT_FALSE(allowed.empty());
  std::vector<std::vector<int>> masks = {{allowed.front()}, {allowed.back()}, allowed};
  if (allowed.size() >= 3) masks.push_back({allowed[0], allowed[2]});
  for (const std::vector<int>& mask : masks) {
    SCOPED_TRACE(::testing::PrintToString(mask));
    // A thread of its own takes the mask, so the test's threads keep theirs.
    std::optional<std::size_t> counted;
    std::thread helper([&] {
      test::restrict_calling_thread(mask);
      counted = affinity_cpus();
    });
    helper.join();
    EXPECT_EQ(counted, mask.size());
  }
  EXPECT_EQ(affinity_cpus(), allowed.size());
}

}  // namespace
}  // namespace quarnel::util
