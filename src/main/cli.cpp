#include "main/cli.hpp"

#include <cstdio>

namespace quarnel::cli {

int main_entry(int, char**) {
  std::fputs("quarnel: not built yet\n", stderr);
  return 1;
}

}  // namespace quarnel::cli
