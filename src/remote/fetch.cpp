#include "remote/fetch.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "remote/file_io.hpp"
#include "remote/gcs_client.hpp"
#include "remote/sha256_file.hpp"
#include "util/cache_dir.hpp"
#include "util/error.hpp"
#include "util/output.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace quarnel::remote {

std::atomic<std::uint64_t> download_counter{0};

namespace {

namespace fs = std::filesystem;

// The checksum object is read whole; a digest line needs far less.
constexpr std::uint64_t kMaxChecksumBytes = 1024 * 1024;

std::string short_digest(const std::string& digest) { return digest.substr(0, 12); }

// Removes a temporary download file unless release() ran: a download that
// fails before its content is complete leaves nothing behind.
class TmpGuard {
 public:
  explicit TmpGuard(fs::path path) : path_(std::move(path)) {}
  TmpGuard(const TmpGuard&) = delete;
  TmpGuard& operator=(const TmpGuard&) = delete;
  ~TmpGuard() {
    if (armed_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  void arm() { armed_ = true; }
  void release() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = false;
};

// The message that wraps a failed read, by where it failed.
Error read_failure(const ReadError& failure, const std::string& resource,
                   const std::string& object) {
  if (failure.stage == ReadStage::kRequest) {
    return Error(fmt::format("read GCS object {}/{}", resource, object), failure.error);
  }
  return Error("read GCS object chunk", failure.error);
}

// The digest published beside the database, or nothing (after a warning) when
// the checksum object cannot be read. A checksum object that exists but does
// not parse is an error.
std::optional<std::string> published_digest(StorageClient& client, const CloudStorage& location,
                                            const std::string& resource) {
  std::string name = fmt::format("{}.sha256", location.object);
  std::string bytes;
  ObjectSink sink;
  sink.on_chunk = [&](std::string_view chunk) { bytes.append(chunk); };
  sink.on_discard = [&] { bytes.clear(); };
  if (auto failure = client.read_object(resource, name, sink, kMaxChecksumBytes)) {
    Error error = read_failure(*failure, resource, name);
    util::err("quarnel: no remote checksum at gs://{}/{} ({}); will always re-fetch\n",
              location.bucket, name, error.message());
    return std::nullopt;
  }
  return context(fmt::format("parse gs://{}/{}", location.bucket, name),
                 [&] { return parse_sha256_text(util::to_valid_utf8(bytes)); });
}

bool is_regular_file_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string cache_key_hex(const CloudStorage& location) {
  return util::sha256_hex(fmt::format("{}|{}|{}", location.project.value_or("_"),
                                      location.bucket, location.object));
}

fs::path fetch_remote_db(const CloudStorage& location) {
  std::optional<fs::path> base = util::user_cache_dir();
  if (!base) throw Error("no cache directory (set XDG_CACHE_HOME or HOME)");
  fs::path dir = *base / "quarnel" / "dbs" / cache_key_hex(location);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(fmt::format("create cache dir {}", util::path_text(dir)), Error(ec.message()));
  fs::path db = dir / kDbFileName;
  fs::path sidecar = dir / fmt::format("{}.sha256", kDbFileName);

  StorageClient client =
      context("build Google Cloud Storage client (check Application Default Credentials)",
              [] { return StorageClient(default_client_config()); });
  std::string resource = fmt::format("projects/_/buckets/{}", location.bucket);

  std::optional<std::string> published = published_digest(client, location, resource);

  // The cache test hashes the copy itself; the sidecar is only a record.
  if (published && is_regular_file_followed(db)) {
    if (hash_file(db) == published) {
      if (read_sha256_file(sidecar) != published) {
        try {
          write_sha256_file(sidecar, *published);
        } catch (const Error&) {
          // The copy is verified; a stale sidecar does no harm.
        }
      }
      util::err("quarnel: cache hit for gs://{}/{} (sha256 {})\n", location.bucket,
                location.object, short_digest(*published));
      return db;
    }
    util::err("quarnel: remote sha256 changed for gs://{}/{}; re-fetching\n", location.bucket,
              location.object);
  }

  util::err("quarnel: fetching gs://{}/{} -> {}\n", location.bucket, location.object,
            util::path_text(db));
  std::uint64_t n = download_counter.fetch_add(1);
  fs::path tmp = dir / fmt::format("{}.partial.{}.{}", kDbFileName, getpid(), n);
  std::string tmp_text = util::path_text(tmp);
  const std::string write_step = fmt::format("write {}", tmp_text);

  std::optional<OutputFile> file;
  std::uint64_t bytes = 0;
  std::optional<util::Sha256> hash;
  TmpGuard guard(tmp);
  // Also starts the content over when the client reads it again.
  auto create_tmp = [&] {
    file.reset();
    guard.arm();
    file.emplace(context(fmt::format("create {}", tmp_text), [&] { return OutputFile::create(tmp); }));
    bytes = 0;
    hash.emplace();
  };
  ObjectSink sink;
  sink.on_open = create_tmp;
  sink.on_discard = create_tmp;
  sink.on_chunk = [&](std::string_view chunk) {
    bytes += chunk.size();
    hash->update(chunk);
    context(write_step, [&] { file->write(chunk); });
  };
  if (auto failure = client.read_object(resource, location.object, sink)) {
    throw read_failure(*failure, resource, location.object);
  }
  if (!file) create_tmp();
  context(write_step, [&] {
    // A failed flush to disk is dropped: the digest check below does not
    // depend on it.
    file->sync();
    file->close();
  });
  std::string digest = hash->hex_digest();

  if (published && digest != *published) {
    throw Error(fmt::format("downloaded sha256 {} does not match remote checksum {} for gs://{}/{}",
                            digest, *published, location.bucket, location.object));
  }
  // The content is complete and verified; a failed rename leaves it in place.
  guard.release();
  if (std::rename(tmp.c_str(), db.c_str()) != 0) {
    throw Error(fmt::format("rename {} -> {}", tmp_text, util::path_text(db)), os_error(errno));
  }
  write_sha256_file(sidecar, digest);
  util::err("quarnel: downloaded {} bytes (sha256 {})\n", bytes, short_digest(digest));
  return db;
}

}  // namespace quarnel::remote
