/* Status codes of every library operation. They live at the ground floor
 * because every layer records faults with them; the codec interface hands
 * them to callers unchanged. Plain C as well as C++. */
#pragma once

#ifdef __cplusplus
namespace zeb {
enum : int {
#else
enum {
#endif
  STATUS_OK = 0,
  STATUS_ERROR = 1,
  STATUS_NO_MEMORY = 2,
  STATUS_VERSION_MISMATCH = 3,
  STATUS_NOT_CAPABLE = 4,
  STATUS_BITSTREAM_UNSUPPORTED = 5,
  STATUS_FEATURE_UNSUPPORTED = 6,
  STATUS_FRAME_CORRUPT = 7,
  STATUS_BAD_PARAM = 8,
  STATUS_END_OF_LIST = 9
};
#ifdef __cplusplus
}  // namespace zeb
#endif
