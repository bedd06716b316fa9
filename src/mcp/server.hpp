#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "embed/embedder.hpp"
#include "mcp/router.hpp"
#include "mcp/service.hpp"
#include "mcp/stamp.hpp"
#include "store/connection.hpp"
#include "store/corpus.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"

// The state of a running server, shared by every request.
namespace quarnel::mcp {

// Reported as the server's instructions when the database has none.
extern const std::string_view kDefaultInstructions;

// Everything the tools work on. Each shared part sits behind its own lock,
// which records a holder that failed while holding it (util::Guarded).
// Lock rules: a search takes `embedder`, then `corpus`; everything else
// takes one lock at a time; no path holds two of `connection`, `corpus` and
// `instructions`. Not copyable or movable: requests reach it by reference.
struct McpServer {
  McpServer(std::filesystem::path db_path, store::Connection connection, store::Corpus corpus,
            embed::EmbedderPtr embedder, std::optional<DbStamp> last_stamp, std::string instructions);
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  const std::filesystem::path db_path;  // the local file, as resolved at start-up
  const ToolRouter tool_router;
  util::Guarded<store::Connection> connection;  // used by list_documents
  util::Guarded<store::Corpus> corpus;
  util::Guarded<std::optional<DbStamp>> last_stamp;  // also the reload lock
  util::Guarded<embed::EmbedderPtr> embedder;        // never null, never reloaded
  util::Guarded<std::string> instructions;
};

// The server over a loaded database: instructions read through
// `connection` (see read_instructions), the first stamp of `db_path` (none
// when it cannot be taken) and the tool router. Never fails.
std::unique_ptr<McpServer> server_new(store::Connection connection, store::Corpus corpus,
                                      embed::EmbedderPtr embedder, std::filesystem::path db_path);

// The meta `instructions` exactly as stored when something other than
// whitespace is in it; otherwise, and when the read fails, the default.
std::string read_instructions(store::Connection& db);

// The answer to initialize: default protocol version, capabilities exactly
// {"tools":{}}, the MCP layer's identity and the current instructions.
ServerInfo server_info(McpServer& server);

// The session handler over `server`, which must outlive it.
Handler mcp_handler(McpServer& server);

// "error: {message}: {cause}: ...", the form in which tools report failures.
std::string error_text(const Error& e);

}  // namespace quarnel::mcp
