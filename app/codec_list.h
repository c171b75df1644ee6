// The codecs the program knows, by short name: encoders for --codec and the
// matching decoders for the encode/decode check.
#pragma once
#include <cstdint>
#include <span>

#include "codec_api/codec_interface.h"

namespace zeb {

struct codec_entry {
  const char* name;  // short name, as given to --codec
  uint32_t fourcc;   // the four characters, little-endian
  const codec_interface* (*iface)();
};

struct codec_set {
  std::span<const codec_entry> encoders;  // the last one is the default
  std::span<const codec_entry> decoders;
};

constexpr uint32_t fourcc_of(const char (&s)[5]) {
  return (uint32_t)(uint8_t)s[0] | (uint32_t)(uint8_t)s[1] << 8 | (uint32_t)(uint8_t)s[2] << 16 |
         (uint32_t)(uint8_t)s[3] << 24;
}
constexpr uint32_t FOURCC_XR01 = fourcc_of("XR01");

// The codecs built into zebenc.
codec_set builtin_codecs();

const codec_entry* find_codec(std::span<const codec_entry> list, const char* name);

}  // namespace zeb
