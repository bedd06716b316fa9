#pragma once

namespace quarnel::mcp {

struct McpServer;

// Makes the allocator give large blocks (a corpus' vectors, its chunk
// list) mappings of their own, so that those of a replaced corpus go back to
// the system when it is freed; reload_if_changed trims the rest. Changes the
// whole process; call once, at the start of a server that reloads.
void prepare_allocator_for_reloads();

// Reloads the connection, corpus and instructions of `server` when the
// database file has changed since the stored stamp: loads them under the
// stamp lock, checks that the file did not change again meanwhile, stores
// the second stamp and then swaps the three in, one lock at a time, gives
// the freed memory of the old state back to the system and writes
// "quarnel: reloaded index from {path}" to stderr. When the file is
// unreadable, gone, or fails to load (another model, a damaged row), the
// old state stays and the stamp too, so the next call tries again. Reports
// nothing to its caller and never throws.
void reload_if_changed(McpServer& server);

}  // namespace quarnel::mcp
