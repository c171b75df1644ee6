/*
 * Tests the public codec calls (open, close, control, encode, decode, packet iteration) against a
 * fake codec, and the packet list and fault records directly. make_iface builds interfaces whose
 * callbacks are the fake functions; opening a handle on one creates a fake_instance, which the
 * tests reach through instance_of to set failures and read what arrived. The fake also reports
 * through globals that live across tests, so tests compare them with a value saved beforehand or
 * reset them first. A test that changes what create returns has to put it back, or later opens
 * fail.
 */
#include "codec_api/codec_interface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/fault.h"
#include "codec_api/packet_list.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace zeb {
namespace {

// A fake codec whose every step is observable.
struct fake_instance : codec_instance {
  packet_list packets;
  // Payload that test packets point into; it lives and dies with the instance.
  uint8_t frame_bytes[64];
  int encode_calls = 0;
  // Nonzero makes fake_encode return STATUS_ERROR, after it has recorded the call.
  int fail_encode = 0;
  // The SSE control and status register as the last encode call saw it; stays 0 on other
  // processors.
  unsigned csr_seen = 0;
  int order[4] = {0, 0, 0, 0};
  // Creation number from g_next_tag, which tells instances apart in g_order.
  int tag = 0;
};

// Never reset, so tests look at the change and not at the value.
int g_releases = 0;
int g_next_tag = 0;
// Number of tags logged in g_order; logging stops at four, so a test sets this to 0 before the
// calls it wants to see.
int g_order_pos = 0;
int g_order[4];
// Read only while g_create_status is not STATUS_OK, so restoring the status is enough to retire
// it.
const char* g_create_detail = nullptr;
int g_create_status = STATUS_OK;

// Hands over the instance even when it reports failure, which leaves the opener something to
// release and a detail to read from it.
int fake_create(codec_handle* ctx, void*) {
  auto* f = new fake_instance();
  f->encoder_count = 1;
  f->tag = g_next_tag++;
  packet_list_reset(&f->packets, 3);
  ctx->instance = f;
  if (g_create_status != STATUS_OK) f->error_detail = g_create_detail;
  return g_create_status;
}
int fake_release(codec_instance* in) {
  ++g_releases;
  // The cast gives delete the type that fake_create allocated.
  delete static_cast<fake_instance*>(in);
  return STATUS_OK;
}
// Counts the call, notes the register and logs the tag before it decides the result, so a failing
// call leaves the same traces as a good one.
int fake_encode(codec_instance* in, const image_desc*, int64_t, unsigned long, long,
                unsigned long) {
  auto* f = static_cast<fake_instance*>(in);
  ++f->encode_calls;
#if defined(__x86_64__) || defined(__i386__)
  f->csr_seen = _mm_getcsr();
#endif
  if (g_order_pos < 4) g_order[g_order_pos++] = f->tag;
  return f->fail_encode ? STATUS_ERROR : STATUS_OK;
}
const codec_packet* fake_next(codec_instance* in, packet_cursor* cursor) {
  return packet_list_next(&static_cast<fake_instance*>(in)->packets, cursor);
}
// Accepts everything, so each refusal seen in a decode test comes from the calling layer and not
// from the codec.
int fake_decode(codec_instance*, const uint8_t*, size_t, void*, long) { return STATUS_OK; }
// Checks the kind as well as the value, so a pointer argument cannot pass for the number 7.
int ctrl_seven(codec_instance*, control_arg a) {
  return a.kind == control_arg::INT && a.value == 7 ? STATUS_OK : STATUS_BAD_PARAM;
}
// Relies on as giving null for an argument that is not a pointer; the test passes an int to see
// that refused.
int ctrl_read(codec_instance*, control_arg a) {
  int* out = a.as<int>();
  if (!out) return STATUS_BAD_PARAM;
  *out = 42;
  return STATUS_OK;
}
// Returns a status that the other handlers never return, so a test can tell that the catch-all
// ran.
int ctrl_any(codec_instance*, control_arg) { return STATUS_FEATURE_UNSUPPORTED; }

// The null handler ends the table, not the id 0, since id 0 with a handler is a catch-all.
const control_entry kControls[] = {{5, ctrl_seven}, {20, ctrl_read}, {0, nullptr}};
// The entry for 9 sits behind the catch-all and must never be reached: with the argument 7 it
// would return STATUS_OK.
const control_entry kCatchAll[] = {{5, ctrl_seven}, {0, ctrl_any}, {9, ctrl_seven}, {0, nullptr}};

// The stored g_usage of 77 differs from the usage 0 that the test asks for, so a plain copy of
// this entry would be noticed.
const config_entry kDefaults[] = {{0, [] {
                                     enc_config c{};
                                     c.g_w = 320;
                                     c.g_usage = 77;
                                     return c;
                                   }()}};

// Fills in both the encoder and the decoder callbacks whatever caps says, so only the capability
// bits can make an open call refuse the wrong role.
codec_interface make_iface(unsigned caps, const control_entry* controls = kControls) {
  codec_interface i{};
  i.name = "Fake Codec";
  i.interface_version = CODEC_INTERFACE_VERSION;
  i.capabilities = caps;
  i.create = fake_create;
  i.release = fake_release;
  i.controls = controls;
  i.enc.default_count = 1;
  i.enc.defaults = kDefaults;
  i.enc.encode = fake_encode;
  i.enc.next_packet = fake_next;
  i.dec.decode = fake_decode;
  return i;
}

const codec_interface kEncoder = make_iface(CAP_ENCODER | CAP_PSNR);
const codec_interface kDecoder = make_iface(CAP_DECODER);

// Valid only between a successful open and the close, which deletes the instance.
fake_instance* instance_of(codec_handle& h) { return static_cast<fake_instance*>(h.instance); }

TEST(StatusText, EveryCodeAndUnknownOnes) {
  // The last two rows lie just outside the known codes, one on each side.
  const struct {
    int code;
    const char* text;
  } rows[] = {
      {STATUS_OK, "Success"},
      {STATUS_ERROR, "Unspecified internal error"},
      {STATUS_NO_MEMORY, "Memory allocation error"},
      {STATUS_VERSION_MISMATCH, "ABI version mismatch"},
      {STATUS_NOT_CAPABLE, "Codec does not implement requested capability"},
      {STATUS_BITSTREAM_UNSUPPORTED, "Bitstream not supported by this decoder"},
      {STATUS_FEATURE_UNSUPPORTED, "Bitstream required feature not supported by this decoder"},
      {STATUS_FRAME_CORRUPT, "Corrupt frame detected"},
      {STATUS_BAD_PARAM, "Invalid parameter"},
      {STATUS_END_OF_LIST, "End of iterated list"},
      {10, "Unrecognized error code"},
      {-1, "Unrecognized error code"}};
  for (const auto& r : rows) EXPECT_STREQ(status_text(r.code), r.text) << r.code;
  // The cast selects the overload that takes a handle; a bare null would not say which one is
  // meant.
  EXPECT_STREQ(status_text(static_cast<const codec_handle*>(nullptr)), "Invalid parameter");
  EXPECT_STREQ(iface_name_of(nullptr), "<invalid interface>");
  EXPECT_STREQ(iface_name_of(&kEncoder), "Fake Codec");
}

TEST(Version, ReleaseNumberThenBuildSuffix) {
  EXPECT_EQ(std::string(version_text()), std::string("0.1.0") + ZEB_BUILD_SUFFIX);
}

// Each row spoils one argument of an otherwise good call, so the expected status can be traced to
// that argument.
TEST(EncoderOpen, RefusesBeforeCreating) {
  const codec_interface old_iface = [] {
    codec_interface i = make_iface(CAP_ENCODER);
    i.interface_version = 4;
    return i;
  }();
  // Lacks only CAP_PSNR compared with kEncoder, which isolates the check of OPEN_PSNR.
  const codec_interface no_psnr = make_iface(CAP_ENCODER);
  enc_config cfg{};
  const struct {
    const char* what;
    const codec_interface* iface;
    const enc_config* cfg;
    long flags;
    int version;
    int want;
  } rows[] = {
      {"caller abi", &kEncoder, &cfg, 0, 11, STATUS_VERSION_MISMATCH},
      {"no iface", nullptr, &cfg, 0, ENCODER_ABI_VERSION, STATUS_BAD_PARAM},
      {"no config", &kEncoder, nullptr, 0, ENCODER_ABI_VERSION, STATUS_BAD_PARAM},
      {"interface version", &old_iface, &cfg, 0, ENCODER_ABI_VERSION, STATUS_VERSION_MISMATCH},
      {"decoder iface", &kDecoder, &cfg, 0, ENCODER_ABI_VERSION, STATUS_NOT_CAPABLE},
      {"partitions", &kEncoder, &cfg, OPEN_PARTITIONS, ENCODER_ABI_VERSION, STATUS_NOT_CAPABLE},
      {"psnr", &no_psnr, &cfg, OPEN_PSNR, ENCODER_ABI_VERSION, STATUS_NOT_CAPABLE},
  };
  for (const auto& r : rows) {
    // A new handle per row, so no status is carried over from the row before.
    codec_handle h{};
    const int before = g_next_tag;
    EXPECT_EQ(encoder_open(&h, r.iface, r.cfg, r.flags, r.version), r.want) << r.what;
    EXPECT_EQ(h.status, r.want) << r.what;
    // fake_create takes one tag per call, so an unchanged counter proves that it was not called.
    EXPECT_EQ(g_next_tag, before) << r.what << ": create must not run";
    EXPECT_EQ(h.instance, nullptr);
  }
  codec_handle h{};
  // The text must be readable from the handle although the refused open left no instance.
  encoder_open(&h, &kEncoder, &cfg, OPEN_PARTITIONS, ENCODER_ABI_VERSION);
  EXPECT_STREQ(status_text(&h), "Codec does not implement requested capability");
}

// kEncoder offers PSNR but nothing for 16-bit input, so the open succeeds only if OPEN_16BIT is
// passed through unchecked.
TEST(EncoderOpen, SixteenBitFlagIsNotACapabilityCheck) {
  enc_config cfg{};
  codec_handle h{};
  ASSERT_EQ(encoder_open(&h, &kEncoder, &cfg, OPEN_16BIT | OPEN_PSNR, ENCODER_ABI_VERSION),
            STATUS_OK);
  EXPECT_EQ(h.open_flags, OPEN_16BIT | OPEN_PSNR);
  // The handle keeps the address of the caller's config rather than a copy.
  EXPECT_EQ(h.config.enc, &cfg);
  EXPECT_STREQ(h.iface_name, "Fake Codec");
  EXPECT_EQ(codec_close(&h), STATUS_OK);
}

TEST(EncoderOpen, FailedCreateKeepsDetailAfterRelease) {
  // The instance is released before the caller reads the detail; a pointer
  // into the instance would dangle (the sanitizer build catches that).
  char detail[] = "g_w out of range [1..65535]";
  g_create_status = STATUS_BAD_PARAM;
  g_create_detail = detail;
  enc_config cfg{};
  codec_handle h{};
  const int releases = g_releases;
  EXPECT_EQ(encoder_open(&h, &kEncoder, &cfg, 0, ENCODER_ABI_VERSION), STATUS_BAD_PARAM);
  // Put back before the first check on the handle, so later tests can open encoders again.
  g_create_status = STATUS_OK;
  // Overwrites the text but not its terminator. The detail read at the end is intact only if the
  // handle holds its own copy.
  std::memset(detail, 'x', sizeof detail - 1);
  EXPECT_EQ(g_releases, releases + 1);
  EXPECT_EQ(h.instance, nullptr);
  EXPECT_EQ(h.iface, nullptr);
  EXPECT_EQ(h.status, STATUS_BAD_PARAM);
  EXPECT_STREQ(status_detail(&h), "g_w out of range [1..65535]");
}

// Every row passes a null config, which a decoder accepts and an encoder does not. The fragments
// flag appears twice, refused without the capability and accepted with it.
TEST(DecoderOpen, ChecksAndAcceptsMissingConfig) {
  const codec_interface dec_frag = make_iface(CAP_DECODER | CAP_INPUT_FRAGMENTS);
  const struct {
    const char* what;
    const codec_interface* iface;
    long flags;
    int version;
    int want;
  } rows[] = {
      {"abi", &kDecoder, 0, 9, STATUS_VERSION_MISMATCH},
      {"no iface", nullptr, 0, DECODER_ABI_VERSION, STATUS_BAD_PARAM},
      {"encoder iface", &kEncoder, 0, DECODER_ABI_VERSION, STATUS_NOT_CAPABLE},
      {"postproc", &kDecoder, OPEN_POSTPROC, DECODER_ABI_VERSION, STATUS_NOT_CAPABLE},
      {"fragments", &kDecoder, OPEN_INPUT_FRAGMENTS, DECODER_ABI_VERSION, STATUS_NOT_CAPABLE},
      {"fragments offered", &dec_frag, OPEN_INPUT_FRAGMENTS, DECODER_ABI_VERSION, STATUS_OK},
      {"plain", &kDecoder, 0, DECODER_ABI_VERSION, STATUS_OK},
  };
  for (const auto& r : rows) {
    codec_handle h{};
    EXPECT_EQ(decoder_open(&h, r.iface, nullptr, r.flags, r.version), r.want) << r.what;
    // Only a successful open has an instance to give back.
    if (r.want == STATUS_OK) {
      EXPECT_EQ(codec_close(&h), STATUS_OK);
    }
  }
}

// A null handle is a bad parameter, while a zeroed one counts as not open. Closing returns the
// handle to that second state, so closing twice reports an error and does not release twice.
TEST(CodecClose, MissingAndClosedHandles) {
  EXPECT_EQ(codec_close(nullptr), STATUS_BAD_PARAM);
  codec_handle h{};
  EXPECT_EQ(codec_close(&h), STATUS_ERROR);
  enc_config cfg{};
  ASSERT_EQ(encoder_open(&h, &kEncoder, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK);
  const int releases = g_releases;
  EXPECT_EQ(codec_close(&h), STATUS_OK);
  EXPECT_EQ(g_releases, releases + 1);
  EXPECT_EQ(h.iface, nullptr);
  EXPECT_EQ(h.iface_name, nullptr);
  EXPECT_EQ(codec_close(&h), STATUS_ERROR);
}

TEST(ControlCall, DispatchByIdAndArgument) {
  enc_config cfg{};
  codec_handle h{};
  ASSERT_EQ(encoder_open(&h, &kEncoder, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK);
  int out = 0;
  EXPECT_EQ(control_call(&h, 5, 7), STATUS_OK);
  EXPECT_EQ(control_call(&h, 5, 8), STATUS_BAD_PARAM);
  EXPECT_EQ(control_call(&h, 20, &out), STATUS_OK);
  EXPECT_EQ(out, 42);
  EXPECT_EQ(control_call(&h, 20, 1), STATUS_BAD_PARAM) << "an int where a pointer is read";
  // Id 0 is refused before any handler runs, although the end entry of the table carries that id.
  EXPECT_EQ(control_call(&h, 0, 1), STATUS_BAD_PARAM);
  // An id found in no entry gives the general error, not the bad-parameter status of a refused
  // argument.
  EXPECT_EQ(control_call(&h, 99, 1), STATUS_ERROR);
  EXPECT_STREQ(status_text(&h), "Unspecified internal error");
  EXPECT_EQ(control_call(nullptr, 5, 7), STATUS_BAD_PARAM);
  codec_close(&h);
  EXPECT_EQ(control_call(&h, 5, 7), STATUS_ERROR);

  // An entry with id 0 matches every id from there on.
  const codec_interface any = make_iface(CAP_ENCODER, kCatchAll);
  // Opens the handle that was just closed, so a closed handle must be reusable.
  ASSERT_EQ(encoder_open(&h, &any, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK);
  EXPECT_EQ(control_call(&h, 5, 7), STATUS_OK);
  EXPECT_EQ(control_call(&h, 9, 7), STATUS_FEATURE_UNSUPPORTED);
  EXPECT_EQ(control_call(&h, 1234, 7), STATUS_FEATURE_UNSUPPORTED);
  codec_close(&h);
}

TEST(DefaultConfig, UsageZeroOnly) {
  enc_config cfg{};
  EXPECT_EQ(default_enc_config(&kEncoder, &cfg, 0), STATUS_OK);
  EXPECT_EQ(cfg.g_w, 320u);
  EXPECT_EQ(cfg.g_usage, 0u) << "g_usage is the usage asked for";
  EXPECT_EQ(default_enc_config(&kEncoder, &cfg, 1), STATUS_BAD_PARAM);
  // kDecoder carries the same table of defaults, so the refusal rests on the missing encoder
  // capability.
  EXPECT_EQ(default_enc_config(&kDecoder, &cfg, 0), STATUS_NOT_CAPABLE);
  EXPECT_EQ(default_enc_config(nullptr, &cfg, 0), STATUS_BAD_PARAM);
  EXPECT_EQ(default_enc_config(&kEncoder, nullptr, 0), STATUS_BAD_PARAM);
}

// A null picture means flush, the one case where a duration of 0 is allowed.
TEST(EncodePicture, DurationZeroOnlyForFlush) {
  enc_config cfg{};
  codec_handle h{};
  ASSERT_EQ(encoder_open(&h, &kEncoder, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK);
  image_desc pic{};
  EXPECT_EQ(encode_picture(&h, &pic, 0, 0, 0, 0), STATUS_BAD_PARAM);
  // Still 0, so the bad duration was refused before the codec was called.
  EXPECT_EQ(instance_of(h)->encode_calls, 0);
  EXPECT_EQ(encode_picture(&h, nullptr, 0, 0, 0, 0), STATUS_OK);
  EXPECT_EQ(encode_picture(&h, &pic, 0, 1, 0, 0), STATUS_OK);
  // Counts the flush and the one accepted picture.
  EXPECT_EQ(instance_of(h)->encode_calls, 2);
  instance_of(h)->fail_encode = 1;
  EXPECT_EQ(encode_picture(&h, &pic, 1, 1, 0, 0), STATUS_ERROR);
  EXPECT_EQ(h.status, STATUS_ERROR);
  codec_close(&h);
  EXPECT_EQ(encode_picture(&h, &pic, 0, 1, 0, 0), STATUS_ERROR);
  EXPECT_EQ(encode_picture(nullptr, &pic, 0, 1, 0, 0), STATUS_BAD_PARAM);
}

TEST(EncodePicture, SeveralEncodersRunLastFirstAndStopAtFailure) {
  enc_config cfg{};
  codec_handle h[2] = {};
  ASSERT_EQ(encoder_open(&h[0], &kEncoder, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK);
  ASSERT_EQ(encoder_open(&h[1], &kEncoder, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK);
  // The count in the first instance tells the call how many handles and pictures stand in the
  // arrays, so both arrays need two elements here.
  instance_of(h[0])->encoder_count = 2;
  image_desc pics[2] = {};
  g_order_pos = 0;
  EXPECT_EQ(encode_picture(&h[0], pics, 0, 1, 0, 0), STATUS_OK);
  ASSERT_EQ(g_order_pos, 2);
  // The tags show the order: the second handle's encoder ran before the first one's.
  EXPECT_EQ(g_order[0], instance_of(h[1])->tag);
  EXPECT_EQ(g_order[1], instance_of(h[0])->tag);
  // Makes the encoder that runs first fail. It still logs its tag, so a position of 1 below means
  // that the other one was never reached.
  instance_of(h[1])->fail_encode = 1;
  g_order_pos = 0;
  EXPECT_EQ(encode_picture(&h[0], pics, 0, 1, 0, 0), STATUS_ERROR);
  EXPECT_EQ(g_order_pos, 1) << "the first encoder must not run after the failure";
  codec_close(&h[0]);
  codec_close(&h[1]);
}

#if defined(__x86_64__) || defined(__i386__)
TEST(EncodePicture, CallerFloatingPointStateDoesNotReachEncoder) {
  enc_config cfg{};
  codec_handle h{};
  ASSERT_EQ(encoder_open(&h, &kEncoder, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK);
  const unsigned saved = _mm_getcsr();
  // Round toward zero, flush-to-zero and denormals-are-zero.
  const unsigned odd = (saved & ~0x6000u) | 0x6000u | 0x8000u | 0x0040u;
  // From a default register of 0x1F80, odd comes to 0xFFC0. Everything up to the restore runs in
  // this state, so the checks wait until saved is back.
  _mm_setcsr(odd);
  EXPECT_EQ(encode_picture(&h, nullptr, 0, 0, 0, 0), STATUS_OK);
  const unsigned after = _mm_getcsr();
  _mm_setcsr(saved);
  // The low six bits are sticky exception flags that any arithmetic may set, so they are masked
  // off. The rest must be the default state: all exceptions masked, rounding to nearest, no
  // flushing of denormals.
  EXPECT_EQ(instance_of(h)->csr_seen & ~0x3Fu, 0x1F80u);
  // The caller gets its own settings back exactly, unusual ones included.
  EXPECT_EQ(after, odd);
  codec_close(&h);
}
#endif

TEST(TakePacket, IteratesInOrderAndRelocatesIntoCallerBuffer) {
  enc_config cfg{};
  codec_handle h{};
  ASSERT_EQ(encoder_open(&h, &kEncoder, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK);
  fake_instance* f = instance_of(h);
  for (int i = 0; i < 64; ++i) f->frame_bytes[i] = (uint8_t)i;
  codec_packet frame{};
  frame.kind = PACKET_FRAME;
  frame.frame.data = f->frame_bytes;
  frame.frame.size = 10;
  frame.frame.pts = 7;
  codec_packet stats{};
  stats.kind = PACKET_STATS;
  ASSERT_EQ(packet_list_add(&f->packets, &frame), 0);
  ASSERT_EQ(packet_list_add(&f->packets, &stats), 0);
  // Reuses the variable of the first packet. The sizes read back below are right only if the list
  // copied the packet when it was added.
  frame.frame.data = f->frame_bytes + 10;
  frame.frame.size = 20;
  ASSERT_EQ(packet_list_add(&f->packets, &frame), 0);
  // The capacity was set in fake_create; a full list refuses the packet and keeps its count.
  EXPECT_EQ(packet_list_add(&f->packets, &frame), 1) << "capacity 3";
  EXPECT_EQ(f->packets.count, 3u);

  // A missing cursor is an error recorded in the handle, unlike the plain end of the list, which
  // also returns null.
  EXPECT_EQ(take_packet(&h, nullptr), nullptr);
  EXPECT_EQ(h.status, STATUS_BAD_PARAM);
  EXPECT_EQ(take_packet(nullptr, nullptr), nullptr);

  // 2 + 10 + 1 bytes fit the first frame; the second (20 + 3) no longer
  // fits the 30 - 13 bytes left and is handed out where it lies.
  uint8_t out[30] = {};
  ASSERT_EQ(set_packet_buffer(&h, out, sizeof out, 2, 1), STATUS_OK);
  // A null cursor starts at the first packet; each call moves it on.
  packet_cursor cur = nullptr;
  const codec_packet* p = take_packet(&h, &cur);
  ASSERT_NE(p, nullptr);
  // The relocated packet begins at the padding, so the payload lies 2 bytes in and the size of 13
  // includes the padding on both sides.
  EXPECT_EQ(p->frame.data, out);
  EXPECT_EQ(p->frame.size, 13u);
  EXPECT_EQ(p->frame.pts, 7);
  EXPECT_EQ(0, std::memcmp(out + 2, f->frame_bytes, 10));
  p = take_packet(&h, &cur);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind, PACKET_STATS);
  p = take_packet(&h, &cur);
  ASSERT_NE(p, nullptr);
  // Points into the instance, so these bytes must be used before the handle is closed. The size
  // stays 20, since no padding is added to a packet left in place.
  EXPECT_EQ(p->frame.data, f->frame_bytes + 10);
  EXPECT_EQ(p->frame.size, 20u);
  EXPECT_EQ(take_packet(&h, &cur), nullptr);
  EXPECT_EQ(take_packet(&h, &cur), nullptr) << "stays at the end";
  codec_close(&h);
}

TEST(PacketList, ResetClampsAndEmpties) {
  static packet_list list;
  // Asks for more than the storage holds; the capacity must be cut to PACKET_LIST_STORAGE.
  packet_list_reset(&list, 100000);
  EXPECT_EQ(list.capacity, PACKET_LIST_STORAGE);
  codec_packet p{};
  for (uint32_t i = 0; i < PACKET_LIST_STORAGE; ++i) {
    // Numbers the packets, so the loop below can check order and that each entry kept its own
    // value.
    p.frame.pts = i;
    ASSERT_EQ(packet_list_add(&list, &p), 0);
  }
  EXPECT_EQ(packet_list_add(&list, &p), 1);
  packet_cursor cur = nullptr;
  for (uint32_t i = 0; i < PACKET_LIST_STORAGE; ++i) {
    const codec_packet* q = packet_list_next(&list, &cur);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->frame.pts, (int64_t)i);
  }
  EXPECT_EQ(packet_list_next(&list, &cur), nullptr);
  packet_list_reset(&list, 4);
  // Starts over from the first position; a cursor left at the end would return null even if the
  // reset had not emptied the list.
  cur = nullptr;
  EXPECT_EQ(packet_list_next(&list, &cur), nullptr);
}

TEST(DecodeData, DataAndSizeGoTogether) {
  codec_handle h{};
  ASSERT_EQ(decoder_open(&h, &kDecoder, nullptr, 0, DECODER_ABI_VERSION), STATUS_OK);
  const uint8_t byte = 0;
  // Data without a size and a size without data are both refused, while leaving out both is
  // accepted.
  EXPECT_EQ(decode_data(&h, &byte, 0, nullptr, 0), STATUS_BAD_PARAM);
  EXPECT_EQ(decode_data(&h, nullptr, 1, nullptr, 0), STATUS_BAD_PARAM);
  EXPECT_EQ(decode_data(&h, nullptr, 0, nullptr, 0), STATUS_OK);
  EXPECT_EQ(decode_data(&h, &byte, 1, nullptr, 0), STATUS_OK);
  EXPECT_EQ(status_detail(&h), nullptr) << "no detail without an error";
  codec_close(&h);
  EXPECT_EQ(decode_data(&h, &byte, 1, nullptr, 0), STATUS_ERROR);
}

// Adds one to an outside counter when destroyed, which shows whether leaving a scope ran its
// destructors; the counter must outlive it.
struct counted {
  int* n;
  ~counted() { ++*n; }
};

TEST(Fault, RaiseLeavesTheArmedEntryAndRunsDestructors) {
  fault_record rec{};
  int destroyed = 0;
  bool after_raise = false;
  // run_armed returns the callable's own result, or the error code if a fault of this record is
  // raised inside it.
  const int res = run_armed(&rec, [&] {
    counted c{&destroyed};
    raise_fault(&rec, STATUS_NO_MEMORY, "Failed to allocate %s", "cpi->tile_data");
    after_raise = true;
    return STATUS_OK;
  });
  EXPECT_EQ(res, STATUS_NO_MEMORY);
  EXPECT_FALSE(after_raise);
  // The local object was destroyed on the way out, so a raise unwinds the stack instead of jumping
  // over destructors.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(rec.armed, 0);
  EXPECT_EQ(rec.error_code, STATUS_NO_MEMORY);
  EXPECT_EQ(rec.has_detail, 1);
  EXPECT_STREQ(rec.detail, "Failed to allocate cpi->tile_data");

  // Unarmed, it records and returns; a long detail is cut to 79 characters.
  const std::string long_text(200, 'a');
  raise_fault(&rec, STATUS_ERROR, "%s", long_text.c_str());
  EXPECT_EQ(std::strlen(rec.detail), 79u);
  // A null format stores the code without a detail, and must also clear the mark left by the
  // previous call.
  raise_fault(&rec, STATUS_ERROR, nullptr);
  EXPECT_EQ(rec.has_detail, 0);
  EXPECT_EQ(rec.error_code, STATUS_ERROR);

  // A fault of an outer record passes through an inner armed entry.
  fault_record inner{};
  // If the inner run swallowed the fault, the outer callable would go on and return STATUS_OK. The
  // expected STATUS_FRAME_CORRUPT shows that it passed through, and the inner record must be
  // disarmed on the way.
  const int outer_res = run_armed(&rec, [&] {
    run_armed(&inner, [&] {
      raise_fault(&rec, STATUS_FRAME_CORRUPT, "outer");
      return STATUS_OK;
    });
    return STATUS_OK;
  });
  EXPECT_EQ(outer_res, STATUS_FRAME_CORRUPT);
  EXPECT_EQ(inner.armed, 0);

  // An allocation failure thrown by the standard library is turned into a status as well, so it
  // does not leave run_armed as an exception.
  EXPECT_EQ(run_armed(&rec, []() -> int { throw std::bad_alloc(); }), STATUS_NO_MEMORY);
}

}  // namespace
}  // namespace zeb
