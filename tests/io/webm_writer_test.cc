/*
 * Writes small WebM files with the muxer and reads them back, mostly through mkvparser, so that
 * the output is judged by a separate parser. write_webm runs the begin, add and finish calls in
 * the order the muxer needs, and parse_webm copies the result into a plain struct that outlives
 * the parser. Further tests cover a state without a file, a stream without frames, devices that
 * refuse or discard writes, and debug output that must not change between runs.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "io/webm_reader.h"
#include "io/webm_writer.h"
#include "mkvparser/mkvparser.h"
#include "mkvparser/mkvreader.h"

namespace zeb {
namespace {

// The first character goes in the lowest byte, giving 0x31305258. The cast makes the last shift,
// and so the whole expression, unsigned.
const uint32_t XR01 = 'X' | ('R' << 8) | ('0' << 16) | ((uint32_t)'1' << 24);

struct packet {
  int64_t pts;
  bool key;
  std::string data;
};

// An ASSERT here leaves just this helper; the calling test goes on. webm_finish has to run before
// fclose because it may still write to the stream.
void write_webm(const std::string& path, int debug, const container_config& cfg, int stereo, int an, int ad,
                const std::vector<packet>& packets) {
  webm_state st;
  st.debug = debug;
  st.file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(st.file, nullptr);
  ASSERT_EQ(webm_begin(&st, cfg, stereo, XR01, an, ad, "9.9.9-test"), 0);
  for (const packet& p : packets) webm_add_frame(&st, cfg, p.data.data(), p.data.size(), p.pts, p.key);
  webm_finish(&st);
  EXPECT_EQ(st.segment, nullptr);
  EXPECT_EQ(st.writer, nullptr);
  std::fclose(st.file);
}

struct parsed {
  std::string codec_id, writing_app;
  long long timecode_scale = 0;
  long track_number = 0, track_type = 0;
  unsigned long long uid = 0;
  long long width = 0, height = 0, display_w = 0, display_h = 0, stereo = -1;
  bool has_cues = false;
  std::vector<long long> times;
  std::vector<bool> keys;
  std::vector<std::string> data;
};

// EXPECT is used because ASSERT cannot return from a function that has a result. If no segment can
// be created, the early return hands back the defaults instead of using a null segment.
parsed parse_webm(const std::string& path) {
  parsed out;
  mkvparser::MkvReader reader;
  EXPECT_EQ(reader.Open(path.c_str()), 0);
  long long pos = 0;
  mkvparser::EBMLHeader ebml;
  EXPECT_GE(ebml.Parse(&reader, pos), 0);
  mkvparser::Segment* seg_raw = nullptr;
  EXPECT_EQ(mkvparser::Segment::CreateInstance(&reader, pos, seg_raw), 0);
  std::unique_ptr<mkvparser::Segment> seg(seg_raw);
  if (!seg) return out;
  EXPECT_GE(seg->Load(), 0);
  out.timecode_scale = seg->GetInfo()->GetTimeCodeScale();
  // The text belongs to the segment info and may be null, which std::string cannot be assigned
  // from.
  out.writing_app = seg->GetInfo()->GetWritingAppAsUTF8() ? seg->GetInfo()->GetWritingAppAsUTF8() : "";
  const mkvparser::Tracks* tracks = seg->GetTracks();
  EXPECT_EQ(tracks->GetTracksCount(), 1u);
  const mkvparser::Track* t = tracks->GetTrackByIndex(0);
  out.codec_id = t->GetCodecId() ? t->GetCodecId() : "";
  out.track_number = t->GetNumber();
  out.track_type = t->GetType();
  out.uid = t->GetUid();
  if (t->GetType() == mkvparser::Track::kVideo) {
    auto* v = static_cast<const mkvparser::VideoTrack*>(t);
    out.width = v->GetWidth();
    out.height = v->GetHeight();
    out.display_w = v->GetDisplayWidth();
    out.display_h = v->GetDisplayHeight();
    out.stereo = v->GetStereoMode();
  }
  out.has_cues = seg->GetCues() != nullptr;
  // The parser can mark the end with an EOS cluster or entry instead of null, so both loops test
  // for both.
  for (const mkvparser::Cluster* c = seg->GetFirst(); c && !c->EOS(); c = seg->GetNext(c)) {
    const mkvparser::BlockEntry* e = nullptr;
    c->GetFirst(e);
    while (e && !e->EOS()) {
      const mkvparser::Block* b = e->GetBlock();
      // GetTime gives nanoseconds: a block stored at 33 ms reads as 33000000.
      out.times.push_back(b->GetTime(c));
      out.keys.push_back(b->IsKey());
      const mkvparser::Block::Frame& fr = b->GetFrame(0);
      std::string d((size_t)fr.len, '\0');
      fr.Read(&reader, reinterpret_cast<unsigned char*>(d.data()));
      out.data.push_back(d);
      c->GetNext(e, e);
    }
  }
  return out;
}

std::string read_all(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  std::string s;
  // An int keeps byte 0xFF apart from EOF.
  int c;
  while ((c = std::fgetc(f)) != EOF) s.push_back((char)c);
  std::fclose(f);
  return s;
}

TEST(WebmWriter, TrackBlocksAndSegmentInfoReadBack) {
  const std::string path = testing::TempDir() + "webm_writer_track.webm";
  const container_config cfg = {720, 576, 1, 30};
  // Two packets with pts 1: the second is moved 1 ms after the first.
  write_webm(path, 0, cfg, 1, 4, 3,
             {{0, true, "key0"}, {1, false, "p1"}, {1, false, "p1b"}, {3, true, "key3"}, {4, false, "p4"}});
  // Pixel aspect 4:3 widens 720 to 720 * 4 / 3 = 960 while the height stays 576. With a time base
  // of 1/30 s, pts 3 is 100 ms and pts 4 is 133.3 ms, stored as 133.
  const parsed p = parse_webm(path);
  EXPECT_EQ(p.codec_id, "V_XR1");
  EXPECT_EQ(p.track_number, 1);
  EXPECT_EQ(p.track_type, mkvparser::Track::kVideo);
  EXPECT_EQ(p.width, 720);
  EXPECT_EQ(p.height, 576);
  EXPECT_EQ(p.display_w, 960);
  EXPECT_EQ(p.display_h, 576);
  EXPECT_EQ(p.stereo, 1);
  EXPECT_EQ(p.timecode_scale, 1000000);
  EXPECT_EQ(p.writing_app, "zebenc 9.9.9-test");
  EXPECT_TRUE(p.has_cues);
  // Block times are stored in whole milliseconds.
  EXPECT_EQ(p.times, (std::vector<long long>{0, 33000000, 34000000, 100000000, 133000000}));
  EXPECT_EQ(p.keys, (std::vector<bool>{true, false, false, true, false}));
  EXPECT_EQ(p.data, (std::vector<std::string>{"key0", "p1", "p1b", "key3", "p4"}));
  std::remove(path.c_str());
}

TEST(WebmWriter, DisplaySizeOnlyForNonSquarePixels) {
  const std::string path = testing::TempDir() + "webm_writer_aspect.webm";
  const container_config cfg = {720, 576, 1, 25};
  // The raw bytes are searched because the parser answers 720 both for a missing size and for a
  // stored size equal to the coded one.
  const std::string display_width_id = "\x54\xB0";
  struct {
    int num, den;
    long long display_w;  // 0: none written
  } cases[] = {{1, 1, 0}, {0, 0, 0}, {4, 0, 0}, {16, 11, 1047}, {1, 2, 360}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.num) + ":" + std::to_string(c.den));
    // Debug mode keeps the bytes fixed, so searching them for the element id is stable.
    write_webm(path, 1, cfg, 0, c.num, c.den, {{0, true, "k"}});
    const parsed p = parse_webm(path);
    const bool written = read_all(path).find(display_width_id) != std::string::npos;
    EXPECT_EQ(written, c.display_w != 0);
    // The parser reports the coded size when no display size is stored.
    EXPECT_EQ(p.display_w, c.display_w ? c.display_w : 720);
    EXPECT_EQ(p.display_h, 576);
  }
  std::remove(path.c_str());
}

// webm_begin must refuse a state without a file, and the later calls must then do nothing, so a
// caller may run its usual sequence after a failed begin.
TEST(WebmWriter, WithoutAFileNothingStartsOrIsWritten) {
  webm_state st;
  const container_config cfg = {64, 48, 1, 30};
  EXPECT_EQ(webm_begin(&st, cfg, 0, XR01, 1, 1, "v"), -1);
  EXPECT_EQ(st.segment, nullptr);
  webm_add_frame(&st, cfg, "k", 1, 0, true);  // ignored, no crash
  webm_finish(&st);
  EXPECT_EQ(st.writer, nullptr);
}

// A stream that ends before its first frame is still a file that readers
// open: segment information and the track, then no frame.
TEST(WebmWriter, StreamWithoutFramesIsAValidFile) {
  const std::string path = testing::TempDir() + "webm_writer_frameless.webm";
  const container_config cfg = {64, 48, 1, 30};
  write_webm(path, 0, cfg, 0, 4, 3, {});
  const parsed p = parse_webm(path);
  EXPECT_EQ(p.codec_id, "V_XR1");
  EXPECT_EQ(p.writing_app, "zebenc 9.9.9-test");
  EXPECT_EQ(p.timecode_scale, 1000000);
  EXPECT_EQ(p.width, 64);
  EXPECT_EQ(p.height, 48);
  EXPECT_EQ(p.display_w, 85) << "the aspect ratio is kept too";
  EXPECT_TRUE(p.times.empty());

  // The project's own reader must accept the file as well and report a clean end, 0, at the first
  // read.
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  webm_stream_info info{};
  const char* err = nullptr;
  webm_reader* r = webm_open(f, nullptr, 0, &info, &err);
  ASSERT_NE(r, nullptr) << err;
  frame_bytes fb;
  int64_t t = 0;
  EXPECT_EQ(webm_read_frame(r, &fb, &t, &err), 0);
  webm_close(r);
  std::fclose(f);
  std::remove(path.c_str());
}

// Every write error is reported, at whichever call meets it; the muxer's
// own checks of what it wrote count only for a regular file, so /dev/null
// keeps working as a place to discard output.
TEST(WebmWriter, WriteErrorsAreReportedDevicesAreNotChecked) {
  const container_config cfg = {64, 48, 1, 30};
  const struct {
    const char* path;
    int frames;
    bool ok;
  } cases[] = {{"/dev/null", 3, true}, {"/dev/null", 0, true}, {"/dev/full", 3, false}, {"/dev/full", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.frames));
    webm_state st;
    st.file = std::fopen(c.path, "wb");
    if (!st.file) GTEST_SKIP() << c.path << " is not available";
    std::setvbuf(st.file, nullptr, _IONBF, 0);  // each write meets the device at once
    bool ok = webm_begin(&st, cfg, 0, XR01, 1, 1, "v") == 0;
    for (int i = 0; ok && i < c.frames; ++i) ok = webm_add_frame(&st, cfg, "frame", 5, i, i == 0);
    // webm_finish stands on the left of && so that it runs even after an earlier failure; it has
    // to release the segment in that case too.
    ok = webm_finish(&st) && ok;
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(st.segment, nullptr);
    std::fclose(st.file);
  }
}

// Debug output is reproducible: no version text, a fixed track uid.
TEST(WebmWriter, DebugRunsAreByteIdentical) {
  const std::string a = testing::TempDir() + "webm_writer_debug_a.webm";
  const std::string b = testing::TempDir() + "webm_writer_debug_b.webm";
  const container_config cfg = {64, 48, 1, 30};
  const std::vector<packet> packets = {{0, true, "k"}, {1, false, "p"}, {2, false, "q"}};
  write_webm(a, 1, cfg, 0, 0, 0, packets);
  write_webm(b, 1, cfg, 0, 0, 0, packets);
  const std::string fa = read_all(a);
  // Two empty files would compare equal as well, so emptiness is ruled out first.
  EXPECT_FALSE(fa.empty());
  EXPECT_EQ(fa, read_all(b));
  const parsed p = parse_webm(a);
  EXPECT_EQ(p.writing_app, "zebenc");
  EXPECT_EQ(p.uid, 0xDEADBEEFull);
  std::remove(a.c_str());
  std::remove(b.c_str());
}

}  // namespace
}  // namespace zeb
