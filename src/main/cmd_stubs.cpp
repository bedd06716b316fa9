// Drivers of the subcommands that are not built yet. Each moves to its own
// cmd_*.cpp file when it is built.
#include "main/commands.hpp"
#include "util/error.hpp"

namespace quarnel::cli {
namespace {

[[noreturn]] void not_built(const char* command) {
  throw Error(std::string("the ") + command + " command is not built yet");
}

}  // namespace

void run_serve(const ServeArgs&) { not_built("serve"); }

}  // namespace quarnel::cli
