/*
 * Feeds libwebm's parser from a seekable file or from a memory copy of a pipe, and hands out the
 * frames of the first video track. webm_open chooses the source, parses the headers and stores
 * everything it creates in webm_reader, which owns it. webm_read_frame then advances a cursor made
 * of cluster, block entry and frame index, all kept in the reader between calls. When the clusters
 * run out, the declared segment end decides between a clean end and a truncated file.
 */
#include "io/webm_reader.h"

#include <cstring>
#include <new>

#include "mkvparser/mkvparser.h"

namespace zeb {

namespace {

// Reads a seekable file in place.
class file_reader : public mkvparser::IMkvReader {
 public:
  explicit file_reader(FILE* f) : file_(f) {
    // Measured once; length_ stays -1 when the seek fails, which is how ok() recognises a pipe.
    if (fseeko(f, 0, SEEK_END) == 0) length_ = ftello(f);
  }
  bool ok() const { return length_ >= 0; }
  int Read(long long pos, long len, unsigned char* buf) override {
    // Compares len with the rest of the file instead of adding it to pos, so a huge position
    // cannot overflow the sum.
    if (pos < 0 || len < 0 || pos > length_ || len > length_ - pos) return -1;
    if (len == 0) return 0;
    if (fseeko(file_, pos, SEEK_SET) != 0) return -1;
    return std::fread(buf, 1, (size_t)len, file_) == (size_t)len ? 0 : -1;
  }
  int Length(long long* total, long long* available) override {
    if (total) *total = length_;
    if (available) *available = length_;
    return 0;
  }

 private:
  FILE* file_;
  long long length_ = -1;
};

// Holds a whole stream read from a pipe.
class memory_reader : public mkvparser::IMkvReader {
 public:
  frame_bytes bytes;
  int Read(long long pos, long len, unsigned char* buf) override {
    const long long size = (long long)bytes.size;
    if (pos < 0 || len < 0 || pos > size || len > size - pos) return -1;
    if (len) std::memcpy(buf, bytes.data.get() + pos, (size_t)len);
    return 0;
  }
  int Length(long long* total, long long* available) override {
    if (total) *total = (long long)bytes.size;
    if (available) *available = (long long)bytes.size;
    return 0;
  }
};

}  // namespace

struct webm_reader {
  // An alias for the parser calls; ownership lies with file or memory.
  mkvparser::IMkvReader* reader = nullptr;  // one of the two below
  file_reader* file = nullptr;
  memory_reader* memory = nullptr;
  mkvparser::Segment* segment = nullptr;
  long track_number = 0;
  const mkvparser::Cluster* cluster = nullptr;
  const mkvparser::BlockEntry* entry = nullptr;  // null: take the cluster's first
  int frame_index = 0;                           // next frame of the current block
  long long segment_end = -1;                    // -1: size unknown
  bool started = false;

