/*
 * Tests collect_chunks, which turns an input path (a directory to walk or a single file) into
 * chunks keyed by their source path, and is_markdown_path, which picks files by extension. Each
 * test builds a tree under a TempDir and checks either the set of keys or the exact one-line
 * error. error_of renders a thrown Error with describe, source_paths reduces chunks to their keys,
 * InDirectory makes relative inputs resolve against a chosen directory, and make_socket leaves a
 * socket file. When the second argument of collect_chunks is true, an empty corpus gives an empty
 * result instead of an error.
 */
#include "index/collect.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "support/chunk_refusal.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace quarnel::index {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Runs `step` and returns its error as one line, or "no error".
template <class F>
std::string error_of(F&& step) {
  // Only Error is caught, so any other exception escapes and fails the test by itself. A normal
  // return yields "no error", which matches no expected message, so a call that fails to throw
  // shows up as a mismatch.
  try {
    step();
  } catch (const Error& e) {
    return describe(e);
  }
  return "no error";
}

// A set forgets order and duplicates, so tests that compare it check which files were collected,
// not how many chunks each gave.
std::set<std::string> source_paths(const std::vector<Chunk>& chunks) {
  std::set<std::string> out;
  for (const Chunk& c : chunks) out.insert(c.source_path);
  return out;
}

// Changes the working directory for the life of the object.
class InDirectory {
 public:
  // old_ is captured in the initializer before the body switches directory, and the destructor
  // switches back. Nested objects, as in KeysFilesByTheirPathBelowTheInput, unwind in reverse, so
  // each one restores the directory its outer one set.
  explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(IsMarkdownPath, GoesByTheLastExtensionInAnyCase) {
  // Only the last extension counts, compared without case, and it must be md or markdown. A
  // trailing slash is ignored, but a name that is nothing but the extension (".md") has none,
  // while "..md" does. Bytes that are not UTF-8 elsewhere in the name do not matter.
  const std::pair<const char*, bool> cases[] = {
      {"guide.md", true},      {"Guide.MD", true},       {"notes.Markdown", true}, {"archive.tar.md", true},
      {"dir/x.mD", true},      {"dir/x.md/", true},      {"..md", true},           {".md", false},
      {"guide.", false},       {"guide", false},         {"guide.md.bak", false},  {"guide.mdx", false},
      {"x.md/..", false},      {".", false},             {"/", false},             {"", false},
      {"a.\xff" "md", false},  {"\xff.md", true},
  };
  // The streamed path labels whichever case fails.
  for (const auto& [path, markdown] : cases) {
    EXPECT_EQ(is_markdown_path(path), markdown) << path;
  }
}

TEST(CollectChunks, KeysFilesByTheirPathBelowTheInput) {
  TempDir tmp;
  write_file(tmp / "docs/guide/intro.md", "# Intro\nHello\n");
  write_file(tmp / "docs/top.markdown", "Top text\n");
  write_file(tmp / "docs/notes.txt", "not markdown\n");
  const std::set<std::string> expected = {"guide/intro.md", "top.markdown"};
  // Relative inputs resolve against tmp from here until the test ends.
  InDirectory here(tmp.path());
  // Every spelling of the same directory (relative, with a trailing slash or dot, absolute, or "."
  // from inside it) must give keys relative to that directory; notes.txt is left out by its
  // extension.
  for (const char* input : {"docs", "docs/", "./docs", "docs/."}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(source_paths(collect_chunks(input, false)), expected);
  }
  EXPECT_EQ(source_paths(collect_chunks(tmp / "docs", false)), expected);
  {
    InDirectory docs(tmp / "docs");
    EXPECT_EQ(source_paths(collect_chunks(".", false)), expected);
  }
  // A single file is keyed by its name alone.
  const auto single = collect_chunks("docs/guide/intro.md", false);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].source_path, "intro.md");
  // The heading marker is dropped, the heading and body are joined by a blank line, and the
  // trailing newline is gone.
  EXPECT_EQ(single[0].text, "Intro\n\nHello");
}

TEST(CollectChunks, KeepsEachFilesChunksTogetherInOrder) {
  TempDir tmp;
  write_file(tmp / "a.md", "# One\nx\n# Two\ny\n");
  write_file(tmp / "sub/b.md", "# Three\nz\n# Four\nw\n");
  write_file(tmp / "c.md", "# Five\nv\n");
  const auto chunks = collect_chunks(tmp.path(), false);
  // Two sections each come from a.md and sub/b.md, and one from c.md.
  ASSERT_EQ(chunks.size(), 5u);
  std::set<std::string> finished;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // continues is true when this chunk has the same key as the one before; its index must then be
    // one more, and a new key must start at 0.
    const bool continues = i > 0 && chunks[i - 1].source_path == chunks[i].source_path;
    EXPECT_EQ(chunks[i].chunk_index, continues ? chunks[i - 1].chunk_index + 1 : 0u);
    if (!continues) {
      // A key that started a second run after another file's chunks would already be in finished,
      // so this proves each file's chunks are contiguous; the files themselves may come in any
      // order.
      EXPECT_TRUE(finished.insert(chunks[i].source_path).second) << chunks[i].source_path;
    }
  }
}

