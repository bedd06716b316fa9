#include "remote/transfer_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel::remote {
namespace {

// "hello world": crc32c 0xC99465AA and its MD5, base64 as the service gives them.
constexpr const char* kHelloCrc = "yZRlqg==";
constexpr const char* kHelloMd5 = "XrY7u+Ae7tCTyyK7j1rNww==";

std::string pairs(const std::vector<AdvertisedHash>& hashes) {
  std::string out;
  for (const auto& h : hashes) out += h.algorithm + "=" + h.value + ";";
  return out;
}

TEST(TransferCheck, GoogHashHeaderEntries) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"crc32c=yZRlqg==, md5=XrY7u+Ae7tCTyyK7j1rNww==", "crc32c=yZRlqg==;md5=XrY7u+Ae7tCTyyK7j1rNww==;"},
      {"CRC32C=yZRlqg==", "crc32c=yZRlqg==;"},
      {"md5=abc,,junk, =x, crc32c=", "md5=abc;crc32c=;"},
      {"", ""},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(pairs(parse_goog_hash(header)), expected) << header;
}

TEST(TransferCheck, MetadataMembersOfTheRightTypeOnly) {
  struct Case {
    std::string json;
    std::optional<std::string> generation;
    std::optional<std::uint64_t> size;
    std::string hashes;
    bool transcoded;
  };
  const std::vector<Case> cases = {
      {R"({"generation":"17","size":"11","crc32c":"yZRlqg==","md5Hash":"XrY7u+Ae7tCTyyK7j1rNww=="})", "17", 11,
       "crc32c=yZRlqg==;md5=XrY7u+Ae7tCTyyK7j1rNww==;", false},
      {R"({"generation":17,"size":11,"contentEncoding":"gzip"})", "17", 11, "", true},
      {R"({"size":"-1","crc32c":5,"md5Hash":null})", std::nullopt, std::nullopt, "", false},
      {R"({"size":"12x","metadata":{"crc32c":"inner"}})", std::nullopt, std::nullopt, "", false},
      {R"(["not", "an", "object"])", std::nullopt, std::nullopt, "", false},
      {"not json", std::nullopt, std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    ObjectFacts facts = parse_object_metadata(c.json);
    EXPECT_EQ(facts.generation, c.generation) << c.json;
    EXPECT_EQ(facts.size, c.size) << c.json;
    EXPECT_EQ(pairs(facts.hashes), c.hashes) << c.json;
    EXPECT_EQ(facts.transcoded, c.transcoded) << c.json;
  }
}

TEST(TransferCheck, DeeplyNestedMetadataIsParsedWithoutKeepingTheNesting) {
  std::string deep = R"({"size":"3","owner":)" + std::string(200'000, '[') + std::string(200'000, ']') +
                     R"(,"crc32c":"yZRlqg=="})";
  ObjectFacts facts = parse_object_metadata(deep);
  EXPECT_EQ(facts.size, 3u);
  EXPECT_EQ(pairs(facts.hashes), "crc32c=yZRlqg==;");
}

TEST(TransferCheck, ContentAgainstSizeAndHashes) {
  ContentHashes hashes;
  hashes.update("hello ");
  hashes.update("world");
  auto facts = [](std::optional<std::uint64_t> size, std::vector<AdvertisedHash> h, bool transcoded = false) {
    ObjectFacts f;
    f.size = size;
    f.hashes = std::move(h);
    f.transcoded = transcoded;
    return f;
  };
  struct Case {
    ObjectFacts facts;
    std::string error;  // "" when the content passes
  };
  const std::vector<Case> cases = {
      {facts(11, {{"crc32c", kHelloCrc}, {"md5", kHelloMd5}}), ""},
      {facts(std::nullopt, {}), ""},
      {facts(std::nullopt, {{"sha1", "whatever"}}), ""},
      {facts(12, {{"crc32c", kHelloCrc}}), "received 11 of 12 bytes"},
      {facts(10, {}), "received 11 of 10 bytes"},
      {facts(11, {{"crc32c", "AAAAAA=="}}), "crc32c of the received content is yZRlqg==, the server gave AAAAAA=="},
      {facts(11, {{"md5", kHelloCrc}}), std::string("md5 of the received content is ") + kHelloMd5 +
                                            ", the server gave yZRlqg=="},
      {facts(11, {{"md5", kHelloMd5}, {"crc32c", kHelloCrc}, {"crc32c", "yZRlqw=="}}),
       "crc32c of the received content is yZRlqg==, the server gave yZRlqw=="},
      {facts(11, {{"crc32c", "yZRlqg"}}), "crc32c of the received content is yZRlqg==, the server gave an invalid value"},
      {facts(11, {{"crc32c", "\x1b[31m"}}), "crc32c of the received content is yZRlqg==, the server gave an invalid value"},
      {facts(11, {{"crc32c", ""}}), "crc32c of the received content is yZRlqg==, the server gave an invalid value"},
      {facts(99, {{"crc32c", "AAAAAA=="}}, true), ""},
  };
  for (const auto& c : cases) {
    std::optional<Error> error = check_content(c.facts, 11, hashes);
    EXPECT_EQ(error ? describe(*error) : "", c.error) << pairs(c.facts.hashes);
  }
  // Checking does not end the hash: more content can follow.
  hashes.update("!");
  EXPECT_EQ(check_content(facts(12, {{"md5", "/D/5joxqDTCH1RXARz+Gdw=="}}), 12, hashes), std::nullopt);
}

}  // namespace
}  // namespace quarnel::remote
