// The XR1 decoder behind the generic codec interface: instance set-up on the
// first decode, frame-index splitting, picture output and the controls.
//
// Frames are decoded in the calling thread. A configuration asking for
// frame-parallel decoding (threads > 1 with OPEN_FRAME_PARALLEL) is
// accepted and recorded, but this build still decodes one frame at a time.
//
// Usable from C as it stands.
#pragma once

#include "codec_api/codec_interface.h"
#include "codec_api/image_desc.h"
#include "codec_api/linkage.h"

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

XR1_NS_BEGIN

XR1_C_BEGIN
XR1_API const codec_interface* xr1_decoder_interface(void);
XR1_C_END

#ifndef __cplusplus
typedef struct ref_copy_request ref_copy_request;
typedef struct ref_slot_request ref_slot_request;
typedef struct decrypt_init decrypt_init;
#endif

// BEGIN LIBRARY-INTERNAL (left out of the installed header)
#ifdef __cplusplus
struct decoder_instance;
// Decoders created afterwards call probe before decoding each tile (tests
// fault a tile through it); null restores plain decoding.
void use_decoder_tile_probe(void (*probe)(decoder_instance* pbi, int tile_row, int tile_col));
#endif
// END LIBRARY-INTERNAL

// Decoder control ids.
enum XR1_BASE(int) {
  CTRL_DEC_SET_REFERENCE = 129,        // ref_copy_request*: picture into a reference buffer
  CTRL_DEC_COPY_REFERENCE = 130,       // ref_copy_request*: reference buffer into the picture
  CTRL_DEC_GET_REFERENCE = 128,        // ref_slot_request*: describe slot index 0..7
  CTRL_DEC_GET_NEW_FRAME_IMAGE = 192,  // image_desc*: the most recently decoded frame
  CTRL_DEC_GET_LAST_REF_UPDATES = 256, // int*: refresh mask of the last decoded frame
  CTRL_DEC_GET_FRAME_CORRUPTED = 257,  // int*: whether the last output frame is corrupted
  CTRL_DEC_SET_DECRYPTOR = 259,        // decrypt_init*
  CTRL_DEC_GET_FRAME_SIZE = 260,       // int[2]*: coded width and height of the last frame
  CTRL_DEC_GET_DISPLAY_SIZE = 261,     // int[2]*: display width and height
  CTRL_DEC_GET_BIT_DEPTH = 262,        // int*: bit depth of the stream
  CTRL_DEC_SET_BYTE_ALIGNMENT = 263,   // int: 0 or a power of two 32..1024
  CTRL_DEC_SET_INVERT_TILE_ORDER = 264,// int: decode tiles in reverse order (testing)
  CTRL_DEC_SET_SKIP_LOOP_FILTER = 265, // int: leave the in-loop filters out
  CTRL_DEC_GET_FRAME_TYPE = 267,       // int*: 0 key, 1 intra-only, 2 inter, 3 shown stored frame
  CTRL_DEC_SET_FLAG_268 = 268,         // int: kept for the decoding core
  CTRL_DEC_SET_FLAG_269 = 269,         // int
  CTRL_DEC_GET_FILTER_STAGE_TIME = 280,// filter_stage_time*: the in-loop filter stage, all frames so far
};

// Reference selectors of controls 129 and 130: a reference name 1..7
// (ref_last .. ref_alt). The name is mapped through the last decoded
// frame's references; after a key or intra-only frame, which has none,
// name r stands for slot r - 1.
struct ref_copy_request {
  int ref_selector;
  image_desc img;
};

struct ref_slot_request {
  int index;  // 0..7
  image_desc img;
};

struct decrypt_init {
  void (*decrypt)(void* state, const uint8_t* input, uint8_t* output, int count);
  void* state;
};

XR1_NS_END
