// The `serve` subcommand: load everything the MCP server needs, announce
// it on stderr and serve MCP over stdin and stdout until stdin ends.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "embed/embedder.hpp"
#include "main/commands.hpp"
#include "mcp/reload.hpp"
#include "mcp/server.hpp"
#include "mcp/service.hpp"
#include "remote/resolve.hpp"
#include "store/compat.hpp"
#include "store/rows.hpp"
#include "util/error.hpp"
#include "util/line_io.hpp"
#include "util/log.hpp"
#include "util/output.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace quarnel::cli {
namespace {

constexpr const char* kLogFilterVariable = "QUARNEL_LOG";

// The local database file of `db`. A Cloud Storage object is fetched into
// the local cache on a worker of the serve runtime, so no second runtime
// starts; the server then watches that copy and never fetches it again.
std::filesystem::path resolve_for_serve(std::string_view db, util::Runtime& runtime) {
  std::promise<std::filesystem::path> resolved;
  std::future<std::filesystem::path> result = resolved.get_future();
  runtime.spawn([&] {
    try {
      resolved.set_value(remote::resolve_db(db));
    } catch (...) {
      resolved.set_exception(std::current_exception());
    }
  });
  return result.get();
}

}  // namespace

void run_serve(const ServeArgs& args, util::Runtime& runtime) {
  const char* filter = std::getenv(kLogFilterVariable);
  util::install_logging(filter == nullptr ? std::nullopt : std::optional<std::string_view>(filter));
  mcp::prepare_allocator_for_reloads();

  const std::filesystem::path path = resolve_for_serve(args.db, runtime);
  store::Connection connection = store::open_read_only(path);
  const std::int64_t chunks = store::count_chunks(connection);
  if (chunks == 0) {
    throw Error(fmt::format("database {} has no documents; run index first", util::path_text(path)));
  }
  store::Corpus corpus = store::load_corpus(connection);
  embed::EmbedderPtr embedder = embed::load_embedder();
  std::unique_ptr<mcp::McpServer> server =
      mcp::server_new(std::move(connection), std::move(corpus), std::move(embedder), path);

  util::err("quarnel: serving MCP stdio ({} chunks from {}, hybrid search, {})\n", chunks, util::path_text(path),
            embed::kModelId);
  std::fflush(stderr);

  const mcp::Handler handler = mcp::mcp_handler(*server);
  util::LineReader in(0, "stdin");
  util::LineWriter out(1, "stdout");
  if (mcp::serve(handler, runtime, in, out) == mcp::SessionEnd::kAbandoned) {
    // Requests that outlived the grace time still run on workers and use
    // the server; nothing may be torn down under them, so the process ends
    // here, successfully, as a normal end of input would. A response still
    // blocked on a stdout nobody reads ends cut short, as the last thing
    // written: it can be neither finished nor taken back.
    std::fflush(stderr);
    std::_Exit(0);
  }
}

}  // namespace quarnel::cli
