/*
 * Recognises files by device and inode instead of by name, and opens and closes output streams.
 * Identities have to be compared before open_output_file runs, because its fallback truncates an
 * existing file.
 */
#include "io/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zeb {

namespace {

file_identity identity_of(const struct stat& st) {
  return {true, S_ISREG(st.st_mode) || S_ISBLK(st.st_mode), st.st_dev, st.st_ino};
}

}  // namespace

file_identity identify_file(const char* path, int std_fd) {
  struct stat st;
  const int res = std_fd >= 0 && std::strcmp(path, "-") == 0 ? fstat(std_fd, &st) : stat(path, &st);
  if (res != 0) return {};
  return identity_of(st);
}

file_identity identify_stream(FILE* file) {
  struct stat st;
  if (!file || fstat(fileno(file), &st) != 0) return {};
  return identity_of(st);
}

// Testing a.has_data alone is enough: with equal device and inode, b is the same file.
bool same_file(const file_identity& a, const file_identity& b) {
  return a.known && b.known && a.has_data && a.device == b.device && a.inode == b.inode;
}

FILE* open_output_file(const char* path, bool* created) {
  *created = false;
  if (std::strcmp(path, "-") == 0) return stdout;
  // Exclusive creation tells a new file from one that was there before.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    FILE* f = fdopen(fd, "wb");
    if (!f) {
      close(fd);
      unlink(path);
      return nullptr;
    }
    *created = true;
    return f;
  }
  if (errno != EEXIST) return nullptr;
  // The name already exists: its content is truncated, and created stays false so that the caller
  // keeps the file after a failure.
  return std::fopen(path, "wb");
}

bool close_output_file(FILE* file) {
  if (file == stdout) return std::fflush(file) == 0 && !std::ferror(file);
  // Read before fclose, since the stream may not be used afterwards.
  const bool clean = !std::ferror(file);
  return std::fclose(file) == 0 && clean;
}

}  // namespace zeb
