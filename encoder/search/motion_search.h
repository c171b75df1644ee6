// Motion estimation: for one block and one reference, the vector that
// minimises a matching error plus the vector's rate. A full-sample search
// (n-step diamond with restarts and a cross refinement, optionally
// followed by a rationed exhaustive mesh search, or one of the pattern
// searches) and then a sub-sample refinement down to 1/2, 1/4 or 1/8
// sample. The inter mode decision calls search_new_vector (or the parts
// below it); the first pass and the temporal filter use the full-sample
// searches alone.
//
// Units: `mv` is in 1/8 sample; `full_mv` in whole samples. Costs of SADs
// and variances are on the 8-bit scale at every bit depth.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>

#include "common/block_geometry.h"
#include "common/inter/convolve.h"
#include "common/inter/mv.h"
#include "encoder/search/me_kernels.h"

namespace zeb {

struct mv_costs;
struct mv_cost_table;
struct speed_features;

struct full_mv {
  int row = 0, col = 0;
  bool operator==(const full_mv&) const = default;
};
inline full_mv full_of(mv v) { return {v.row >> 3, v.col >> 3}; }
inline mv eighths_of(full_mv v) { return {static_cast<int16_t>(v.row * 8), static_cast<int16_t>(v.col * 8)}; }

inline constexpr mv INVALID_MV = {-32768, -32768};
// Largest full-sample offset of a search from its reference vector.
inline constexpr int full_sample_limit = 1023;
// Largest component of a vector, and of a vector difference the cost
// tables price, in 1/8 sample.
inline constexpr int MV_COST_MAX = 16383;
// Steps of the diamond searches (radius 1024 down to 1).
inline constexpr int SEARCH_STEPS = 11;
inline constexpr int PATTERN_SCALES = 11;

// Limits of a vector in full samples, relative to the block's position;
// inclusive.
struct vector_bounds {
  int col_min = 0, col_max = 0, row_min = 0, row_max = 0;
  bool operator==(const vector_bounds&) const = default;
};

// The block may lie at most 4 samples beyond its own size outside the
// frame (frame sizes in 4x4 cells); the interpolation taps then still read
// inside a border of the block size + 8.
vector_bounds block_vector_bounds(int pixel_row, int pixel_col, int bw, int bh, int frame_cols_cells,
                                  int frame_rows_cells);
// The limits intersected with the full-sample window of +-full_sample_limit
// around reference vector r, never beyond -2047 .. 2046.
vector_bounds search_window_of(const vector_bounds& limits, mv r);

inline bool inside(const vector_bounds& b, full_mv v) {
  return v.col >= b.col_min && v.col <= b.col_max && v.row >= b.row_min && v.row <= b.row_max;
}
full_mv clamp_into(const vector_bounds& b, full_mv v);

// The sites of the diamond searches for one reference stride: site 0 is
// the centre, then per step (radius 1024 >> step) `per_step` sites.
struct search_site {
  full_mv mv;
  ptrdiff_t offset;  // mv.row * stride + mv.col
};
struct search_sites {
  int per_step = 8;
  int stride = 0;
  search_site site[1 + SEARCH_STEPS * 8];
  const search_site* step(int s) const { return site + 1 + s * per_step; }
};
// Eight sites per step for the n-step search, four (the axis sites) for
// the plain diamond.
void build_search_sites(search_sites* s, int stride, bool eight_per_step);

enum search_pattern : uint8_t { PATTERN_HEXAGON = 0, PATTERN_BIG_DIAMOND, PATTERN_SQUARE, SEARCH_PATTERNS };
struct pattern_scale {
  int count;
  full_mv point[8];
};
// The candidates of a pattern at scale 0..10 (scale 10 - step of the
// diamond numbering).
const pattern_scale& pattern_candidates(search_pattern p, int scale);

// Vector cost tables of one vector context at one precision, in 1/512 bit:
// the joint classes (0 both components zero, 1 only the column non-zero,
// 2 only the row non-zero, 3 both) and per component the cost of a
// difference in 1/8 sample.
struct vector_cost_tables {
  int joint[4];
  int comp[2][2 * MV_COST_MAX + 1];  // row, column; index difference + MV_COST_MAX
};
// Builds the tables from the symbol costs of a vector context: the one
// place that knows the shape of the rate tables. Without high precision
// the 1/8-sample bit is not coded (odd differences then never occur).
void fill_vector_cost_tables(vector_cost_tables* t, const mv_costs& c, bool high_precision);
// The same from the costs of the vector syntax itself (entropy/rate_tables.h),
// so that the searches price a vector as the writer codes it.
void fill_vector_cost_tables(vector_cost_tables* t, const mv_cost_table& syntax_costs);

inline int vector_joint_of(int dr, int dc) { return (dr != 0 ? 2 : 0) | (dc != 0 ? 1 : 0); }
// joint + row + column cost of v - ref.
int vector_bits(mv v, mv ref, const vector_cost_tables& t);
// ((bits) * bit_error_weight + 8192) >> 14, for variances; 0 without tables.
int vector_cost_var(mv v, mv ref, const vector_cost_tables* t, int bit_error_weight);
// ((bits of the full-sample difference scaled to 1/8) * sad_weight + 256)
// >> 9, for SADs; 0 without tables.
int vector_cost_sad(full_mv v, full_mv ref, const vector_cost_tables* t, int sad_weight);
// The rate the mode decision charges for a new vector.
int vector_rate(mv v, mv ref, const vector_cost_tables& t);

// SAD weights of a quantizer index at a bit depth: the 16 form for block
// searches, the 4 form for the smallest blocks.
int sad_weight_16(int qindex, int bit_depth);
int sad_weight_4(int qindex, int bit_depth);

// `sr`: the smallest value with max(16, size) << sr >= 1023, at most 9.
int step_from_size(int size);

// The matching kernels of one block shape at the block's sample size. The
// calls below take stored pointers and return SADs on the 8-bit scale.
struct match_kernels {
  block_shape shape = shape_16x16;
  bool hbd = false;
  int bit_depth = 8;
  me_shape_kernels fn{};
};
match_kernels match_kernels_for(block_shape shape, bool hbd, int bit_depth, const me_kernels& table = me_dsp);

uint32_t match_sad(const match_kernels& k, const uint8_t* src, int src_stride, const uint8_t* ref, int ref_stride);
void match_sad_x4(const match_kernels& k, const uint8_t* src, int src_stride, const uint8_t* const ref[4],
                  int ref_stride, uint32_t sad[4]);
uint32_t match_variance(const match_kernels& k, const uint8_t* src, int src_stride, const uint8_t* ref, int ref_stride,
                        uint32_t* sse);
// second: null or a contiguous block (stride = the block width).
uint32_t match_subpel_variance(const match_kernels& k, const uint8_t* src, int src_stride, const uint8_t* ref,
                               int ref_stride, int xoff, int yoff, const uint8_t* second, uint32_t* sse);

enum full_sample_method : uint8_t {
  FULL_NSTEP = 1,
  FULL_HEXAGON = 2,
  FULL_BIG_DIAMOND = 3,
  FULL_SQUARE = 4,
  FULL_FAST_HEXAGON = 5,
  FULL_FAST_DIAMOND = 6,
};
// 0: the tree; 1..3: the tree pruned by the full-sample neighbour costs,
// each variant more than the one before (1 trims the half-sample level to
// the sides the neighbours favour, 2 also searches every finer level once,
// 3 goes to the one half-sample position the neighbours' curvature
// points at).
enum subsample_method : uint8_t {
  SUBSAMPLE_TREE = 0,
  SUBSAMPLE_PRUNED = 1,
  SUBSAMPLE_PRUNED_MORE = 2,
  SUBSAMPLE_PRUNED_MOST = 3
};

struct mesh_level {
  int range, interval;
};

// What the speed settings choose for the motion search.
struct motion_search_settings {
  uint8_t full_method = FULL_NSTEP;
  uint8_t subsample_method = SUBSAMPLE_TREE;
  int rounds_per_step = 2;  // sub-sample iterations per level
  int stop_level = 0;       // 0: 1/8 sample, 1: 1/4, 2: 1/2
  bool upsampled_refs = true;
  bool auto_step = false;
  bool adaptive = false;               // adaptive motion search
  int exhaustive_threshold = 1 << 25;  // INT_MAX: no exhaustive search
  int exhaustive_limit_pct = 50;
  mesh_level mesh[4] = {{64, 8}, {28, 4}, {15, 1}, {7, 1}};
  // motion_vector_unit_test: 1 returns the largest vector allowed, 2 the
  // smallest, instead of searching sub-sample positions.
  int unit_test = 0;
};
motion_search_settings motion_search_settings_of(const speed_features& sf, int speed);

// Per tile: searches and exhaustive searches so far (the ration).
struct search_counters {
  int searches = 0;
  int exhaustive = 0;
};

// Per reference, built once per block by the mode decision.
struct reference_search_state {
  mv predicted_vector{};  // of the adaptive motion search
  int predicted_vector_sad = INT_MAX;
  int best_candidate = 0;       // the candidate with that SAD
  int largest_candidate = 0;    // largest candidate component, full samples
  mv best_vector = INVALID_MV;  // found by the last search
};

// Scratch of the searches that predict through the 8-tap filters.
struct me_scratch {
  alignas(32) int32_t conv[CONV_BUF_STRIDE * MAX_CONV_BLOCK];
  alignas(32) uint16_t pred[MAX_CONV_BLOCK * MAX_CONV_BLOCK];  // 8-bit samples use it as bytes
};

// Everything one block's search reads and the result it leaves.
struct me_block {
  // Stored pointers (16-bit samples when hbd): the source block, and the
  // reference at the block's position; the reference plane must extend
  // the block size + 8 samples beyond its edges.
  const uint8_t* src = nullptr;
  int src_stride = 0;
  const uint8_t* ref = nullptr;
  int ref_stride = 0;
  block_shape shape = shape_16x16;
  bool hbd = false;
  int bit_depth = 8;
  bool high_precision = true;                 // 1/8-sample vectors allowed in the frame
  bool alt_ref_source = false;                // the source is an alt-ref copy
  vector_bounds bounds{};                     // block_vector_bounds
  vector_bounds window{};                     // where searches look: the bounds, or a search window
  const vector_cost_tables* costs = nullptr;  // null: vectors cost nothing
  int sad_weight = 0;  // what search_new_vector passes to the full-sample search
  int bit_error_weight = 1;
  const match_kernels* kernels = nullptr;
  const search_sites* sites = nullptr;
  const motion_search_settings* settings = nullptr;
  search_counters* counters = nullptr;
  // For upsampled references: the convolutions and their scratch.
  const inter_kernels* dsp = nullptr;
  me_scratch* scratch = nullptr;
  // Results.
  full_mv best_full{};
  mv best_mv{};
};

inline void set_block_bounds(me_block* x, const vector_bounds& b) { x->bounds = x->window = b; }
inline void set_search_window(me_block* x, mv ref) { x->window = search_window_of(x->bounds, ref); }

// Neighbour costs: the variance cost (with vector cost) at the full-sample
// best and at its four neighbours, in this order; INT_MAX outside the
// window.
enum { NEIGHBOUR_CENTRE = 0, NEIGHBOUR_LEFT, NEIGHBOUR_RIGHT, NEIGHBOUR_UP, NEIGHBOUR_DOWN, NEIGHBOUR_COSTS };

// Variance of the full-sample match plus vector_cost_var against centre
// when add_vector_cost.
int variance_with_vector_cost(const me_block* x, full_mv best_vector, mv centre, const match_kernels& k,
                              bool add_vector_cost);

// One diamond pass from base_vector (clamped to the window) over the steps
// from start_step to radius 1; costs SAD + vector_cost_sad against
// centre. *skipped_steps counts the steps that left the best at the
// start. Returns the best cost.
int diamond_search(const me_block* x, const search_sites& sites, full_mv base_vector, full_mv* best_vector,
                   int start_step, int sad_weight, int* skipped_steps, const match_kernels& k, full_mv centre);
// The n-step search: a diamond pass, extra passes from finer steps and a
// cross refinement; returns the variance cost and leaves the vector in
// x->best_full. neighbour_costs: null or NEIGHBOUR_COSTS entries.
int diamond_search_multi(me_block* x, full_mv start_full, int start_step, int sad_weight, int extra_starts, bool refine,
                         int* neighbour_costs, const match_kernels& k, mv base_vector);
// Up to search_range moves to the best of the four neighbours; returns the
// SAD cost of *best_vector.
int refine_cross(const me_block* x, full_mv* best_vector, int sad_weight, int search_range, const match_kernels& k,
                 full_mv centre);
// Pattern search from base_vector; returns the variance (plus the vector
// cost when add_vector_cost) and leaves the vector in x->best_full. The
// descent begins at scale 10 - start_step, or with scan_scales_first at
// the scale of the best candidate of all scales up to that one.
int template_search(me_block* x, full_mv base_vector, int start_step, int sad_weight, bool scan_scales_first,
                    int* neighbour_costs, const match_kernels& k, bool add_vector_cost, mv centre,
                    search_pattern pattern);
// Exhaustive search on the mesh levels of the settings around centre
// (costs against base_vector); returns the variance cost (INT_MAX when the
// levels disable it) and the vector in *result_vector.
int mesh_search(me_block* x, full_mv centre, int sad_weight, int* neighbour_costs, const match_kernels& k,
                mv base_vector, full_mv* result_vector);
// The full-sample search of the settings' method; returns the matching
// cost and leaves the vector in x->best_full. The n-step result is a
// variance cost; a pattern result is the plain variance unless rd asks
// for the vector cost too (results below var_max).
int full_sample_search(me_block* x, full_mv start_full, int start_step, int sad_weight, int* neighbour_costs,
                       mv base_vector, int var_max, bool rd);

// Sub-sample refinement of x->best_full (costs against base_vector): the
// tree or a pruned variant by the settings, through the bilinear kernels
// or, with `upsampled`, 8-tap predictions at the exact position.
// second: null or a second prediction (contiguous, the block's width) the
// candidates are averaged with. Returns the best error (variance plus
// vector cost), its variance in *distortion and squared error in *sse,
// and leaves the vector in x->best_mv.
int subsample_search(me_block* x, mv base_vector, bool high_precision, int bit_error_weight, const match_kernels& k,
                     int stop_level, int rounds_per_step, const int* neighbour_costs, const vector_cost_tables* costs,
                     int* distortion, uint32_t* sse, const uint8_t* second, bool upsampled);

// Fills the reference's predicted-vector SAD, best candidate index and
// largest candidate from its candidate vectors (invalid ones skipped; with
// the adaptive search the predicted vector is tried last).
void predicted_vector_sad(const me_block* x, const match_kernels& k, const mv* candidates, int count,
                          reference_search_state* state);

// Where the mode decision starts a new-vector search, or that it gives up.
struct search_start_inputs {
  mv best_candidate{};  // of the reference searched
  int frame_step = 0;   // step_from_size of the larger frame dimension
  bool shown_frame = true;
  bool dynamic_resize = false;
  int ref = 1;  // reference searched
  // By reference name (REF_FRAMES entries); unsearched ones keep
  // predicted_vector_sad at INT_MAX.
  reference_search_state* states = nullptr;
};
struct search_start {
  full_mv start{};
  int start_step = 0;
  bool abandoned = false;  // the reference's predicted vector is cleared
};
search_start plan_search_start(const me_block* x, const search_start_inputs& in);

// One new vector for x's block: the start plan, the full-sample search in
// the window around the best candidate, the sub-sample search (in the
// window as it was before, normally the block's limits), the vector's
// rate.
struct new_vector_result {
  bool valid = false;
  mv vector = INVALID_MV;
  int rate = 0;         // vector_rate against the best candidate
  int error = INT_MAX;  // sub-sample error with vector cost
  int distortion = 0;
  uint32_t sse = 0;  // the reference's pred_error
};
new_vector_result search_new_vector(me_block* x, const search_start_inputs& in, const uint8_t* second = nullptr);

}  // namespace zeb
