// Runs zebenc with the given arguments and prints, at the end, the MD5 of
// the encoder's reconstruction of every frame it put out, hashed the way
// `zebdec --md5` hashes decoded frames. Comparing the two checks that the
// decoder shows exactly the encoder's pictures, hidden alt-refs, overlays and
// dropped frames included.
//
//   recon_md5 <zebenc options> -o out.ivf in.y4m
//
// The encoder runs unchanged; only its interface is wrapped so that after
// each encode call the reconstruction of the call's frame packet (at most
// one, always a shown frame) is hashed. Prints "recon_md5: <digest>
// <frames>" on standard output and returns zebenc's exit code.
#include <cstdio>

#include "app/codec_list.h"
#include "app/driver.h"
#include "codec_api/decoder_iface.h"
#include "codec_api/encoder_iface.h"
#include "io/md5.h"

using namespace zeb;

namespace {

codec_interface wrapped;
md5_state recon_hash;
int hashed_frames = 0;
int multi_packet_calls = 0;

control_handler find_control(const codec_interface& iface, int id) {
  for (const control_entry* c = iface.controls; c->handler; ++c)
    if (c->ctrl_id == id) return c->handler;
  return nullptr;
}

void hash_picture(const image_desc& img) {
  const bool hbd = (img.format & FMT_FLAG_16BIT) != 0;
  for (int p = 0; p < 3; ++p)
    for (unsigned y = 0; y < plane_height_of(&img, p); ++y)
      md5_update(&recon_hash, img.planes[p] + (size_t)y * img.stride[p],
                 (size_t)plane_width_of(&img, p) * (hbd ? 2 : 1));
}

int encode_and_hash(codec_instance* inst, const image_desc* img, int64_t pts, unsigned long duration, long flags,
                    unsigned long deadline) {
  const int res = xr1_encoder_interface.enc.encode(inst, img, pts, duration, flags, deadline);
  if (res != STATUS_OK) return res;
  packet_cursor cur = nullptr;
  int frames = 0;
  while (const codec_packet* p = xr1_encoder_interface.enc.next_packet(inst, &cur)) {
    if (p->kind != PACKET_FRAME || (p->frame.flags & PKT_FLAG_FRAGMENT)) continue;
    ++frames;
  }
  if (frames > 1) ++multi_packet_calls;
  if (frames == 1) {
    image_desc rec{};
    control_arg arg;
    arg.kind = control_arg::POINTER;
    arg.pointer = &rec;
    const control_handler get = find_control(xr1_encoder_interface, CTRL_GET_NEW_FRAME_IMAGE);
    if (!get || get(inst, arg) != STATUS_OK) return STATUS_ERROR;
    hash_picture(rec);
    ++hashed_frames;
  }
  return STATUS_OK;
}

// Each pass opens its own encoder: only the last one's frames count.
int create_and_reset(codec_handle* ctx, void* reserved) {
  md5_init(&recon_hash);
  hashed_frames = 0;
  return xr1_encoder_interface.create(ctx, reserved);
}

const codec_interface* wrapped_encoder() { return &wrapped; }

}  // namespace

int main(int argc, char** argv) {
  wrapped = xr1_encoder_interface;
  wrapped.create = create_and_reset;
  wrapped.enc.encode = encode_and_hash;
  md5_init(&recon_hash);
  const codec_entry encoders[] = {{"xr1", FOURCC_XR01, wrapped_encoder}};
  const codec_entry decoders[] = {{"xr1", FOURCC_XR01, xr1_decoder_interface}};
  const int rc = zebenc_main(argc, argv, codec_set{encoders, decoders});
  uint8_t d[16];
  char hex[33];
  md5_final(&recon_hash, d);
  md5_hex(d, hex);
  std::printf("recon_md5: %s %d\n", hex, hashed_frames);
  if (multi_packet_calls) std::fprintf(stderr, "recon_md5: %d calls gave several frame packets\n", multi_packet_calls);
  return rc ? rc : (multi_packet_calls ? 1 : 0);
}
