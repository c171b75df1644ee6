// A compressor set up to code one inter frame with the block search alone:
// a key frame through the driver gives it its state, then chosen pictures
// are placed in reference slots exactly (no coding loss) and a source
// picture is coded as an inter frame by code_frame_blocks. The grid and
// the reconstruction can then be inspected.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec_api/decoder_iface.h"
#include "codec_api/encoder_iface.h"
#include "common/inter/inter_pred.h"
#include "common/quant/quant_tables.h"
#include "encoder/compressor.h"
#include "encoder/search/frame_coder.h"
#include "encoder/search/search_data.h"
#include "entropy/frame_context.h"
#include "platform/fault.h"
#include "support/test_util.h"

namespace zeb::test {

// A picture in a bordered frame buffer (4:2:0).
struct picture {
  owned_frame_buffer o;
  picture(int w, int h, bool hbd = false) {
    EXPECT_EQ(fb_resize(&o.fb, w, h, 1, 1, hbd, 160, 32, nullptr, nullptr, nullptr), 0);
  }
  frame_buffer& fb() { return o.fb; }
  int at(int p, int x, int y) const {
    const frame_buffer& f = o.fb;
    const uint8_t* base = fb_plane(f, p);
    return fb_is_hbd(f) ? samples16(base)[y * fb_stride(f, p) + x] : base[y * fb_stride(f, p) + x];
  }
  void set(int p, int x, int y, int v) {
    frame_buffer& f = o.fb;
    uint8_t* base = fb_plane(f, p);
    if (fb_is_hbd(f))
      samples16(base)[y * fb_stride(f, p) + x] = (uint16_t)v;
    else
      base[y * fb_stride(f, p) + x] = (uint8_t)v;
  }
  template <class F>
  void fill(F&& value) {
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < fb_crop_h(o.fb, p); ++y)
        for (int x = 0; x < fb_crop_w(o.fb, p); ++x) set(p, x, y, value(p, x, y));
    fb_extend(&o.fb);
  }
};

// Smooth texture with detail in every direction: motion is unambiguous.
inline int texture(int p, int x, int y, int seed = 0) {
  const int s = seed * 37;
  const int a = ((x * 7 + y * 3 + s) % 61) * 2;
  const int b = ((x * 2 + s) * (y + 5 + s) % 47);
  const int c = (((x >> 2) ^ (y >> 3)) & 7) * 9;
  return 40 + (a + b + c + p * 20) % 170;
}

// `dst` = the prediction of `ref` with vector v (1/8 sample) and filters
// (vertical, horizontal) over the whole frame, through the shared
// prediction routines: what a block with that motion predicts.
// With `second`, the average of the two predictions (ref with v, second
// with v2) as a compound block forms it.
inline void predict_picture(picture* dst, picture* ref, mv v, int fy = 0, int fx = 0, picture* second = nullptr,
                            mv v2 = {}) {
  frame_buffer& d = dst->fb();
  inter_kernels dsp{};
  inter_dsp_init(0, &dsp);
  std::vector<int32_t> conv(CONV_BUF_STRIDE * MAX_CONV_BLOCK);
  inter_pred_ctx ctx;
  ctx.dsp = &dsp;
  ctx.refs[ref_last] = &ref->fb();
  if (second) ctx.refs[ref_golden] = &second->fb();
  ctx.bit_depth = fb_is_hbd(d) ? 10 : 8;
  ctx.conv_buf = conv.data();
  block_info bi{};
  bi.ref[0] = ref_last;
  bi.ref[1] = second ? ref_golden : ref_none;
  bi.interintra_mode = -1;
  bi.interp_filter[0] = (uint16_t)fy;
  bi.interp_filter[1] = (uint16_t)fx;
  mv_to(v, bi.mv[0]);
  mv_to(v2, bi.mv[1]);
  for (int p = 0; p < 3; ++p) {
    const int pw = fb_crop_w(d, p), ph = fb_crop_h(d, p);
    for (int y = 0; y < ph; y += 32)
      for (int x = 0; x < pw; x += 32) {
        const int stride = fb_stride(d, p);
        uint8_t* at = fb_plane(d, p) + (ptrdiff_t)y * stride + x;
        const plane_area a{p, x, y, std::min(32, pw - x), std::min(32, ph - y), at, stride};
        EXPECT_TRUE(form_inter_prediction(ctx, bi, a));
      }
  }
  fb_extend(&d);
}

struct inter_rig {
  buffer_pool pool;
  compressor* cpi = nullptr;
  int w, h;
  bool hbd = false;  // 16-bit samples
  std::vector<uint8_t> out;
  std::vector<uint8_t> key_bytes;  // the set-up key frame as packed