TEST(CollectChunks, SkipsOnlyTheExactDirectoryNames) {
  TempDir tmp;
  // These names are skipped at any depth, including node_modules below a/b, while a/b itself is
  // still walked.
  for (const char* dir : {"vendor", ".git", ".venv", "target", ".target", "node_modules", "a/b/node_modules"}) {
    write_file(tmp / "docs" / dir / "skipped.md", "skipped\n");
  }
  // Skipping needs an exact, case-sensitive match of a whole path component, so Vendor, vendors
  // and vendor.md are kept.
  write_file(tmp / "docs/Vendor/kept.md", "kept\n");
  write_file(tmp / "docs/vendors/kept.md", "kept\n");
  write_file(tmp / "docs/vendor.md", "kept\n");
  write_file(tmp / "docs/a/b/kept.md", "kept\n");
  EXPECT_EQ(source_paths(collect_chunks(tmp / "docs", false)),
            (std::set<std::string>{"Vendor/kept.md", "vendors/kept.md", "vendor.md", "a/b/kept.md"}));
  // A root with a skipped name yields nothing, unless it is reached by a link.
  const fs::path vendor = tmp / "docs/vendor";
  // A root named vendor is skipped too and yields nothing, so without the second flag the
  // empty-corpus error is raised.
  EXPECT_EQ(error_of([&] { collect_chunks(vendor, false); }),
            fmt::format("index input {}: no markdown chunks found; pass --sync to reconcile an empty corpus",
                        vendor.string()));
  // With a trailing slash the root is still skipped. Only the prefix is compared, since the path
  // the message shows for this spelling is not pinned here.
  EXPECT_EQ(error_of([&] { collect_chunks(tmp / "docs/vendor/", false); }).substr(0, 12), "index input ");
  EXPECT_TRUE(collect_chunks(vendor, true).empty());
  // Through a link named link the same directory is walked, and its file is keyed relative to the
  // link.
  fs::create_directory_symlink(vendor, tmp / "link");
  EXPECT_EQ(source_paths(collect_chunks(tmp / "link", false)), (std::set<std::string>{"skipped.md"}));
}

TEST(CollectChunks, ReadsLinkedFilesUnderTheLinksNameAndNeverEntersLinkedDirectories) {
  TempDir tmp;
  write_file(tmp / "outside/real.md", "# Real\nbody\n");
  write_file(tmp / "outside/dir/deep.md", "deep\n");
  write_file(tmp / "docs/plain.md", "plain\n");
  // A linked file is read under the link's own name. A linked directory is never entered, so
  // deep.md is absent.
  fs::create_symlink(tmp / "outside/real.md", tmp / "docs/x.md");
  fs::create_directory_symlink(tmp / "outside/dir", tmp / "docs/linked");
  EXPECT_EQ(source_paths(collect_chunks(tmp / "docs", false)), (std::set<std::string>{"plain.md", "x.md"}));

  // A .md link is read by its name even when its target is missing. The read error aborts the
  // whole collection, plain.md included.
  fs::create_symlink(tmp / "missing.md", tmp / "docs/dangling.md");
  EXPECT_EQ(error_of([&] { collect_chunks(tmp / "docs", false); }),
            fmt::format("read {}: No such file or directory", (tmp / "docs/dangling.md").string()));
  // Removed so that only folder.md can fail next: a directory reached through a .md-named link is
  // read as a file and refused.
  fs::remove(tmp / "docs/dangling.md");
  fs::create_directory_symlink(tmp / "outside/dir", tmp / "docs/folder.md");
  EXPECT_EQ(error_of([&] { collect_chunks(tmp / "docs", false); }),
            fmt::format("read {}: Is a directory", (tmp / "docs/folder.md").string()));
}

