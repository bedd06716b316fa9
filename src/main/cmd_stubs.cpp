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
void run_search(const SearchArgs&) { not_built("search"); }
void run_get(const GetArgs&) { not_built("get"); }
void run_eval(const EvalArgs&) { not_built("eval"); }
void run_status(const StatusArgs&) { not_built("status"); }
void run_validate(const ValidateArgs&) { not_built("validate"); }

}  // namespace quarnel::cli
