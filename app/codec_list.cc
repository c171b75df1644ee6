/*
 * Holds the built-in codec tables and looks codecs up by name; the spans handed out point into
 * constant static arrays, so they stay valid for the whole run.
 */
#include "app/codec_list.h"

#include <array>
#include <cstring>

#include "codec_api/decoder_iface.h"
#include "codec_api/encoder_iface.h"

namespace zeb {

namespace {
const codec_interface* xr1_encoder() { return &xr1_encoder_interface; }
constexpr std::array<codec_entry, 1> kEncoders{{{"xr1", FOURCC_XR01, xr1_encoder}}};
constexpr std::array<codec_entry, 1> kDecoders{{{"xr1", FOURCC_XR01, xr1_decoder_interface}}};
}  // namespace

codec_set builtin_codecs() { return {kEncoders, kDecoders}; }

// Returns null when no name matches exactly.
const codec_entry* find_codec(std::span<const codec_entry> list, const char* name) {
  for (const codec_entry& e : list)
    if (std::strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

}  // namespace zeb
