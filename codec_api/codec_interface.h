// The generic codec interface: a caller holds a codec_handle bound to a
// codec_interface (a table of functions) and reaches the codec only through
// the operations below, which check their arguments, dispatch and record a
// status code in the handle.
//
// From C (C11) every record, constant and operation here is usable; the
// convenience overloads of control_call and status_text are C++ only (C
// passes a control_arg and reads status_text(ctx->status)).
#pragma once

#include "codec_api/enc_config.h"
#include "codec_api/image_desc.h"
#include "codec_api/linkage.h"
#include "platform/status.h"

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

XR1_NS_BEGIN

// Versions a caller and an interface must agree on.
enum XR1_BASE(int) {
  ENCODER_ABI_VERSION = 12,
  DECODER_ABI_VERSION = 10,
  CODEC_INTERFACE_VERSION = 5,
};

// Capability bits. The decoder bits 0x40000 and 0x100000 are what its init
// flags OPEN_POSTPROC and OPEN_INPUT_FRAGMENTS require.
enum XR1_BASE(unsigned) {
  CAP_DECODER = 0x1,
  CAP_ENCODER = 0x2,
  CAP_PSNR = 0x10000,
  CAP_OUTPUT_PARTITION = 0x20000,
  CAP_HIGHBITDEPTH = 0x40000,
  CAP_POSTPROC = 0x40000,
  CAP_INPUT_FRAGMENTS = 0x100000,
  CAP_EXTERNAL_FRAME_BUFFER = 0x400000,
};

// Open flags: encoder ones, then decoder ones.
enum XR1_BASE(long) {
  OPEN_PSNR = 0x10000,
  OPEN_PARTITIONS = 0x20000,
  OPEN_16BIT = 0x40000,  // a request for 16-bit internal buffers, not a capability check
  OPEN_POSTPROC = 0x10000,
  OPEN_INPUT_FRAGMENTS = 0x40000,
  OPEN_FRAME_PARALLEL = 0x80000,
};

enum XR1_BASE(int) { PACKET_FRAME = 0, PACKET_STATS = 1, PACKET_PSNR = 3 };

enum XR1_BASE(uint32_t) {
  PKT_FLAG_KEY = 0x1,
  PKT_FLAG_DROPPABLE = 0x2,  // not used as a reference
  PKT_FLAG_FRAGMENT = 0x8,   // continues the frame of the previous packet
};

// What a control argument holds (control_arg::kind).
enum XR1_BASE(int) { CONTROL_ARG_NONE = 0, CONTROL_ARG_INT = 1, CONTROL_ARG_POINTER = 2 };

#ifndef __cplusplus
typedef struct codec_frame_data codec_frame_data;
typedef struct codec_stats_data codec_stats_data;
typedef struct codec_psnr_data codec_psnr_data;
typedef struct codec_packet codec_packet;
typedef struct codec_instance codec_instance;
typedef struct codec_interface codec_interface;
typedef struct codec_handle codec_handle;
typedef struct control_arg control_arg;
typedef struct control_entry control_entry;
typedef struct config_entry config_entry;
typedef struct codec_stream_info codec_stream_info;
typedef struct external_frame_buffer external_frame_buffer;
#else
struct codec_interface;
#endif

// The three kinds of packet contents, named so that the union below holds
// no type declarations of its own (which ISO C++ does not allow there).
struct codec_frame_data {
  void* data;
  size_t size;
  int64_t pts;        // timebase units
  uint32_t duration;  // timebase units
  uint32_t flags;
  int partition;  // <= 0 for the first or only partition
};
struct codec_stats_data {
  void* data;
  size_t size;
};
struct codec_psnr_data {
  uint32_t samples[4];  // [0] whole frame, then Y, U, V
  uint64_t sse[4];
  double psnr[4];
};

struct codec_packet {
  int kind;
  union {
    codec_frame_data frame;
    codec_stats_data stats;
    codec_psnr_data psnr;
    uint8_t raw[128];
  };
};
#ifdef __cplusplus
static_assert(sizeof(codec_packet::raw) == 128);
#endif

// Iteration state held by the caller; starts as a null pointer.
typedef const void* packet_cursor;
typedef const void* frame_cursor;

// The first part of every implementation's instance, read by the generic
// layer. Implementations derive their instance record from it.
struct codec_instance {
  const char* error_detail;  // none when there is no detail
  int encoder_count;         // encoders driven by one encode call (1 here)
  // Optional caller-supplied destination for frame packets.
  uint8_t* out_buf;
  size_t out_room;
  size_t out_pad_before;
  size_t out_pad_after;
  codec_packet out_packet;  // the relocated packet handed out
};

struct codec_handle {
  const char* iface_name;
  const codec_interface* iface;
  int status;
  const char* detail;
  long open_flags;
  union {
    const enc_config* enc;
    const dec_config* dec;
    const void* raw;
  } config;
  codec_instance* instance;
  // Holds the detail of a failed open, after the instance is gone.
  char detail_store[80];
};

