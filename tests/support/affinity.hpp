#pragma once

#include <set>
#include <string_view>
#include <vector>

// CPU affinity masks for tests that narrow what a thread or a child may use.
namespace quarnel::test {

// The CPUs the calling thread may run on, in ascending order.
std::vector<int> allowed_cpus();

// Lets the calling thread, and the children it forks from now on, run on
// `cpus` only. Throws std::runtime_error when the system refuses.
void restrict_calling_thread(const std::vector<int>& cpus);

// The CPUs of a list as /proc writes it, such as "0-2,5".
std::set<int> parse_cpu_list(std::string_view list);

}  // namespace quarnel::test
