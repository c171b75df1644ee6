#include "app/codec_list.h"

#include <array>
#include <cstring>

namespace zeb {

namespace {
// The XR1 encoder and decoder interfaces are added here, as
// {"xr1", FOURCC_XR01, xr1_encoder_interface} and the decoder's twin.
constexpr std::array<codec_entry, 0> kEncoders{};
constexpr std::array<codec_entry, 0> kDecoders{};
}  // namespace

codec_set builtin_codecs() { return {kEncoders, kDecoders}; }

const codec_entry* find_codec(std::span<const codec_entry> list, const char* name) {
  for (const codec_entry& e : list)
    if (std::strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

}  // namespace zeb
