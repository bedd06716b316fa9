#pragma once

#include <fmt/format.h>

#include <string>

namespace quarnel::test {

// A YAML mapping of nine levels of nine aliases over `leaf` ("billion
// laughs"): fully expanded, its last level alone holds 9^9 copies of `leaf`.
inline std::string alias_bomb(const std::string& leaf) {
  std::string yaml = "l0: &l0 " + leaf + "\n";
  for (int level = 1; level <= 9; ++level) {
    std::string items;
    for (int i = 0; i < 9; ++i) items += fmt::format("{}*l{}", i ? ", " : "", level - 1);
    yaml += fmt::format("l{0}: &l{0} [{1}]\n", level, items);
  }
  return yaml;
}

}  // namespace quarnel::test