  // `key` gives the samples of the set-up key frame (flat when empty).
  inter_rig(int width, int height, int speed,
            const std::function<void(enc_config&, extra_config&)>& tweak = {},
            const std::function<int(int, int, int)>& key = {})
      : w(width), h(height) {
    enc_config cfg{};
    default_enc_config(&xr1_encoder_interface, &cfg, 0);
    cfg.g_w = (unsigned)w;
    cfg.g_h = (unsigned)h;
    cfg.g_lag_in_frames = 0;
    cfg.rc_end_usage = ZEB_Q;
    extra_config extra = default_extra_config();
    extra.cpu_used = 8;  // the key frame only sets things up
    extra.cq_level = 30;
    if (tweak) tweak(cfg, extra);
    compressor_config oxcf{};
    EXPECT_EQ(map_encoder_config(cfg, extra, 0, &oxcf), STATUS_OK);
    cpi = compressor_create(&oxcf, &pool);
    hbd = oxcf.use_highbitdepth != 0;
    out.resize((size_t)w * h * 8 + (1 << 20));
    // A key frame gives sizes, contexts and slots.
    picture key_picture(w, h, hbd);
    key_picture.fill([&](int p, int x, int y) { return key ? key(p, x, y) : 128; });
    const int status = run_armed(&cpi->err, [&] {
      compressor_push_picture(cpi, 0, &key_picture.fb(), 0, 1);
      coded_frame frame;
      if (compressor_encode_next(cpi, out.data(), out.size(), 1, &frame) == 0)
        key_bytes.assign(out.begin(), out.begin() + (ptrdiff_t)frame.size);
      return STATUS_OK;
    });
    EXPECT_EQ(status, STATUS_OK) << cpi->err.detail;
    cpi->oxcf.speed = speed;
  }
  ~inter_rig() {
    compressor_destroy(cpi);
    pool_destroy(&pool);
  }

  codec_common& cm() { return cpi->common; }

