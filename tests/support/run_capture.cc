/*
 * Forks a child for each captured run, points its standard streams at files in a temporary
 * directory or at a pipe, and collects the exit code and output once it ends. The zebenc and
 * program runners only build an argument vector and hand a body to run_captured. Standard error
 * can also be captured inside this process by swapping descriptor 2 for a while.
 */
#include "support/run_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/driver.h"
#include "app/messages.h"

namespace zeb::test {

namespace {

// Reads until end of file. A read interrupted by a signal is retried; another error ends the loop
// with what has arrived so far.
std::string slurp_fd(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      s.append(buf, (size_t)n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return s;
}

}  // namespace

run_result run_captured(const std::function<int()>& body, const run_io& io) {
  temp_dir dir;
  const std::string in_path = dir.file("stdin"), out_path = dir.file("stdout"),
                    err_path = dir.file("stderr");
  write_file(in_path, io.stdin_text);
  int pipe_fds[2] = {-1, -1};
  if (io.stdout_is_pipe && pipe(pipe_fds) != 0) std::abort();
  // Text still buffered at the fork would be copied into the child and written a second time when
  // it exits.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    const int in = open(in_path.c_str(), O_RDONLY);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int out;
    if (io.stdout_is_pipe) {
      close(pipe_fds[0]);
      out = pipe_fds[1];
    } else if (!io.stdout_path.empty()) {
      out = open(io.stdout_path.c_str(), O_WRONLY);
    } else {
      out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close(in);
    close(out);
    close(err);
    if (io.stdout_closed) close(1);
    // Changing directory after the opens means that a relative stdout_path is resolved against the
    // parent's directory, not against cwd.
    if (!io.cwd.empty() && chdir(io.cwd.c_str()) != 0) _exit(126);
    int rc;
    try {
      rc = body();
    } catch (const run_exit& e) {
      // Front-end code ends a run by throwing; the program's entry catches it.
      rc = e.code;
    }
    // exit, not _exit: the leak checker of the sanitizer build runs at exit.
    std::exit(rc);
  }
  run_result r{};
  if (io.stdout_is_pipe) {
    // The parent must drop its own write end, or the read below would never see end of file.
    // Reading comes before waitpid because a child that fills the pipe blocks until someone
    // empties it.
    close(pipe_fds[1]);
    r.out = slurp_fd(pipe_fds[0]);
    close(pipe_fds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 reports 128 + 9 = 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!io.stdout_is_pipe) r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

run_result run_zebenc(const std::vector<std::string>& args, const codec_set& codecs,
                      const run_io& io) {
  return run_captured(
      [&]() {
        std::vector<std::string> copy;
        copy.push_back("zebenc");
        copy.insert(copy.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // Pointers are taken only after copy is complete, since a later push_back could move the
        // strings. The null at the end is not counted in argc.
        for (std::string& s : copy) argv.push_back(s.data());
        argv.push_back(nullptr);
        return zebenc_main((int)copy.size(), argv.data(), codecs);
      },
      io);
}

run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       const run_io& io) {
  return run_captured(
      [&]() {
        std::vector<std::string> copy;
        copy.push_back(path);
        copy.insert(copy.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : copy) argv.push_back(s.data());
        argv.push_back(nullptr);
        // execv returns only on failure, so 127 means that the program could not be started.
        execv(path.c_str(), argv.data());
        std::perror("execv");
        return 127;
      },
      io);
}

std::string capture_stderr(const std::function<void()>& body) {
  temp_dir dir;
  const std::string path = dir.file("stderr");
  std::fflush(stderr);
  const int saved = dup(2);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  close(fd);
  body();
  // Flushed while descriptor 2 still points at the file; after the dup2 below, buffered text would
  // go to the real standard error.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return read_file(path);
}

temp_dir::temp_dir() {
  char tmpl[] = "/tmp/zebtest.XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  path = tmpl;
}

temp_dir::~temp_dir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened yields an empty string, which run_captured relies on when no
  // stdout file was made.
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), (std::streamsize)bytes.size());
}

}  // namespace zeb::test
