#include "mcp/server.hpp"

#include "store/meta.hpp"
#include "store/schema.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace quarnel::mcp {

const std::string_view kDefaultInstructions =
    "This server searches an indexed markdown knowledge base (teams, people, ownership, processes, guides). If a "
    "question may be answerable from this corpus, call semantic_search rather than relying only on general "
    "knowledge. Use list_documents to browse what is indexed, and cite passages as source_path#chunk_index (fetch "
    "full text via get_document). For unrelated general questions, answer normally without forcing a search.";

McpServer::McpServer(std::filesystem::path db_path, store::Connection connection, store::Corpus corpus,
                     embed::EmbedderPtr embedder, std::optional<DbStamp> last_stamp, std::string instructions)
    : db_path(std::move(db_path)),
      tool_router(mcp::tool_router()),
      connection(std::move(connection)),
      corpus(std::move(corpus)),
      last_stamp(std::move(last_stamp)),
      embedder(std::move(embedder)),
      instructions(std::move(instructions)) {}

std::string read_instructions(store::Connection& db) {
  try {
    std::optional<std::string> value = store::meta_get(db, store::kKeyInstructions);
    if (value && !util::trim(*value).empty()) return std::move(*value);
  } catch (const Error&) {
    // An unreadable value counts as none.
  }
  return std::string(kDefaultInstructions);
}

std::unique_ptr<McpServer> server_new(store::Connection connection, store::Corpus corpus,
                                      embed::EmbedderPtr embedder, std::filesystem::path db_path) {
  std::string instructions = read_instructions(connection);
  std::optional<DbStamp> stamp = db_stamp(db_path);
  return std::make_unique<McpServer>(std::move(db_path), std::move(connection), std::move(corpus),
                                     std::move(embedder), std::move(stamp), std::move(instructions));
}

ServerInfo server_info(McpServer& server) {
  ServerInfo info;
  info.capabilities = {{"tools", Json::object()}};
  info.name = std::string(kImplementationName);
  info.version = QUARNEL_VERSION;
  // The text is replaced whole, so even a poisoned lock holds a whole text.
  info.instructions = *server.instructions.lock();
  return info;
}

Handler mcp_handler(McpServer& server) {
  Handler h;
  h.server_info = [&server] { return server_info(server); };
  h.list_tools = [&server] { return server.tool_router.list(); };
  h.call_tool = [&server](const std::string& name, const Json& arguments) {
    return server.tool_router.call(name, arguments, server);
  };
  return h;
}

std::string error_text(const Error& e) { return "error: " + describe(e); }

}  // namespace quarnel::mcp
