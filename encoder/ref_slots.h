// Frame roles and reference bookkeeping: update types, the map from the
// seven reference names to the eight slots, the refresh flags a frame sets,
// the slot update after each frame and the masks derived from them.
#pragma once
#include <cstdint>

namespace zeb {

struct compressor;
struct frame_buffer;

enum update_type : uint8_t {
  UPDATE_KEY = 0,
  UPDATE_LAST = 1,
  UPDATE_GOLDEN = 2,
  UPDATE_ALTREF = 3,
  UPDATE_OVERLAY = 4,
  UPDATE_BACKWARD = 5,
  UPDATE_LAST_BIPRED = 6,
  UPDATE_BIPRED = 7,
  UPDATE_INNER_OVERLAY = 8,
  UPDATE_INNER_ALTREF = 9,
};

enum rate_level : uint8_t {
  LEVEL_INTER = 0,
  LEVEL_INTER_LOW = 1,
  LEVEL_INTER_HIGH = 2,
  LEVEL_BOOST_LOW = 3,
  LEVEL_BOOST = 4,
  LEVEL_KEY = 5,
  RATE_LEVELS = 6,
};

// Reference-mask bits of the seven names (ref_last = 1 ... ref_alt = 7).
enum : uint8_t {
  REF_FLAG_LAST = 1,
  REF_FLAG_LAST2 = 2,
  REF_FLAG_LAST3 = 4,
  REF_FLAG_GOLDEN = 8,
  REF_FLAG_BWD = 16,
  REF_FLAG_ALT2 = 32,
  REF_FLAG_ALT = 64,
  REF_FLAG_ALL = 0x7F,
};

enum { MAX_GROUP_ENTRIES = 2 * 25 + 1, SWITCHABLE_FILTERS = 3, MAX_EXTRA_ALTREFS = 2 };

struct group_entry {
  uint8_t rate_level;
  uint8_t update_type;
  uint8_t arf_src_offset;
  uint8_t arf_update_idx;
  uint8_t arf_ref_idx;
  uint8_t brf_src_offset;
  uint8_t bidir_pred_enabled;
  int32_t bit_allocation;
};

struct golden_group {
  group_entry entries[MAX_GROUP_ENTRIES];
  uint8_t index;
  uint8_t overlay_pos[MAX_EXTRA_ALTREFS + 1];
  uint8_t arf_pos_in_group[MAX_EXTRA_ALTREFS + 1];
  int extra_altrefs;
  uint8_t multi_altref;
  // Whether the group may code backward references (still groups do not).
  uint8_t backward_allowed;
};

struct reference_map {
  int last_slots[3];
  int golden_slot;
  int backward_slot;
  int alt2_slot;
  int alt_slot;
  int spare_slot;
  int alt_ref_slots[3];
  // Interpolation-filter statistics of the frame that filled each reference
  // ([0] collects the current frame's, [1..7] the references').
  uint32_t filter_stats[8][SWITCHABLE_FILTERS];
  int last_shown_buffer;
};

struct refresh_flags {
  uint8_t last;
  uint8_t golden;
  uint8_t backward;
  uint8_t alt2;
  uint8_t alt;
};

// Names 0..7 to slots: the initial mapping of a new compressor.
void init_reference_map(reference_map* map);
// The slot behind reference name 1..7 (ref_last ... ref_alt).
int slot_of(const reference_map& map, int ref_name);

// Refresh flags (others cleared) and status flags of an update type.
void set_refresh_flags(compressor* cpi, int type);
// Lays out a new golden-frame group of rc.golden_interval frames (two-pass):
// the entry of the group's first frame (unless it is a key frame), the
// alt-ref (rc.alt_ref_pending) with group.extra_altrefs inner alt-refs,
// backward references where group.backward_allowed, and the first entry
// of the next group after the last frame. Bit allocations are left to the
// caller.
void build_group_layout(compressor* cpi);
void update_reference_slots(compressor* cpi);
uint8_t refresh_mask(const compressor* cpi);
uint8_t reference_mask(const compressor* cpi);
// Sign bias per reference name 1..7 (index 0 unused).
void reference_sign_bias(const compressor* cpi, uint8_t sign[8]);

// The frame reference name 1..7 stands for: its slot's pool buffer, null
// when the slot is empty.
const frame_buffer* reference_buffer(const compressor* cpi, int ref_name);
// The references the block search of the current frame may use: none on
// intra frames, else reference_mask less the references that prediction
// cannot use as they are (empty, or of another size than the coded one:
// there is no scaled prediction).
uint8_t frame_reference_flags(const compressor* cpi);

// The role of a one-pass frame from the choices of the lookahead and rate
// control (key frame, hidden alt-ref, overlay, golden refresh) and the rate
// level it is coded at.
int one_pass_update_type(const compressor* cpi);
int rate_level_of(int update_type);

}  // namespace zeb
