/*
 * Keeps packets in a fixed array and reads them through a caller-held cursor that points one past
 * the packet last returned.
 */
#include "codec_api/packet_list.h"

namespace zeb {

void packet_list_reset(packet_list* list, uint32_t capacity) {
  list->count = 0;
  list->capacity = capacity < PACKET_LIST_STORAGE ? capacity : PACKET_LIST_STORAGE;
}

int packet_list_add(packet_list* list, const codec_packet* pkt) {
  if (list->count >= list->capacity) return 1;
  list->packets[list->count++] = *pkt;
  return 0;
}

const codec_packet* packet_list_next(const packet_list* list, packet_cursor* cursor) {
  const codec_packet* next = *cursor ? static_cast<const codec_packet*>(*cursor) : list->packets;
  const uint32_t index = static_cast<uint32_t>(next - list->packets);
  // At the end the cursor stays unmoved, so repeated calls return null again.
  if (index >= list->count) return nullptr;
  *cursor = next + 1;
  return next;
}

}  // namespace zeb
