// Runs front-end code, or a program, in a child process with its standard
// streams captured, so that exits and output can be checked.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "app/codec_list.h"

namespace zeb::test {

struct run_result {
  int exit_code;  // 128 + signal number when the child was killed
  std::string out;
  std::string err;
};

struct run_io {
  std::string stdin_text;
  bool stdout_is_pipe = false;  // otherwise a regular (seekable) file
  std::string stdout_path;      // standard output goes to this file (a device such as /dev/full); out stays empty
  bool stdout_closed = false;   // the child starts with standard output closed
  std::string cwd;              // the child's working directory, if set
};

run_result run_captured(const std::function<int()>& body, const run_io& io = {});
// zebenc's entry with argv[0] = "zebenc" and the given codec list.
run_result run_zebenc(const std::vector<std::string>& args, const codec_set& codecs,
                      const run_io& io = {});
// Executes a program file.
run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       const run_io& io = {});

// Standard error of a function run in this process.
std::string capture_stderr(const std::function<void()>& body);

// A fresh directory for one test's files, removed at destruction.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

}  // namespace zeb::test