  // Puts an exact copy of `p` into the slot of reference `name` (its own
  // pool buffer).
  void set_reference(int name, picture& p) {
    codec_common& c = cm();
    const int slot = slot_of(cpi->refs, name);
    const int idx = pool_take_free(&pool);
    ASSERT_GE(idx, 0);
    frame_buffer& fb = pool.frames[idx].buf;
    ASSERT_EQ(fb_resize(&fb, w, h, 1, 1, fb_is_hbd(p.fb()), 160, 32, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(pool_reserve_mvs(&pool.frames[idx], (size_t)c.cell_rows * c.cell_cols * 20), 0);
    for (int pl = 0; pl < 3; ++pl) {
      const int bytes = fb_crop_w(fb, pl) << (fb_is_hbd(fb) ? 1 : 0);
      for (int y = 0; y < fb_crop_h(fb, pl); ++y) {
        const uint8_t* s = fb_plane(p.fb(), pl);
        uint8_t* d = fb_plane(fb, pl);
        if (fb_is_hbd(fb))
          std::memcpy(samples16(d) + (ptrdiff_t)y * fb_stride(fb, pl), samples16(s) + (ptrdiff_t)y * fb_stride(p.fb(), pl),
                      (size_t)bytes);
        else
          std::memcpy(d + (ptrdiff_t)y * fb_stride(fb, pl), s + (ptrdiff_t)y * fb_stride(p.fb(), pl), (size_t)bytes);
      }
    }
    fb_extend(&fb);
    if (c.slots[slot].buffer >= 0) pool_release(&pool, c.slots[slot].buffer);
    c.slots[slot].buffer = idx;
    c.slots[slot].width = w;
    c.slots[slot].height = h;
  }

  // Codes `src` as a shown inter frame at q-index q with the references
  // of `ref_flags` (REF_FLAG_* bits); `setup` may change the frame just
  // before its blocks are coded. False when the search faulted (a test
  // failure unless `may_fail`).
  bool code_inter(picture& src, int q, uint8_t ref_flags, const std::function<void(compressor*)>& setup = {},
                  bool may_fail = false) {
    codec_common& c = cm();
    frame_header& hd = c.hdr;
    cpi->frame_is_key = 0;
    cpi->intra_only = 0;
    cpi->refresh = refresh_flags{};
    cpi->refresh.last = 1;
    cpi->ref_use_mask = ref_flags;
    hd.is_inter = 1;
    hd.intra_only = 0;
    hd.is_shown = 1;
    hd.show_stored_frame = 0;
    hd.error_resilient = 0;
    hd.eighth_pel_mv = 1;
    hd.use_previous_mvs = 0;
    for (int r = ref_last; r < REF_FRAMES; ++r) {
      hd.ref_slot[r] = slot_of(cpi->refs, r);
      hd.ref_sign[r] = 0;
      hd.global_motion[r] = warp_model{};
    }
    if (c.cur_buffer >= 0) pool_release(&pool, c.cur_buffer);
    c.cur_buffer = pool_take_free(&pool);
    if (c.cur_buffer < 0) return false;
    hd.quant.base_q = q;
    hd.quant.dc_y_delta = hd.quant.dc_uv_delta = hd.quant.ac_uv_delta = 0;
    derive_lossless(&hd);
    set_dequantizers(&c);
    cpi->src = &src.fb();
    cpi->td.mb.src = cpi->src;
    const int status = run_armed(&cpi->err, [&] {
      apply_coded_size(cpi, w, h);
      apply_speed_settings(cpi);
      if (setup) setup(cpi);
      clear_block_grid(&c);
      code_frame_blocks(cpi);
      return STATUS_OK;
    });
    if (!may_fail) {
      EXPECT_EQ(status, STATUS_OK) << cpi->err.detail;
    }
    return status == STATUS_OK;
  }

  // The reconstruction of the key frame, which every reference slot holds
  // until set_reference replaces one.
  const frame_buffer& key_recon() { return pool.frames[cm().slots[slot_of(cpi->refs, ref_last)].buffer].buf; }

  // Packs the inter frame just coded (unfiltered, refreshing nothing) and
  // decodes the key frame and it with the library's decoder; "" when the
  // decoded picture equals the reconstruction, else what differs. Only for
  // frames predicted from the key frame itself.
  std::string pack_and_decode() {
    frame_header& hd = cm().hdr;
    hd.refresh_mask = 0;
    hd.current_frame_id = (cpi->frame_id + 1) & ((1u << hd.frame_id_bits) - 1);
    hd.context_slot = 0;
    hd.no_backward_update = 1;
    hd.lf.level = 0;
    hd.cdef.index_bits = 0;
    hd.cdef.luma_strength[0] = hd.cdef.chroma_strength[0] = 0;
    for (int p = 0; p < 3; ++p) hd.lr.type[p] = RESTORE_NONE;
    size_t size = 0;
    const int status = run_armed(&cpi->err, [&] {
      size = cpi->ops->pack_frame(cpi, out.data(), out.size());
      return STATUS_OK;
    });
    if (status != STATUS_OK) return std::string("packing failed: ") + cpi->err.detail;
    codec_handle dec{};
    dec_config dcfg{0, 0, 0, 1};
    if (decoder_open(&dec, xr1_decoder_interface(), &dcfg, 0, DECODER_ABI_VERSION) != STATUS_OK) return "no decoder";
    std::string result;
    if (decode_data(&dec, key_bytes.data(), key_bytes.size(), nullptr, 0) != STATUS_OK ||
        decode_data(&dec, out.data(), size, nullptr, 0) != STATUS_OK) {
      result = std::string("decode failed: ") + status_detail(&dec);
    } else {
      image_desc img{};
      control_call(&dec, CTRL_DEC_GET_NEW_FRAME_IMAGE, &img);
      const frame_buffer& rec = recon();
      const bool hbd = fb_is_hbd(rec);
      for (int p = 0; p < 3 && result.empty(); ++p)
        for (int y = 0; y < fb_crop_h(rec, p) && result.empty(); ++y)
          for (int x = 0; x < fb_crop_w(rec, p); ++x) {
            const int a = hbd ? samples16(fb_plane(rec, p))[y * fb_stride(rec, p) + x]
                              : fb_plane(rec, p)[y * fb_stride(rec, p) + x];
            const int b = hbd ? reinterpret_cast<const uint16_t*>(img.planes[p] + (size_t)y * img.stride[p])[x]
                              : img.planes[p][(size_t)y * img.stride[p] + x];
            if (a != b) {
              result = "plane " + std::to_string(p) + " differs at " + std::to_string(x) + "," + std::to_string(y);
              break;
            }
          }
    }
    codec_close(&dec);
    return result;
  }

  const block_info* block_at(int row, int col) { return *grid_at(&cm(), row, col); }
  const frame_buffer& recon() { return *cur_frame(&cm()); }

  // Every block of the frame once (its top-left cell), in raster order.
  template <class F>
  void for_each_block(F&& f) {
    codec_common& c = cm();
    for (int r = 0; r < c.cell_rows; ++r)
      for (int col = 0; col < c.cell_cols; ++col) {
        const block_info* b = block_at(r, col);
        ASSERT_NE(b, nullptr) << r << "," << col;
        const bool top = (r == 0 || block_at(r - 1, col) != b) && (col == 0 || block_at(r, col - 1) != b);
        if (top) f(*b, r, col);
      }
  }

  int64_t plane_sse(int p, picture& src) {
    const frame_buffer& rec = recon();
    int64_t e = 0;
    for (int y = 0; y < fb_crop_h(rec, p); ++y)
      for (int x = 0; x < fb_crop_w(rec, p); ++x) {
        const int a = fb_is_hbd(rec) ? samples16(fb_plane(rec, p))[y * fb_stride(rec, p) + x]
                                     : fb_plane(rec, p)[y * fb_stride(rec, p) + x];
        const int d = a - src.at(p, x, y);
        e += d * d;
      }
    return e;
  }
};

}  // namespace zeb::test
