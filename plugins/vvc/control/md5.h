// MD5 message digest (RFC 1321), for the decoded picture hash check.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vvc {

class Md5 {
 public:
  Md5();
  void update(const uint8_t* data, size_t size);
  // Completes the message and writes the 16-byte digest; the object must be
  // reset (re-constructed) before it hashes another message.
  void finish(uint8_t digest[16]);

 private:
  void transform(const uint8_t block[64]);

  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes hashed so far
  uint8_t buffer_[64];
};

}  // namespace vvc
