// The XR1 encoder's implementation of the generic codec interface: default
// configuration, validation, the mapping onto the compressor, controls,
// encode with frame packets and the superframe index.
//
// From C: the interface, the control argument records, the control ids,
// the encode flags and the quantizer conversions. validate_config is C++.
#pragma once

#include "codec_api/codec_interface.h"
#include "codec_api/enc_config.h"
#include "codec_api/image_desc.h"
#include "codec_api/linkage.h"

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

XR1_NS_BEGIN

XR1_C_BEGIN
XR1_API extern const codec_interface xr1_encoder_interface;
XR1_C_END

#ifndef __cplusplus
typedef struct active_map_arg active_map_arg;
typedef struct scaling_mode_arg scaling_mode_arg;
typedef struct render_size_arg render_size_arg;
typedef struct ref_index_arg ref_index_arg;
typedef struct ref_copy_arg ref_copy_arg;
#endif

// Control arguments.
struct active_map_arg {
  uint8_t* active_map;  // one byte per 16x16 block, rows x cols
  unsigned rows;
  unsigned cols;
};
struct scaling_mode_arg {
  int h_scaling_mode;  // 0..3: 1/1, 4/5, 3/5, 1/2
  int v_scaling_mode;
};
struct render_size_arg {
  int width;
  int height;
};
struct ref_index_arg {
  int index;  // reference slot 0..7
  image_desc img;
};
// Reference selectors of controls 129 and 130: a reference name 1..7
// (ref_last .. ref_alt), as the decoder's controls take them.
struct ref_copy_arg {
  int selector;
  image_desc img;
};

enum XR1_BASE(int) {
  CTRL_RESERVED_3 = 3,
  CTRL_USE_REFERENCE = 7,
  CTRL_RESERVED_8 = 8,
  CTRL_SET_ACTIVEMAP = 9,
  CTRL_SET_SCALEMODE = 11,
  CTRL_GET_LAST_QUANTIZER = 19,
  CTRL_GET_ACTIVEMAP = 44,
  CTRL_SET_RENDER_SIZE = 46,
  CTRL_GET_REFERENCE = 128,
  CTRL_SET_REFERENCE = 129,
  CTRL_COPY_REFERENCE = 130,
};

// Encode flags of encode_picture.
enum XR1_BASE(long) {
  EFLAG_FORCE_KF = 0x1,
  EFLAG_NO_REF_LAST = 0x10000,
  EFLAG_NO_REF_GF = 0x20000,
  EFLAG_NO_UPD_LAST = 0x40000,
  EFLAG_FORCE_GF = 0x80000,
  EFLAG_NO_REF_ARF = 0x200000,
  EFLAG_NO_UPD_GF = 0x400000,
  EFLAG_NO_UPD_ARF = 0x800000,
  EFLAG_FORCE_ARF = 0x1000000,
  EFLAG_NO_UPD_ENTROPY = 0x100000,
};

XR1_C_BEGIN
// The 0..63 quantizer scale and q-indices.
XR1_API int quantizer_to_qindex(int quantizer);
XR1_API int qindex_to_quantizer(int qindex);
// The codec-specific settings an encoder starts with.
XR1_API extra_config default_extra_config(void);
XR1_C_END

#ifdef __cplusplus
// The text of the first rule the pair breaks, or null when both are valid.
XR1_API const char* validate_config(const enc_config& cfg, const extra_config& extra);
#endif

// BEGIN LIBRARY-INTERNAL (left out of the installed header)
#ifdef __cplusplus
struct frame_coding_ops;
// Encoders created afterwards code their frames with these hooks in place of
// the library's block coder and packer (tests); null restores the library's.
void use_frame_coding_ops(const frame_coding_ops* ops);

struct compressor_config;
// The compressor configuration of a valid pair; STATUS_FEATURE_UNSUPPORTED
// for a transfer function or chroma sample position.
int map_encoder_config(const enc_config& cfg, const extra_config& extra, long open_flags, compressor_config* out);

// Superframe index for `count` frames with the given sizes: writes it to
// out (room for at least 2 + 4 x (count - 1) bytes) and returns its length.
size_t write_superframe_index(const uint32_t* sizes, int count, uint8_t* out);
#endif
// END LIBRARY-INTERNAL

XR1_NS_END
