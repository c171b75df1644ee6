// Opening, identifying and closing the files the programs write, so that no
// run writes over its own input, misses a failed write, or leaves behind a
// file it created without completing it.
#pragma once
#include <sys/types.h>

#include <cstdio>

namespace zeb {

// Which file a name (or an open standard stream) stands for.
struct file_identity {
  bool known;     // the file exists (or the descriptor is open)
  bool has_data;  // a regular file or a block device: writing it destroys content
  dev_t device;
  ino_t inode;
};

// The file a path names, through any links; "-" stands for the descriptor
// std_fd (0 for input, 1 for output) unless std_fd is negative.
file_identity identify_file(const char* path, int std_fd);
// The file behind an open stream.
file_identity identify_stream(FILE* file);
// Whether writing a would overwrite b: both exist, they are one file, and
// that file holds data (two names for /dev/null or a terminal are harmless).
bool same_file(const file_identity& a, const file_identity& b);

// Opens path for binary writing ("-" is standard output). *created tells
// whether this call made a new file, which is then the caller's to remove
// if the run fails. Returns null when the file cannot be opened.
FILE* open_output_file(const char* path, bool* created);
// Flushes and closes a stream opened by open_output_file (standard output is
// only flushed). Returns false when any write to it failed, now or earlier.
bool close_output_file(FILE* file);

}  // namespace zeb
