// MD5 message digest (RFC 1321), for checksums of decoded pictures. Not
// used for anything that needs cryptographic strength.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zeb {

struct md5_state {
  uint32_t h[4];
  uint64_t length;  // bytes hashed so far
  uint8_t block[64];
  uint32_t block_used;
};

void md5_init(md5_state* s);
void md5_update(md5_state* s, const void* data, size_t size);
void md5_final(md5_state* s, uint8_t digest[16]);
// 32 lower-case hex digits and a terminator.
void md5_hex(const uint8_t digest[16], char out[33]);

}  // namespace zeb
