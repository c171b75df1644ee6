// Views between the interface's picture descriptor and the library's frame
// buffer: neither copies samples, both share the planes of the other.
#pragma once

#include "codec_api/image_desc.h"
#include "platform/frame_buffer.h"

namespace zeb {

// Describes the planes of img as a frame buffer (no border is assumed
// beyond what the strides leave).
void picture_as_frame_buffer(const image_desc* img, frame_buffer* fb);
// Describes fb as a picture; img does not own the planes.
void frame_buffer_as_picture(image_desc* img, const frame_buffer* fb, void* user_data);

}  // namespace zeb
