#include "io/webm_writer.h"

#include <string>

#include "mkvmuxer/mkvmuxer.h"
#include "mkvmuxer/mkvwriter.h"

namespace zeb {

int webm_begin(webm_state* state, const container_config& cfg, int stereo_mode, uint32_t /*fourcc*/,
               int aspect_num, int aspect_den, const char* version_text) {
  if (!state->file) return -1;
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

void webm_add_frame(webm_state* state, const container_config& cfg, const void* data, size_t size,
                    int64_t pts, bool key) {
  if (!state->segment || cfg.timebase_den <= 0) return;
  // Wide intermediate: the product overflows 64 bits long before the result does.
  int64_t pts_ns = (int64_t)((__int128)cfg.timebase_num * pts * 1000000000 / cfg.timebase_den);
  if (pts_ns <= state->last_pts_ns) pts_ns = state->last_pts_ns + 1000000;
  state->last_pts_ns = pts_ns;
  state->segment->AddFrame(static_cast<const uint8_t*>(data), size, 1, (uint64_t)pts_ns, key);
}

void webm_finish(webm_state* state) {
  if (state->segment) {
    state->segment->Finalize();
    delete state->segment;
  }
  delete state->writer;
  state->segment = nullptr;
  state->writer = nullptr;
}

}  // namespace zeb
