// The fixed-capacity list an encoder fills with the packets of one encode
// call; the caller reads them back through a cursor.
#pragma once
#include <cstdint>

#include "codec_api/codec_interface.h"

namespace zeb {

constexpr uint32_t PACKET_LIST_STORAGE = 256;

struct packet_list {
  uint32_t count;
  uint32_t capacity;  // at most PACKET_LIST_STORAGE
  codec_packet packets[PACKET_LIST_STORAGE];
};

// Empties the list; capacity is clamped to the storage.
void packet_list_reset(packet_list* list, uint32_t capacity);
// Copies the packet in; returns 1 (and adds nothing) when the list is full.
int packet_list_add(packet_list* list, const codec_packet* pkt);
// packets[0], packets[1], ... for a cursor that starts as nullptr, then none.
const codec_packet* packet_list_next(const packet_list* list, packet_cursor* cursor);

}  // namespace zeb