TEST(CollectChunks, ReportsEachBadInputWithItsMessage) {
  TempDir tmp;
  write_file(tmp / "notes.txt", "text\n");
  write_file(tmp / "bad/latin1.md", "caf\xe9\n");
  write_file(tmp / "empty/blank.md", " \n\n");
  fs::create_directories(tmp / "nothing");
  const std::string t = tmp.path().string();
  // Each failure names its step: stat for a missing input, the extension check for a single
  // non-.md file, and read for invalid UTF-8. The read message is worded the same whether the file
  // was walked to or given directly.
  EXPECT_EQ(error_of([&] { collect_chunks(tmp / "missing", false); }),
            fmt::format("stat {}/missing: No such file or directory", t));
  EXPECT_EQ(error_of([&] { collect_chunks(tmp / "notes.txt", false); }),
            fmt::format("{}/notes.txt: only .md files are supported", t));
  EXPECT_EQ(error_of([&] { collect_chunks(tmp / "bad", false); }),
            fmt::format("read {}/bad/latin1.md: stream did not contain valid UTF-8", t));
  EXPECT_EQ(error_of([&] { collect_chunks(tmp / "bad/latin1.md", false); }),
            fmt::format("read {}/bad/latin1.md: stream did not contain valid UTF-8", t));
  // Front matter whose aliases name 1 MB of text, over many small sections:
  // the records would repeat it in every chunk.
  std::string huge = "---\na: &a " + std::string(4000, 't') + "\nb: [*a";
  // The anchor holds 4000 bytes and is aliased 250 times (once before the loop plus 249 in it), so
  // it expands to 1,000,000 bytes. The body then adds 2000 small sections.
  for (int i = 1; i < 250; ++i) huge += ", *a";
  huge += "]\n---\n";
  for (int i = 0; i < 2000; ++i) huge += "# a\nb\n";
  write_file(tmp / "huge/a.md", huge);
  // The file is 17019 bytes, so the first argument is 32 × 17019 + 64 MiB = 67,653,472. Repeating
  // 1 MB of metadata in each of 2000 chunks would come to about 2 GB.
  const std::string refused = test::chunk_refusal(32 * huge.size() + (64 << 20), huge.size());
  EXPECT_EQ(error_of([&] { collect_chunks(tmp / "huge", false); }), fmt::format("chunk {}/huge/a.md: {}", t, refused));
  EXPECT_EQ(error_of([&] { collect_chunks(tmp / "huge/a.md", false); }),
            fmt::format("chunk {}/huge/a.md: {}", t, refused));
  // nothing is an empty directory, and empty holds only a whitespace file that yields no chunk;
  // both count as an empty corpus.
  for (const char* dir : {"nothing", "empty"}) {
    EXPECT_EQ(error_of([&] { collect_chunks(tmp / dir, false); }),
              fmt::format("index input {}/{}: no markdown chunks found; pass --sync to reconcile an empty corpus", t,
                          dir));
    EXPECT_TRUE(collect_chunks(tmp / dir, true).empty());
  }
}

// Leaves a Unix socket file at `path` (bound, then closed).
void make_socket(const fs::path& path) {
  // Binding creates the socket file, and closing the descriptor leaves that file behind. An ASSERT
  // here only returns from this helper, not from the calling test.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict bound leaves room for strcpy's terminating NUL inside sun_path.
  ASSERT_LT(path.native().size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

// No FIFO below is ever given a writer: opening one for reading would hang
// the test, so a pass also shows that none was opened.
TEST(CollectChunks, NeverOpensObjectsThatAreNeitherFilesNorDirectories) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((tmp / "pipe.md").c_str(), 0600), 0);
  make_socket(tmp / "sock");
  make_socket(tmp / "sock.md");
  // zero.md is a link to /dev/zero, so the not-regular check goes by what the link reaches.
  fs::create_symlink("/dev/zero", tmp / "zero.md");
  const std::string t = tmp.path().string();
  const std::string empty = "no markdown chunks found; pass --sync to reconcile an empty corpus";
  // Names ending in .md are refused as not regular without being opened; other names fail the name
  // test and leave an empty corpus.
  const std::pair<std::string, std::string> cases[] = {
      // Walked as a directory: the object is the walk's one entry, tested by name.
      {"/dev/null", "index input /dev/null: " + empty},
      {"/dev/zero", "index input /dev/zero: " + empty},
      {t + "/pipe", fmt::format("index input {}/pipe: {}", t, empty)},
      {t + "/sock", fmt::format("index input {}/sock: {}", t, empty)},
      {t + "/pipe.md", fmt::format("read {}/pipe.md: not a regular file", t)},
      {t + "/sock.md", fmt::format("read {}/sock.md: not a regular file", t)},
      {t + "/zero.md", fmt::format("read {}/zero.md: not a regular file", t)},
  };
  for (const auto& [input, error] : cases) {
    EXPECT_EQ(error_of([&] { collect_chunks(input, false); }), error);
  }
  // With the second flag, the non-.md objects give an empty result instead of an error.
  EXPECT_TRUE(collect_chunks("/dev/null", true).empty());
  EXPECT_TRUE(collect_chunks(tmp / "pipe", true).empty());

  // Inside a tree such objects are entries like any other.
  for (const char* name : {"pipe.md", "sock.md", "zero.md"}) {
    TempDir tree;
    write_file(tree / "docs/a.md", "text\n");
    // rename moves each object out of tmp, so each is used once, in a fresh tree per name.
    fs::rename(tmp / name, tree / "docs" / name);
    EXPECT_EQ(error_of([&] { collect_chunks(tree / "docs", false); }),
              fmt::format("read {}/docs/{}: not a regular file", tree.path().string(), name));
  }
  TempDir tree;
  write_file(tree / "docs/a.md", "text\n");
  // Objects without a .md name are skipped inside a tree like any other non-markdown entry, so
  // only a.md is collected.
  fs::rename(tmp / "pipe", tree / "docs/pipe");
  fs::rename(tmp / "sock", tree / "docs/sock");
  EXPECT_EQ(source_paths(collect_chunks(tree / "docs", false)), (std::set<std::string>{"a.md"}));
}

