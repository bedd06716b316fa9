#include "remote/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace quarnel::remote {
namespace {

// The reflected form of the Castagnoli polynomial 0x1EDC6F41.
constexpr std::uint32_t kPolynomial = 0x82F63B78u;

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// tables[0] is the classic byte-at-a-time table; tables[k] advances a byte
// through k further zero bytes, so that eight bytes are folded in at once.
constexpr Tables make_tables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < t.size(); ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  }
  return t;
}

constexpr Tables kTables = make_tables();

std::uint32_t extend_table(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  crc = ~crc;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint32_t lo = crc ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    std::uint32_t hi = p[4] | p[5] << 8 | p[6] << 16 | static_cast<std::uint32_t>(p[7]) << 24;
    crc = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
          kTables[4][lo >> 24] ^ kTables[3][hi & 0xFFu] ^ kTables[2][(hi >> 8) & 0xFFu] ^
          kTables[1][(hi >> 16) & 0xFFu] ^ kTables[0][hi >> 24];
  }
  for (; n > 0; ++p, --n) crc = kTables[0][(crc ^ *p) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

#if defined(__x86_64__)

// The CRC32 instruction computes exactly this CRC (same polynomial, same bit
// order), eight bytes at a time. The binary targets generic x86-64, so only
// these functions are compiled for SSE4.2, and they run only after the check.
//
// One instruction takes three cycles but a new one starts every cycle, so
// long input runs as three lanes of kLane bytes at once, whose CRCs are then
// joined: the CRC register after bytes B, from register r, is A(r) ^ crc(B)
// from 0, where A, running r through as many zero bytes, is linear.
constexpr std::size_t kLane = 4096;

// A for kLane zero bytes, as four byte-indexed tables.
using Shift = std::array<std::array<std::uint32_t, 256>, 4>;

__attribute__((target("sse4.2"))) Shift make_shift() {
  std::array<std::uint32_t, 32> basis{};
  for (int bit = 0; bit < 32; ++bit) {
    std::uint64_t c = std::uint64_t{1} << bit;
    for (std::size_t i = 0; i < kLane; i += 8) c = _mm_crc32_u64(c, 0);
    basis[bit] = static_cast<std::uint32_t>(c);
  }
  Shift shift{};
  for (int k = 0; k < 4; ++k) {
    for (int b = 0; b < 256; ++b) {
      for (int bit = 0; bit < 8; ++bit) {
        if ((b >> bit & 1) != 0) shift[k][b] ^= basis[8 * k + bit];
      }
    }
  }
  return shift;
}

std::uint32_t apply(const Shift& shift, std::uint32_t c) {
  return shift[0][c & 0xFFu] ^ shift[1][c >> 8 & 0xFFu] ^ shift[2][c >> 16 & 0xFFu] ^ shift[3][c >> 24];
}

__attribute__((target("sse4.2"))) std::uint32_t extend_sse42(std::uint32_t crc, const unsigned char* p,
                                                              std::size_t n) {
  std::uint64_t c = ~crc;
  for (; n > 0 && (reinterpret_cast<std::uintptr_t>(p) & 7u) != 0; ++p, --n) {
    c = _mm_crc32_u8(static_cast<std::uint32_t>(c), *p);
  }
  if (n >= 3 * kLane) {
    static const Shift shift = make_shift();
    for (; n >= 3 * kLane; p += 3 * kLane, n -= 3 * kLane) {
      std::uint64_t c1 = 0, c2 = 0;
      for (std::size_t i = 0; i < kLane; i += 8) {
        std::uint64_t w0, w1, w2;
        std::memcpy(&w0, p + i, 8);
        std::memcpy(&w1, p + kLane + i, 8);
        std::memcpy(&w2, p + 2 * kLane + i, 8);
        c = _mm_crc32_u64(c, w0);
        c1 = _mm_crc32_u64(c1, w1);
        c2 = _mm_crc32_u64(c2, w2);
      }
      const std::uint32_t joined = apply(shift, static_cast<std::uint32_t>(c)) ^ static_cast<std::uint32_t>(c1);
      c = apply(shift, joined) ^ static_cast<std::uint32_t>(c2);
    }
  }
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
  }
  for (; n > 0; ++p, --n) c = _mm_crc32_u8(static_cast<std::uint32_t>(c), *p);
  return ~static_cast<std::uint32_t>(c);
}

bool has_sse42() {
  static const bool supported = __builtin_cpu_supports("sse4.2");
  return supported;
}

#else

std::uint32_t extend_sse42(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  return extend_table(crc, p, n);
}

bool has_sse42() { return false; }

#endif

const unsigned char* bytes_of(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

}  // namespace

std::uint32_t crc32c_extend(std::uint32_t crc, std::string_view bytes) {
  if (has_sse42()) return extend_sse42(crc, bytes_of(bytes), bytes.size());
  return extend_table(crc, bytes_of(bytes), bytes.size());
}

std::uint32_t crc32c_extend_table_for_tests(std::uint32_t crc, std::string_view bytes) {
  return extend_table(crc, bytes_of(bytes), bytes.size());
}

std::uint32_t crc32c_extend_sse42_for_tests(std::uint32_t crc, std::string_view bytes) {
  return extend_sse42(crc, bytes_of(bytes), bytes.size());
}

bool crc32c_sse42_available_for_tests() { return has_sse42(); }

}  // namespace quarnel::remote