// The argument of a control call: an int or a pointer. C fills the three
// fields; C++ has the helpers below.
struct control_arg {
#ifdef __cplusplus
  enum kind_t : int { NONE = CONTROL_ARG_NONE, INT = CONTROL_ARG_INT, POINTER = CONTROL_ARG_POINTER };
  kind_t kind = NONE;
  int value = 0;
  void* pointer = nullptr;
  template <class T>
  T* as() const {
    return kind == POINTER ? static_cast<T*>(pointer) : nullptr;
  }
#else
  int kind;
  int value;
  void* pointer;
#endif
};

typedef int (*control_handler)(codec_instance* instance, control_arg arg);
struct control_entry {
  int ctrl_id;  // 0 matches every id
  control_handler handler;
};

struct config_entry {
  unsigned usage;
  enc_config cfg;
};

struct codec_stream_info {
  unsigned w;
  unsigned h;
  int is_kf;
};

struct external_frame_buffer {
  uint8_t* data;
  size_t size;
  void* priv;
};
typedef int (*get_frame_buffer_fn)(void* priv, size_t min_size, external_frame_buffer* fb);
typedef int (*release_frame_buffer_fn)(void* priv, external_frame_buffer* fb);

struct codec_interface {
  const char* name;
  int interface_version;
  unsigned capabilities;
  int (*create)(codec_handle* ctx, void* reserved);
  int (*release)(codec_instance* instance);
  const control_entry* controls;  // ended by an entry without handler
  struct {
    int (*peek_info)(const uint8_t* data, size_t size, codec_stream_info* si);
    int (*stream_info)(codec_instance* instance, codec_stream_info* si);
    int (*decode)(codec_instance* instance, const uint8_t* data, size_t size, void* user_data,
                  long deadline);
    image_desc* (*next_frame)(codec_instance* instance, frame_cursor* cursor);
    int (*set_frame_buffers)(codec_instance* instance, get_frame_buffer_fn get,
                             release_frame_buffer_fn release, void* priv);
  } dec;
  struct {
    int default_count;
    const config_entry* defaults;
    int (*encode)(codec_instance* instance, const image_desc* img, int64_t pts,
                  unsigned long duration, long flags, unsigned long deadline);
    const codec_packet* (*next_packet)(codec_instance* instance, packet_cursor* cursor);
    int (*reconfigure)(codec_instance* instance, const enc_config* cfg);
    void* (*global_headers)(codec_instance* instance);
    image_desc* (*preview)(codec_instance* instance);
  } enc;
};

XR1_C_BEGIN

XR1_API int encoder_open(codec_handle* ctx, const codec_interface* iface, const enc_config* cfg,
                         long flags, int version);
XR1_API int decoder_open(codec_handle* ctx, const codec_interface* iface, const dec_config* cfg,
                         long flags, int version);
XR1_API int codec_close(codec_handle* ctx);

XR1_API int control_call(codec_handle* ctx, int id, control_arg arg);

XR1_API int default_enc_config(const codec_interface* iface, enc_config* cfg, unsigned usage);

// Encoder results do not depend on the caller's floating-point settings:
// the call runs under the default floating-point control state and gives
// the caller's back afterwards.
XR1_API int encode_picture(codec_handle* ctx, const image_desc* img, int64_t pts,
                           unsigned long duration, long flags, unsigned long deadline);
XR1_API const codec_packet* take_packet(codec_handle* ctx, packet_cursor* cursor);
// Frame packets are copied into buf (after pad_before bytes) while they fit.
XR1_API int set_packet_buffer(codec_handle* ctx, uint8_t* buf, size_t size, size_t pad_before,
                              size_t pad_after);

XR1_API int decode_data(codec_handle* ctx, const uint8_t* data, size_t size, void* user_data,
                        long deadline);
XR1_API image_desc* take_frame(codec_handle* ctx, frame_cursor* cursor);

XR1_API const char* status_text(int code);
XR1_API const char* status_detail(const codec_handle* ctx);
XR1_API const char* iface_name_of(const codec_interface* iface);

// "0.1.0" followed by the build suffix.
XR1_API const char* version_text(void);

XR1_C_END

#ifdef __cplusplus
inline int control_call(codec_handle* ctx, int id, int value) {
  control_arg a;
  a.kind = control_arg::INT;
  a.value = value;
  return control_call(ctx, id, a);
}
template <class T>
int control_call(codec_handle* ctx, int id, T* pointer) {
  control_arg a;
  a.kind = control_arg::POINTER;
  a.pointer = const_cast<void*>(static_cast<const void*>(pointer));
  return control_call(ctx, id, a);
}

// The text of ctx's last status ("Invalid parameter" without a context).
XR1_API const char* status_text(const codec_handle* ctx);
#endif

XR1_NS_END