  ~webm_reader() {
    // The segment keeps a pointer to its reader, so it is deleted before the reader it may still
    // refer to.
    delete segment;
    delete file;
    delete memory;
  }
};

namespace {

// The end of the segment as its header gives it, or -1 for a segment of
// unknown size. The parser forgets a size that reaches past the data, so it
// is read here.
long long declared_segment_end(mkvparser::IMkvReader* reader, long long pos) {
  long len = 0;
  if (mkvparser::ReadID(reader, pos, len) < 0) return -1;
  pos += len;
  const long long size = mkvparser::ReadUInt(reader, pos, len);
  // All value bits set means unknown size in EBML: a one-byte size field of 0xFF yields 127, which
  // equals (1 << 7) - 1.
  if (size < 0 || size == (1LL << (7 * len)) - 1) return -1;
  return pos + len + size;
}

// A segment that reaches past the data lost its last frames (or its index)
// to a cut: the frames before the cut are served, but their end is not a
// clean end of stream.
bool segment_cut_short(const webm_reader* r) {
  if (r->segment_end < 0) return false;
  long long total = 0, available = 0;
  // A segment declared to end at byte 10000 in a file of 9000 bytes counts as cut.
  return r->reader->Length(&total, &available) < 0 || r->segment_end > total;
}

}  // namespace

webm_reader* webm_open(FILE* file, const uint8_t* already, size_t count, webm_stream_info* info,
                       const char** error) {
  auto* r = new (std::nothrow) webm_reader;
  if (!r) {
    *error = "Failed to allocate the WebM reader";
    return nullptr;
  }
  // Deleting r releases all it owns so far, which is why each object is stored in r as soon as it
  // exists.
  auto fail = [&](const char* why) {
    *error = why;
    delete r;
    return nullptr;
  };

  // Seekable files are parsed where they are; pipes are read into memory.
  auto* fr = new (std::nothrow) file_reader(file);
  // The parser reads at absolute positions here, so the bytes consumed for type detection need no
  // special care.
  if (fr && fr->ok()) {
    r->file = fr;
    r->reader = fr;
  } else {
    delete fr;
    auto* mr = new (std::nothrow) memory_reader;
    if (!mr) return fail("Failed to allocate the WebM reader");
    r->memory = mr;
    r->reader = mr;
    if (!frame_bytes_reserve(&mr->bytes, count ? count : 1)) return fail("Failed to allocate the WebM input");
    // A pipe cannot give these bytes again, so they go in front and the loop appends the rest
    // behind them.
    if (count) std::memcpy(mr->bytes.data.get(), already, count);
    mr->bytes.size = count;
    for (;;) {
      if (!frame_bytes_reserve(&mr->bytes, mr->bytes.size + 65536)) return fail("Failed to allocate the WebM input");
      const size_t n = std::fread(mr->bytes.data.get() + mr->bytes.size, 1, 65536, file);
      mr->bytes.size += n;
      // A short read ends the input. A stream whose remainder is an exact multiple of 65536 takes
      // one more round that reads nothing.
      if (n < 65536) break;
    }
  }

  mkvparser::EBMLHeader ebml;
  long long pos = 0;
  if (ebml.Parse(r->reader, pos) < 0) return fail("Not a WebM file");
  // Parse has moved pos behind the EBML header, where the segment is expected to start.
  r->segment_end = declared_segment_end(r->reader, pos);
  mkvparser::Segment* segment = nullptr;
  if (mkvparser::Segment::CreateInstance(r->reader, pos, segment) != 0 || !segment)
    return fail("Failed to parse the WebM segment");
  r->segment = segment;
  if (segment->Load() < 0) return fail("Failed to load the WebM segment");

  const mkvparser::Tracks* tracks = segment->GetTracks();
  const mkvparser::VideoTrack* video = nullptr;
  // Stops at the first video track; further video tracks are ignored, even if the first one is
  // then refused for its codec.
  for (unsigned long i = 0; tracks && i < tracks->GetTracksCount(); ++i) {
    const mkvparser::Track* t = tracks->GetTrackByIndex(i);
    if (t && t->GetType() == mkvparser::Track::kVideo) {
      video = static_cast<const mkvparser::VideoTrack*>(t);
      break;
    }
  }
  if (!video) return fail("No video track in the WebM file");
  const char* codec = video->GetCodecId();
  if (!codec || std::strcmp(codec, "V_XR1") != 0) return fail("The WebM video track is not XR1");
  r->track_number = video->GetNumber();
  // A size outside 1 to 65536 is reported as 0 and does not make the open fail.
  info->width = video->GetWidth() > 0 && video->GetWidth() <= 65536 ? unsigned(video->GetWidth()) : 0;
  info->height = video->GetHeight() > 0 && video->GetHeight() <= 65536 ? unsigned(video->GetHeight()) : 0;
  info->frame_rate = video->GetFrameRate();
  info->default_duration_ns = video->GetDefaultDuration();
  info->codec_id = codec;
  return r;
}

int webm_read_frame(webm_reader* r, frame_bytes* out, int64_t* time_ns, const char** error) {
  for (;;) {
    // The cursor is placed on the first cluster at the first call, not in webm_open.
    if (!r->started) {
      r->started = true;
      r->cluster = r->segment->GetFirst();
      r->entry = nullptr;
      r->frame_index = 0;
    }
    if (!r->cluster || r->cluster->EOS()) {
      if (segment_cut_short(r)) {
        *error = "Truncated WebM file";
        return -1;
      }
      return 0;
    }
    const mkvparser::Block* block = r->entry && !r->entry->EOS() ? r->entry->GetBlock() : nullptr;
    // A block can hold several frames. With three, calls return indices 0, 1 and 2; the next call
    // finds 3 < 3 false and moves on. Blocks of other tracks fail the first comparison and are
    // passed over the same way.
    if (block && block->GetTrackNumber() == r->track_number && r->frame_index < block->GetFrameCount()) {
      const mkvparser::Block::Frame& f = block->GetFrame(r->frame_index++);
      // Checked before the buffer is reserved, so a damaged length cannot trigger a huge
      // allocation.
      if (f.len <= 0 || (unsigned long)f.len > IVF_MAX_FRAME_SIZE) {
        *error = "Invalid WebM frame size";
        return -1;
      }
      if (!frame_bytes_reserve(out, (size_t)f.len)) {
        *error = "Failed to allocate the frame buffer";
        return -1;
      }
      if (f.Read(r->reader, out->data.get()) < 0) {
        *error = "Truncated WebM frame";
        return -1;
      }
      out->size = (size_t)f.len;
      *time_ns = block->GetTime(r->cluster);
      return 1;
    }
    // Next block entry, or the next cluster when this one is done.
    const mkvparser::BlockEntry* next = nullptr;
    const long status = r->entry ? r->cluster->GetNext(r->entry, next) : r->cluster->GetFirst(next);
    if (status < 0) {
      *error = "Corrupt WebM cluster";
      return -1;
    }
    // The index belongs to the block just left; keeping it would skip frames at the start of the
    // next one.
    r->frame_index = 0;
    if (next && !next->EOS()) {
      r->entry = next;
      continue;
    }
    // A null entry makes the next round ask this cluster for its first block. Clusters without
    // blocks are stepped over in the same loop.
    r->cluster = r->segment->GetNext(r->cluster);
    r->entry = nullptr;
  }
}

void webm_close(webm_reader* r) { delete r; }

}  // namespace zeb