TEST(CollectChunks, ReportsAnUnreadableDirectoryAsAWalkError) {
  // Root bypasses the mode bits, so the locked directory would be read and the expected error
  // would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir tmp;
  write_file(tmp / "docs/locked/a.md", "a\n");
  fs::permissions(tmp / "docs/locked", fs::perms::none);
  const std::string t = tmp.path().string();
  // The message names the walk root first and then the entry that could not be opened.
  EXPECT_EQ(error_of([&] { collect_chunks(tmp / "docs", false); }),
            fmt::format("walk directory {}/docs: {}/docs/locked: Permission denied", t, t));
  // Restoring the bits lets TempDir delete the tree; EXPECT_EQ does not abort, so this line runs
  // even after a mismatch.
  fs::permissions(tmp / "docs/locked", fs::perms::owner_all);
}

TEST(CollectChunks, ReplacesInvalidUtf8InKeys) {
  TempDir tmp;
  // Both a file name and a directory name hold bytes that are not UTF-8. Each such byte becomes
  // U+FFFD in the key, whether the file is walked or given as the input.
  write_file(tmp / "docs/caf\xe9.md", "text\n");
  // The literal is split because d is a hex digit and would otherwise be absorbed into the \xff
  // escape.
  write_file(tmp / "docs/\xff" "dir/a.md", "text\n");
  EXPECT_EQ(source_paths(collect_chunks(tmp / "docs", false)),
            (std::set<std::string>{"caf\uFFFD.md", "\uFFFD" "dir/a.md"}));
  EXPECT_EQ(collect_chunks(tmp / "docs/caf\xe9.md", false)[0].source_path, "caf\uFFFD.md");
}

TEST(CollectChunks, RefusesTwoFilesThatBecomeOneSourcePath) {
  struct Case {
    std::string first, second;  // below the input, `first` sorting first
    std::string shown_first, shown_second, source_path;
  };
  // Each pair differs only in bytes that are not valid UTF-8, so both map to one key. The message
  // shows such bytes as \xNN escapes, names the file that sorts first first, and ends with the
  // shared key. The last two cases show a genuine U+FFFD, a lone continuation byte and a cut
  // three-byte sequence each colliding with a single replacement.
  const std::vector<Case> cases = {
      {"a\xfe.md", "a\xff.md", "a\\xfe.md", "a\\xff.md", "a\uFFFD.md"},
      {"d\xfe/x.md", "d\xff/x.md", "d\\xfe/x.md", "d\\xff/x.md", "d\uFFFD/x.md"},
      {"d\xfe/a\xfe.md", "d\xff/a\xff.md", "d\\xfe/a\\xfe.md", "d\\xff/a\\xff.md", "d\uFFFD/a\uFFFD.md"},
      // A real U+FFFD in a name, and a cut sequence that also reads as one.
      {"a\uFFFD.md", "a\xff.md", "a\uFFFD.md", "a\\xff.md", "a\uFFFD.md"},
      {"s/a\x80.md", "s/a\xe2\x82.md", "s/a\\x80.md", "s/a\\xe2\\x82.md", "s/a\uFFFD.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown_first);
    TempDir tmp;
    write_file(tmp / "docs" / c.first, "# One\nfirst\n");
    write_file(tmp / "docs" / c.second, "# Two\nsecond\n");
    const std::string docs = (tmp / "docs").string();
    EXPECT_EQ(error_of([&] { collect_chunks(tmp / "docs", false); }),
              fmt::format("{}/{} and {}/{} both have the source path {}; rename one of them", docs, c.shown_first,
                          docs, c.shown_second, c.source_path));
  }
  // Also when one of them yields no chunk: the path would still name two files.
  TempDir tmp;
  // This file is empty and gives no chunk, yet the collision is refused even with the second flag
  // set.
  write_file(tmp / "docs/a\xfe.md", "");
  write_file(tmp / "docs/a\xff.md", "text\n");
  EXPECT_NE(error_of([&] { collect_chunks(tmp / "docs", true); }).find("both have the source path"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::index
