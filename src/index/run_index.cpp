#include "index/run_index.hpp"

#include "index/collect.hpp"
#include "util/error.hpp"

namespace quarnel::index {

void run_index(const IndexArgs& args) {
  const std::vector<Chunk> chunks = collect_chunks(args.input, args.sync);
  if (args.dry_run) {
    print_dry_run(args.input, chunks);
    return;
  }
  throw Error("the index command is not built yet");
}

}  // namespace quarnel::index
