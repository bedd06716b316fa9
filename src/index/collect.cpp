#include "index/collect.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "index/chunker.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/output.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace quarnel::index {
namespace {

namespace fs = std::filesystem;
using util::path_text;

constexpr std::array<std::string_view, 6> kSkippedDirectories = {".git",   ".venv",   "vendor",
                                                                 "target", ".target", "node_modules"};

constexpr std::size_t kPreviewChars = 117;

// The last normal component of `path`, as a path's file name is commonly
// understood: trailing slashes and "." components do not count, and a path
// that ends in ".." or has only a root or "." has none.
std::optional<std::string> final_name(const fs::path& path) {
  const std::string& s = path.native();
  std::optional<std::string_view> last;
  for (std::size_t i = 0; i <= s.size();) {
    const std::size_t j = std::min(s.find('/', i), s.size());
    const std::string_view part(s.data() + i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

bool is_skipped_directory(std::string_view name) {
  for (std::string_view skipped : kSkippedDirectories) {
    if (name == skipped) return true;
  }
  return false;
}

enum class EntryKind { kDirectory, kOther };

struct Entry {
  std::string name;
  EntryKind kind;
};

class Walker {
 public:
  Walker(const fs::path& root, std::vector<Chunk>& chunks) : root_(root), chunks_(chunks) {}

  // `root_is_directory` tells how the root's metadata (links followed) read.
  void run(bool root_is_directory) {
    const std::optional<std::string> name = final_name(root_);
    if (!root_is_directory) {
      // Any other object (a device, a FIFO, a socket) is the walk's one
      // entry: tested by name like an entry in the tree, and never listed.
      if (is_markdown_path(root_)) read_and_chunk_file(chunks_, root_, path_text(name ? fs::path(*name) : root_));
      return;
    }
    struct stat st;
    const bool root_is_link = ::lstat(root_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (!root_is_link && is_skipped_directory(name ? *name : root_.native())) return;
    walk(root_, std::string());
  }

 private:
  Error walk_error(const fs::path& at, int err) const {
    return Error(fmt::format("walk directory {}", path_text(root_)),
                 Error(fmt::format("{}: {}", path_text(at), std::strerror(err))));
  }

  // The entries of `dir` in listing order. The directory is read whole and
  // closed before anything below it is opened, so depth costs no descriptors.
  std::vector<Entry> list(const fs::path& dir) const {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) throw walk_error(dir, errno);
    std::vector<Entry> entries;
    while (true) {
      errno = 0;
      const dirent* d = ::readdir(handle);
      if (d == nullptr) {
        const int err = errno;
        ::closedir(handle);
        if (err != 0) throw walk_error(dir, err);
        break;
      }
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      EntryKind kind = d->d_type == DT_DIR ? EntryKind::kDirectory : EntryKind::kOther;
      if (d->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat((dir / name).c_str(), &st) != 0) {
          const int err = errno;
          ::closedir(handle);
          throw walk_error(dir / name, err);
        }
        kind = S_ISDIR(st.st_mode) ? EntryKind::kDirectory : EntryKind::kOther;
      }
      entries.push_back(Entry{std::string(name), kind});
    }
    return entries;
  }

  // `prefix` is the path of `dir` below the root, with a trailing "/".
  void walk(const fs::path& dir, const std::string& prefix) {
    for (const Entry& entry : list(dir)) {
      const fs::path path = dir / entry.name;
      if (entry.kind == EntryKind::kDirectory) {
        if (!is_skipped_directory(entry.name)) walk(path, prefix + entry.name + "/");
      } else if (is_markdown_path(entry.name)) {
        const std::string source_path = path_text(fs::path(prefix + entry.name));
        claim(source_path, path);
        read_and_chunk_file(chunks_, path, source_path);
      }
    }
  }

  // Names with invalid UTF-8 can meet in one `source_path` ("a\xff.md" and
  // "a\xfe.md" both become "a<U+FFFD>.md"). Their rows would collide in the
  // database after everything was embedded, so such a tree is refused here.
  void claim(const std::string& source_path, const fs::path& path) {
    const auto [it, fresh] = seen_.emplace(source_path, path);
    if (fresh) return;
    const auto [first, second] = std::minmax(it->second.native(), path.native());
    throw Error(fmt::format("{} and {} both have the source path {}; rename one of them",
                            util::escape_invalid_utf8(first), util::escape_invalid_utf8(second), source_path));
  }

  const fs::path& root_;
  std::vector<Chunk>& chunks_;
  std::map<std::string, fs::path> seen_;  // the file each source_path came from
};

}  // namespace

bool is_markdown_path(const fs::path& path) {
  const std::optional<std::string> name = final_name(path);
  if (!name) return false;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(*name).substr(dot + 1);
  if (ext.empty() || !util::is_valid_utf8(ext)) return false;
  const std::string lower = util::ascii_lowercase(ext);
  return lower == "md" || lower == "markdown";
}

void read_and_chunk_file(std::vector<Chunk>& chunks, const fs::path& path, std::string_view source_path) {
  const std::string message = fmt::format("read {}", path_text(path));
  // Reading a FIFO blocks until a writer comes, a device may never end; such
  // objects are refused before they are opened.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 &&
      (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    throw Error(message, Error("not a regular file"));
  }
  const std::string text = context(message, [&] { return util::read_text_file(path); });
  std::vector<Chunk> file_chunks =
      context(fmt::format("chunk {}", path_text(path)), [&] { return chunk_markdown(source_path, text); });
  chunks.insert(chunks.end(), std::make_move_iterator(file_chunks.begin()),
                std::make_move_iterator(file_chunks.end()));
}

std::vector<Chunk> collect_chunks(const fs::path& input, bool sync) {
  std::vector<Chunk> chunks;
  struct stat st;
  if (::stat(input.c_str(), &st) != 0) throw Error(fmt::format("stat {}", path_text(input)), os_error(errno));
  if (S_ISREG(st.st_mode)) {
    if (!is_markdown_path(input)) throw Error(fmt::format("{}: only .md files are supported", path_text(input)));
    const std::optional<std::string> name = final_name(input);
    read_and_chunk_file(chunks, input, path_text(name ? fs::path(*name) : input));
  } else {
    Walker(input, chunks).run(S_ISDIR(st.st_mode));
  }
  if (chunks.empty() && !sync) {
    throw Error(fmt::format("index input {}", path_text(input)),
                Error("no markdown chunks found; pass --sync to reconcile an empty corpus"));
  }
  return chunks;
}

void print_dry_run(const fs::path& input, const std::vector<Chunk>& chunks) {
  util::out("chunked {} pieces from {}\n", chunks.size(), path_text(input));
  for (const Chunk& c : chunks) {
    const std::string headings =
        c.headings.empty() ? std::string("(root)") : fmt::format("{}", fmt::join(c.headings, " > "));
    util::out("  {}: [{}] {} | {}\n", c.source_path, c.chunk_index, headings, util::preview_text(c.text, kPreviewChars));
  }
  util::flush_out();
}

}  // namespace quarnel::index
