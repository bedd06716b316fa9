#include "index/run_index.hpp"

#include "util/error.hpp"

namespace quarnel::index {

void run_index(const IndexArgs&) { throw Error("the index command is not built yet"); }

}  // namespace quarnel::index
