/*
 * Computes an MD5 digest over data that arrives in pieces of any size. update passes whole 64-byte
 * blocks to transform and keeps the remainder in buffer_, whose fill level is not stored but
 * follows from length_ modulo 64; transform mixes one block into the four words of state_. finish
 * pads through update itself and writes state_ out, so it comes after the last update, and an
 * object gives one digest.
 */
#include "md5.h"

#include <cstring>

namespace vvc {
namespace {

// The four auxiliary functions of RFC 1321, in forms with one operation less.
inline uint32_t md5F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// z chooses bit by bit: x where it is 1, y where it is 0.
inline uint32_t md5G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t md5H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t md5I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One operation: a = b + ((a + fn(b, c, d) + word + sine) <<< shift). Written
// out 64 times with constant shifts and word indices, as the digest needs
// every cycle: the decoder hashes each picture it checks.
template <uint32_t (*Fn)(uint32_t, uint32_t, uint32_t), int Shift>
inline void md5Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t word, uint32_t sine) {
  a += Fn(b, c, d) + word + sine;
  // Shift lies between 4 and 23 in the calls below, so 32 - Shift never reaches 32, a shift that
  // is undefined for a 32-bit value.
  a = ((a << Shift) | (a >> (32 - Shift))) + b;
}

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, buffer_{} {}

void Md5::transform(const uint8_t block[64]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Words are little-endian whatever the host: bytes 01 02 03 04 give 0x04030201. Each byte is
    // widened before its shift, since a 32-bit int could not hold 0x80 << 24.
    m[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<uint32_t>(block[4 * i + 2]) << 16 |
           static_cast<uint32_t>(block[4 * i + 3]) << 24;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

  // The variables trade places from call to call, so four calls update a, d, c and b once each.
  // This round reads the words in order.
  md5Step<md5F, 7>(a, b, c, d, m[0], 0xd76aa478);
  md5Step<md5F, 12>(d, a, b, c, m[1], 0xe8c7b756);
  md5Step<md5F, 17>(c, d, a, b, m[2], 0x242070db);
  md5Step<md5F, 22>(b, c, d, a, m[3], 0xc1bdceee);
  md5Step<md5F, 7>(a, b, c, d, m[4], 0xf57c0faf);
  md5Step<md5F, 12>(d, a, b, c, m[5], 0x4787c62a);
  md5Step<md5F, 17>(c, d, a, b, m[6], 0xa8304613);
  md5Step<md5F, 22>(b, c, d, a, m[7], 0xfd469501);
  md5Step<md5F, 7>(a, b, c, d, m[8], 0x698098d8);
  md5Step<md5F, 12>(d, a, b, c, m[9], 0x8b44f7af);
  md5Step<md5F, 17>(c, d, a, b, m[10], 0xffff5bb1);
  md5Step<md5F, 22>(b, c, d, a, m[11], 0x895cd7be);
  md5Step<md5F, 7>(a, b, c, d, m[12], 0x6b901122);
  md5Step<md5F, 12>(d, a, b, c, m[13], 0xfd987193);
  md5Step<md5F, 17>(c, d, a, b, m[14], 0xa679438e);
  md5Step<md5F, 22>(b, c, d, a, m[15], 0x49b40821);

  // The word index steps by 5 modulo 16, starting at 1: 1, 6, 11, 0.
  md5Step<md5G, 5>(a, b, c, d, m[1], 0xf61e2562);
  md5Step<md5G, 9>(d, a, b, c, m[6], 0xc040b340);
  md5Step<md5G, 14>(c, d, a, b, m[11], 0x265e5a51);
  md5Step<md5G, 20>(b, c, d, a, m[0], 0xe9b6c7aa);
  md5Step<md5G, 5>(a, b, c, d, m[5], 0xd62f105d);
  md5Step<md5G, 9>(d, a, b, c, m[10], 0x02441453);
  md5Step<md5G, 14>(c, d, a, b, m[15], 0xd8a1e681);
  md5Step<md5G, 20>(b, c, d, a, m[4], 0xe7d3fbc8);
  md5Step<md5G, 5>(a, b, c, d, m[9], 0x21e1cde6);
  md5Step<md5G, 9>(d, a, b, c, m[14], 0xc33707d6);
  md5Step<md5G, 14>(c, d, a, b, m[3], 0xf4d50d87);
  md5Step<md5G, 20>(b, c, d, a, m[8], 0x455a14ed);
  md5Step<md5G, 5>(a, b, c, d, m[13], 0xa9e3e905);
  md5Step<md5G, 9>(d, a, b, c, m[2], 0xfcefa3f8);
  md5Step<md5G, 14>(c, d, a, b, m[7], 0x676f02d9);
  md5Step<md5G, 20>(b, c, d, a, m[12], 0x8d2a4c8a);

  // Steps by 3 from 5: 5, 8, 11, 14, 1.
  md5Step<md5H, 4>(a, b, c, d, m[5], 0xfffa3942);
  md5Step<md5H, 11>(d, a, b, c, m[8], 0x8771f681);
  md5Step<md5H, 16>(c, d, a, b, m[11], 0x6d9d6122);
  md5Step<md5H, 23>(b, c, d, a, m[14], 0xfde5380c);
  md5Step<md5H, 4>(a, b, c, d, m[1], 0xa4beea44);
  md5Step<md5H, 11>(d, a, b, c, m[4], 0x4bdecfa9);
  md5Step<md5H, 16>(c, d, a, b, m[7], 0xf6bb4b60);
  md5Step<md5H, 23>(b, c, d, a, m[10], 0xbebfbc70);
  md5Step<md5H, 4>(a, b, c, d, m[13], 0x289b7ec6);
  md5Step<md5H, 11>(d, a, b, c, m[0], 0xeaa127fa);
  md5Step<md5H, 16>(c, d, a, b, m[3], 0xd4ef3085);
  md5Step<md5H, 23>(b, c, d, a, m[6], 0x04881d05);
  md5Step<md5H, 4>(a, b, c, d, m[9], 0xd9d4d039);
  md5Step<md5H, 11>(d, a, b, c, m[12], 0xe6db99e5);
  md5Step<md5H, 16>(c, d, a, b, m[15], 0x1fa27cf8);
  md5Step<md5H, 23>(b, c, d, a, m[2], 0xc4ac5665);

  // Steps by 7 from 0: 0, 7, 14, 5.
  md5Step<md5I, 6>(a, b, c, d, m[0], 0xf4292244);
  md5Step<md5I, 10>(d, a, b, c, m[7], 0x432aff97);
  md5Step<md5I, 15>(c, d, a, b, m[14], 0xab9423a7);
  md5Step<md5I, 21>(b, c, d, a, m[5], 0xfc93a039);
  md5Step<md5I, 6>(a, b, c, d, m[12], 0x655b59c3);
  md5Step<md5I, 10>(d, a, b, c, m[3], 0x8f0ccc92);
  md5Step<md5I, 15>(c, d, a, b, m[10], 0xffeff47d);
  md5Step<md5I, 21>(b, c, d, a, m[1], 0x85845dd1);
  md5Step<md5I, 6>(a, b, c, d, m[8], 0x6fa87e4f);
  md5Step<md5I, 10>(d, a, b, c, m[15], 0xfe2ce6e0);
  md5Step<md5I, 15>(c, d, a, b, m[6], 0xa3014314);
  md5Step<md5I, 21>(b, c, d, a, m[13], 0x4e0811a1);
  md5Step<md5I, 6>(a, b, c, d, m[4], 0xf7537e82);
  md5Step<md5I, 10>(d, a, b, c, m[11], 0xbd3af235);
  md5Step<md5I, 15>(c, d, a, b, m[2], 0x2ad7d2bb);
  md5Step<md5I, 21>(b, c, d, a, m[9], 0xeb86d391);

  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::update(const uint8_t* data, size_t size) {
  size_t used = static_cast<size_t>(length_ % 64);
  length_ += size;
  if (used != 0) {
    // With 60 bytes buffered and 10 given, 4 complete the block and 6 go on to the code below.
    const size_t take = size < 64 - used ? size : 64 - used;
    std::memcpy(buffer_ + used, data, take);
    data += take;
    size -= take;
    used += take;
    if (used < 64) return;
    transform(buffer_);
  }
  for (; size >= 64; data += 64, size -= 64) transform(data);
  std::memcpy(buffer_, data, size);
}

void Md5::finish(uint8_t digest[16]) {
  // Taken before the padding, because update adds the padding to length_ too.
  const uint64_t bitLength = length_ * 8;
  uint8_t pad[72] = {0x80};
  const size_t used = static_cast<size_t>(length_ % 64);
  // Brings the fill to 56 bytes, leaving 8 for the length: 10 used gives 46, while 60 used gives
  // 60 and spills into one more block. The longest case, 56 used, needs 64 bytes, which pad holds.
  const size_t padLength = (used < 56 ? 56 : 120) - used;
  update(pad, padLength);
  uint8_t lengthBytes[8];
  for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<uint8_t>(bitLength >> (8 * i));
  // These 8 bytes complete the block, so update transforms it and state_ is final.
  update(lengthBytes, 8);
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(state_[i] >> (8 * k));
  }
}

}  // namespace vvc
