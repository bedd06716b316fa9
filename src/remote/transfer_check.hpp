#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

// What Cloud Storage says about an object's content (its metadata and the
// headers of a download), and the check of a received copy against it.
namespace quarnel::remote {

// A hash the server gave: the algorithm ("crc32c", "md5", or another name,
// which is ignored) and the base64 of its big-endian bytes, the form of both
// x-goog-hash and the object's metadata.
struct AdvertisedHash {
  std::string algorithm;
  std::string value;
};

struct ObjectFacts {
  std::optional<std::string> generation;
  std::optional<std::uint64_t> size;
  std::vector<AdvertisedHash> hashes;
  // The object is stored gzip-compressed and served decompressed, so its
  // size and hashes describe other bytes than the ones received.
  bool transcoded = false;
};

// The facts in a JSON object resource: "generation", "size" (text or
// number), "crc32c", "md5Hash" and "contentEncoding". A member that is
// missing or of another type is left out; a body that is not a JSON object
// gives no facts. Only top-level members are read.
ObjectFacts parse_object_metadata(std::string_view json);

// The hashes of an x-goog-hash value: comma-separated "name=base64" entries
// (a repeated header arrives joined with ", "). Entries without "=" are
// skipped; names are lowercased.
std::vector<AdvertisedHash> parse_goog_hash(std::string_view header);

// Running CRC-32C and MD5 of the bytes received so far, each only when
// asked for. Move-only.
class ContentHashes {
 public:
  explicit ContentHashes(bool crc32c = true, bool md5 = true);
  // Hashes the crc32c when `facts` gives one, else the md5 when it gives
  // that, else nothing.
  static ContentHashes for_facts(const ObjectFacts& facts);
  ~ContentHashes();
  ContentHashes(ContentHashes&&) noexcept;
  ContentHashes& operator=(ContentHashes&&) noexcept;

  void update(std::string_view bytes);
  // The bytes of the named digest so far (4 big-endian bytes for "crc32c",
  // 16 for "md5"), or nothing for another algorithm or one not asked for.
  // Does not end the hash.
  std::optional<std::string> digest(std::string_view algorithm) const;

 private:
  bool crc32c_ = true;
  std::uint32_t crc_ = 0;
  struct Md5;
  std::unique_ptr<Md5> md5_;
};

// Checks `received` bytes, hashed into `hashes`, against `facts`: the size
// when known, and every crc32c and md5 the server gave that `hashes` tracks
// (with for_facts(facts), the crc32c, or the md5 without one). Returns the
// first disagreement, e.g. "received 10 of 12 bytes" or "crc32c of the
// received content is AAAAAA==, the server gave n03x6A==", or nothing. A
// transcoded object is not checked.
std::optional<Error> check_content(const ObjectFacts& facts, std::uint64_t received,
                                   const ContentHashes& hashes);

}  // namespace quarnel::remote
