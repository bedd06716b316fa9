#include "remote/transfer_check.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "remote/crc32c.hpp"
#include "util/unicode.hpp"

namespace quarnel::remote {
namespace {

using nlohmann::json;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Strict standard base64 with padding; nothing for anything else.
std::optional<std::string> unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::optional<std::string> text_member(const json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> count_member(const json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (!it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

ObjectFacts parse_object_metadata(std::string_view body) {
  // Nested values are dropped while parsing, so however deep the reply
  // nests, the document kept is one level.
  auto top_level_only = [](int depth, json::parse_event_t event, json&) {
    bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    return !opens || depth == 0;
  };
  json doc = json::parse(body, top_level_only, false);
  ObjectFacts facts;
  if (!doc.is_object()) return facts;
  facts.generation = text_member(doc, "generation");
  if (!facts.generation) {
    if (auto number = count_member(doc, "generation")) facts.generation = std::to_string(*number);
  }
  facts.size = count_member(doc, "size");
  if (auto crc = text_member(doc, "crc32c")) facts.hashes.push_back({"crc32c", *crc});
  if (auto md5 = text_member(doc, "md5Hash")) facts.hashes.push_back({"md5", *md5});
  facts.transcoded = text_member(doc, "contentEncoding") == "gzip";
  return facts;
}

std::vector<AdvertisedHash> parse_goog_hash(std::string_view header) {
  std::vector<AdvertisedHash> hashes;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view entry = util::trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    hashes.push_back({util::ascii_lowercase(entry.substr(0, eq)), std::string(entry.substr(eq + 1))});
  }
  return hashes;
}

struct ContentHashes::Md5 {
  EVP_MD_CTX* ctx = nullptr;
  ~Md5() { EVP_MD_CTX_free(ctx); }
};

ContentHashes::ContentHashes(bool crc32c, bool md5) : crc32c_(crc32c) {
  if (!md5) return;
  md5_ = std::make_unique<Md5>();
  md5_->ctx = EVP_MD_CTX_new();
  if (md5_->ctx == nullptr || EVP_DigestInit_ex(md5_->ctx, EVP_md5(), nullptr) != 1) {
    throw Error("initialise MD5");
  }
}

ContentHashes ContentHashes::for_facts(const ObjectFacts& facts) {
  auto given = [&](std::string_view algorithm) {
    for (const auto& h : facts.hashes) {
      if (h.algorithm == algorithm) return true;
    }
    return false;
  };
  // A CRC32C is enough to find a damaged transfer and costs far less than
  // MD5, which is kept for a server that gives no CRC32C.
  bool crc32c = given("crc32c");
  return ContentHashes(crc32c, !crc32c && given("md5"));
}

ContentHashes::~ContentHashes() = default;
ContentHashes::ContentHashes(ContentHashes&&) noexcept = default;
ContentHashes& ContentHashes::operator=(ContentHashes&&) noexcept = default;

void ContentHashes::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (crc32c_) crc_ = crc32c_extend(crc_, bytes);
  if (md5_) EVP_DigestUpdate(md5_->ctx, bytes.data(), bytes.size());
}

std::optional<std::string> ContentHashes::digest(std::string_view algorithm) const {
  if (algorithm == "crc32c" && crc32c_) {
    return std::string{static_cast<char>(crc_ >> 24), static_cast<char>(crc_ >> 16),
                       static_cast<char>(crc_ >> 8), static_cast<char>(crc_)};
  }
  if (algorithm == "md5" && md5_) {
    // Finish a copy, so that hashing can go on.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, md5_->ctx) == 1 &&
              EVP_DigestFinal_ex(copy, bytes, &len) == 1;
    EVP_MD_CTX_free(copy);
    if (!ok) throw Error("compute MD5");
    return std::string(reinterpret_cast<const char*>(bytes), len);
  }
  return std::nullopt;
}

std::optional<Error> check_content(const ObjectFacts& facts, std::uint64_t received,
                                   const ContentHashes& hashes) {
  if (facts.transcoded) return std::nullopt;
  if (facts.size && received != *facts.size) {
    return Error(fmt::format("received {} of {} bytes", received, *facts.size));
  }
  for (const AdvertisedHash& advertised : facts.hashes) {
    std::optional<std::string> ours = hashes.digest(advertised.algorithm);
    if (!ours) continue;
    std::optional<std::string> theirs = unbase64(advertised.value);
    if (theirs == ours) continue;
    return Error(fmt::format("{} of the received content is {}, the server gave {}",
                             advertised.algorithm, base64(*ours),
                             theirs ? advertised.value : "an invalid value"));
  }
  return std::nullopt;
}

}  // namespace quarnel::remote
