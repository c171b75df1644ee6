#include "io/webm_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/webmids.h"
#include "mkvmuxer/mkvmuxer.h"
#include "mkvmuxer/mkvmuxerutil.h"
#include "mkvmuxer/mkvwriter.h"

namespace zeb {

namespace {

// The muxer writes the segment header together with the first frame, so a
// stream without frames would end as a bare EBML header that no reader
// takes. Such a stream is written here from the start: EBML header, then a
// segment holding the information and the track, and nothing else.
bool write_frameless_segment(webm_state* state) {
  mkvmuxer::MkvWriter* w = state->writer;
  mkvmuxer::Track* track = state->segment->GetTrackByNumber(1);
  if (!track || w->Position(0) != 0) return false;
  if (!mkvmuxer::WriteEbmlHeader(w, mkvmuxer::Segment::kDefaultDocTypeVersion)) return false;
  if (mkvmuxer::WriteID(w, libwebm::kMkvSegment) != 0) return false;
  const int64_t size_pos = w->Position();
  if (mkvmuxer::WriteUIntSize(w, 0, 8) != 0) return false;  // patched below
  const int64_t payload_pos = w->Position();
  if (!state->segment->GetSegmentInfo()->Write(w)) return false;
  if (!mkvmuxer::WriteEbmlMasterElement(w, libwebm::kMkvTracks, track->Size())) return false;
  if (!track->Write(w)) return false;
  const int64_t end = w->Position();
  if (w->Position(size_pos) != 0 || mkvmuxer::WriteUIntSize(w, (uint64_t)(end - payload_pos), 8) != 0 ||
      w->Position(end) != 0)
    return false;
  // Cut whatever the muxer had put beyond; only a regular file has a length.
  if (std::fflush(state->file) != 0) return false;
  return !state->regular_file || ftruncate(fileno(state->file), (off_t)end) == 0;
}

// A muxer call's outcome: every write error counts; the muxer's own verdict
// only where the file keeps what was written (a regular file).
bool muxer_ok(const webm_state* state, bool muxer_result) {
  if (std::ferror(state->file)) return false;
  return muxer_result || !state->regular_file;
}

}  // namespace

int webm_begin(webm_state* state, const container_config& cfg, int stereo_mode, uint32_t /*fourcc*/,
               int aspect_num, int aspect_den, const char* version_text) {
  if (!state->file) return -1;
  struct stat st;
  state->regular_file = fstat(fileno(state->file), &st) == 0 && S_ISREG(st.st_mode);
  auto* writer = new mkvmuxer::MkvWriter(state->file);
  auto* segment = new mkvmuxer::Segment();
  if (!segment->Init(writer)) {
    delete segment;
    delete writer;
    return -1;
  }
  segment->set_mode(mkvmuxer::Segment::kFile);
  segment->OutputCues(true);

  mkvmuxer::SegmentInfo* info = segment->GetSegmentInfo();
  info->set_timecode_scale(WEBM_TIMECODE_SCALE);
  std::string app = "zebenc";
  if (!state->debug && version_text) app += std::string(" ") + version_text;
  info->set_writing_app(app.c_str());

  const uint64_t track_number = segment->AddVideoTrack((int32_t)cfg.g_w, (int32_t)cfg.g_h, 1);
  auto* track = static_cast<mkvmuxer::VideoTrack*>(segment->GetTrackByNumber(track_number));
  if (track) {
    track->SetStereoMode((uint64_t)stereo_mode);
    track->set_codec_id(WEBM_CODEC_ID);
    // 0:0 means unknown; a zero term would divide by zero.
    if ((aspect_num > 1 || aspect_den > 1) && aspect_num > 0 && aspect_den > 0) {
      const double display_w = (double)aspect_num * cfg.g_w / aspect_den + 0.5;
      track->set_display_width((uint64_t)display_w);
      track->set_display_height(cfg.g_h);
    }
    if (state->debug) track->set_uid(WEBM_DEBUG_TRACK_UID);
  }
  state->writer = writer;
  state->segment = segment;
  return 0;
}

bool webm_add_frame(webm_state* state, const container_config& cfg, const void* data, size_t size,
                    int64_t pts, bool key) {
  if (!state->segment || cfg.timebase_den <= 0) return false;
  // Wide intermediate: the product overflows 64 bits long before the result does.
  int64_t pts_ns = (int64_t)((__int128)cfg.timebase_num * pts * 1000000000 / cfg.timebase_den);
  if (pts_ns <= state->last_pts_ns) pts_ns = state->last_pts_ns + 1000000;
  state->last_pts_ns = pts_ns;
  const bool added =
      state->segment->AddFrame(static_cast<const uint8_t*>(data), size, 1, (uint64_t)pts_ns, key);
  if (added) ++state->frames;
  return muxer_ok(state, added);
}

bool webm_finish(webm_state* state) {
  bool ok = state->segment != nullptr;
  if (ok) ok = muxer_ok(state, state->frames ? state->segment->Finalize() : write_frameless_segment(state));
  webm_abandon(state);
  return ok;
}

void webm_abandon(webm_state* state) {
  delete state->segment;
  delete state->writer;
  state->segment = nullptr;
  state->writer = nullptr;
}

}  // namespace zeb
