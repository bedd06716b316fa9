#include "index/run_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "embed/embedder.hpp"
#include "index/collect.hpp"
#include "index/plan.hpp"
#include "store/compat.hpp"
#include "store/meta.hpp"
#include "store/rows.hpp"
#include "store/write_transaction.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/output.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace quarnel::index {
namespace {

// The instructions text to store, or nullopt to keep what the database has.
std::optional<std::string> settle_instructions(const IndexArgs& args) {
  if (args.instructions && args.instructions_file) {
    throw Error("pass only one of --instructions or --instructions-file");
  }
  std::optional<std::string> text = args.instructions;
  if (args.instructions_file) {
    text = context(fmt::format("read instructions file {}", util::path_text(*args.instructions_file)),
                   [&] { return std::string(util::trim(util::read_text_file(*args.instructions_file))); });
  }
  if (text && text->empty()) throw Error("instructions text is empty");
  return text;
}

std::map<std::string, std::string> stored_hashes(store::Connection& db) {
  std::map<std::string, std::string> stored;
  for (auto& [path, hash] : store::load_file_hashes(db)) stored.emplace(path, std::move(hash));
  for (const auto& path : store::load_indexed_paths(db)) stored.emplace(path, std::string());
  return stored;
}

std::string joined(const std::vector<std::string>& paths) { return fmt::format("{}", fmt::join(paths, ", ")); }

void report_plan(const IndexArgs& args, std::size_t file_count, const IndexPlan& plan, bool force) {
  const char* suffix = args.full ? " [--full]" : force ? " [full re-embed: model or chunker changed]" : "";
  util::out("indexing {} files from {} -> {} ({}){}\n", file_count, util::path_text(args.input),
            util::path_text(args.db), embed::kModelId, suffix);
  util::flush_out();
  if (!plan.unchanged.empty()) util::err("  skip {} unchanged\n", plan.unchanged.size());
  if (!plan.to_index.empty()) util::err("  embed {} file(s): {}\n", plan.to_index.size(), joined(plan.to_index));
  if (!plan.removed.empty()) util::err("  prune {} removed: {}\n", plan.removed.size(), joined(plan.removed));
  if (!args.sync) util::err("  upsert only; pass --sync to prune paths missing from input\n");
}

// One file to write: its chunks and one vector per chunk.
struct EmbeddedFile {
  const FileChunks* file;
  std::vector<std::vector<float>> vectors;
};

std::vector<EmbeddedFile> embed_files(const std::vector<FileChunks>& files, const IndexPlan& plan,
                                      std::uint64_t batch_arg) {
  std::vector<EmbeddedFile> embedded;
  if (plan.to_index.empty()) return embedded;
  embed::EmbedderPtr embedder = embed::load_embedder();
  const std::size_t batch = batch_arg == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(batch_arg, SIZE_MAX));
  for (const FileChunks& file : files) {
    if (!std::binary_search(plan.to_index.begin(), plan.to_index.end(), file.source_path)) continue;
    EmbeddedFile out{&file, {}};
    const std::size_t n = file.chunks.size();
    out.vectors.reserve(n);
    std::vector<std::string> texts;
    for (std::size_t start = 0; start < n; start += batch) {
      const std::size_t end = std::min(n - start, batch) + start;
      util::err("  embedding {} {}-{}/{}\n", file.source_path, start + 1, end, n);
      texts.clear();
      for (std::size_t i = start; i < end; ++i) texts.push_back(file.chunks[i].text);
      for (auto& vector : embed::embed_passages(*embedder, texts)) out.vectors.push_back(std::move(vector));
    }
    embedded.push_back(std::move(out));
  }
  return embedded;
}

}  // namespace

void run_index(const IndexArgs& args) {
  std::vector<Chunk> chunks = collect_chunks(args.input, args.sync);
  if (args.dry_run) {
    print_dry_run(args.input, chunks);
    return;
  }
  const std::optional<std::string> instructions = settle_instructions(args);
  const std::vector<FileChunks> files = group_files(std::move(chunks));

  store::Connection db = store::open_for_index(args.db);
  bool force = args.full;
  if (store::migration_required(db)) {
    if (!args.sync) {
      throw Error("the database requires a full model/chunker migration; re-index the complete corpus with --sync");
    }
    force = true;
  }

  std::vector<std::pair<std::string, std::string>> current;
  current.reserve(files.size());
  for (const FileChunks& file : files) current.emplace_back(file.source_path, file.content_hash);
  const IndexPlan plan = plan_incremental(current, stored_hashes(db), args.sync, force);
  report_plan(args, files.size(), plan, force);

  if (plan.to_index.empty() && plan.removed.empty() && !instructions) {
    util::out("nothing to do; {}\n", store::summary_line(db));
    return;
  }

  const std::vector<EmbeddedFile> embedded = embed_files(files, plan, args.batch);
  std::vector<store::FileWrite> writes;
  writes.reserve(embedded.size());
  for (const EmbeddedFile& e : embedded) {
    writes.push_back(store::FileWrite{e.file->source_path, e.file->content_hash, e.file->chunks, e.vectors});
  }
  store::write_index(db, writes, plan.removed, instructions);
  // A reader's connection (a server's) keeps SQLite from checkpointing when
  // this one closes, which would leave the new index only in the log.
  const bool in_db_file =
      context(fmt::format("copy the committed index from {0}-wal into {0}", util::path_text(args.db)),
              [&] { return db.checkpoint(); });

  if (const auto stored = store::meta_get(db, "instructions")) {
    const std::string_view text = *stored;
    util::err("MCP instructions ({} chars): {}\n", util::char_count(text),
              text.substr(0, util::prefix_bytes(text, 80)));
  }
  util::out("wrote {}\n", store::summary_line(db));
  if (!in_db_file) {
    util::err("  {0} does not hold the whole index yet (readers still use {0}-wal); ship {0}-wal with it, or "
              "re-run index once they have closed {0}\n",
              util::path_text(args.db));
  }
}

}  // namespace quarnel::index
