// The threads of `quarnel serve` under a narrowed CPU affinity mask.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/affinity.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_index.hpp"

namespace quarnel {
namespace {

// The CPUs each thread of process `pid` may run on.
std::vector<std::set<int>> thread_cpus(int pid) {
  std::vector<std::set<int>> threads;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      constexpr std::string_view kKey = "Cpus_allowed_list:";
      if (line.starts_with(kKey)) {
        const std::size_t start = line.find_first_not_of(" \t", kKey.size());
        threads.push_back(test::parse_cpu_list(line.substr(start)));
      }
    }
  }
  return threads;
}

TEST(ServeThreads, StayOnTheCpusOfTheMaskAndNumberAsMany) {
  test::TempDir dir;
  const test::RunOptions options = test::with_test_model(dir.path());
  test::write_test_index(dir / "q.db", std::vector{test::make_chunk("a.md", 0, {"A"}, "Apples and pears.", "")});
  const std::vector<int> allowed = test::allowed_cpus();
  std::vector<std::vector<int>> masks = {{allowed.back()}};
  if (allowed.size() >= 2) masks.push_back({allowed[0], allowed[1]});
  for (const std::vector<int>& mask : masks) {
    SCOPED_TRACE(::testing::PrintToString(mask));
    // The child inherits the mask of the thread that forks it; the test's
    // own threads keep theirs.
    std::unique_ptr<test::Child> child;
    std::thread([&] {
      test::restrict_calling_thread(mask);
      const std::vector<std::string> args = {"serve", "--db", (dir / "q.db").string()};
      child = std::make_unique<test::Child>(QUARNEL_BINARY, args, options.env);
    }).join();
    child->send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
    ASSERT_TRUE(child->read_line()) << child->err();
    child->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

    const std::vector<std::set<int>> threads = thread_cpus(child->pid());
    const std::set<int> mask_set(mask.begin(), mask.end());
    for (const std::set<int>& cpus : threads) {
      EXPECT_TRUE(std::includes(mask_set.begin(), mask_set.end(), cpus.begin(), cpus.end()))
          << ::testing::PrintToString(cpus);
    }
    // One runtime worker per CPU, as many intra-op threads of ONNX Runtime
    // less the caller's, the main thread and the stdin reader.
    EXPECT_LE(threads.size(), 2 * mask.size() + 1);

    child->close_stdin();
    EXPECT_EQ(child->wait(), 0) << child->err();
  }
}

}  // namespace
}  // namespace quarnel
