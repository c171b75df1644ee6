// WebM output through libwebm's muxer: one video track of XR1 frames.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "io/container_config.h"

namespace mkvmuxer {
class MkvWriter;
class Segment;
}  // namespace mkvmuxer

namespace zeb {

inline constexpr const char WEBM_CODEC_ID[] = "V_XR1";
inline constexpr uint64_t WEBM_TIMECODE_SCALE = 1000000;  // timecodes in milliseconds
inline constexpr uint64_t WEBM_DEBUG_TRACK_UID = 0xDEADBEEF;

struct webm_state {
  int debug = 0;               // reproducible output: no version text, fixed track uid
  FILE* file = nullptr;        // the open output; must be seekable
  int64_t last_pts_ns = -1;    // time of the last block written
  uint64_t frames = 0;         // blocks added
  bool regular_file = false;   // the output is a regular file (not a device)
  mkvmuxer::MkvWriter* writer = nullptr;
  mkvmuxer::Segment* segment = nullptr;
};

// Starts the segment on state->file. stereo_mode: 0 mono, 1 left-right,
// 2 bottom-top, 3 top-bottom, 11 right-left. A pixel aspect ratio other than
// 1:1 (and not 0:0) sets the display width. version_text follows "zebenc" in
// the writing application unless debug is set. fourcc is accepted for
// symmetry with the IVF writer; the track's codec id is fixed. Returns 0, or
// -1 when the muxer refuses to start (nothing further is written then).
int webm_begin(webm_state* state, const container_config& cfg, int stereo_mode, uint32_t fourcc,
               int aspect_num, int aspect_den, const char* version_text);
// Adds one frame at pts (timebase units). Block times strictly increase: a
// time not after the previous one becomes the previous one plus 1 ms.
// Returns false when a write to the file failed, or when the muxer refuses
// the frame for a regular file (a device such as /dev/null keeps no layout
// the muxer could check, so only its write errors count).
bool webm_add_frame(webm_state* state, const container_config& cfg, const void* data, size_t size,
                    int64_t pts, bool key);
// Writes cues, duration and sizes into the file and releases the muxer. A
// stream without frames still becomes a valid file (information and track,
// no clusters). Returns false when the file could not be completed (with
// the same distinction as webm_add_frame).
bool webm_finish(webm_state* state);
// Releases the muxer without completing the file (after a failed run).
void webm_abandon(webm_state* state);

}  // namespace zeb
