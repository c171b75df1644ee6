// How the front end reports: fatal errors, errors with the usage text,
// warnings and codec errors, all on standard error.
#pragma once
#include "app/codec_list.h"
#include "codec_api/codec_interface.h"

namespace zeb {

// Thrown by every routine below that ends the run, so that the run's owner
// can finish or remove its files before the process exits with code.
struct run_exit {
  int code;
};
[[noreturn]] void end_run(int code);

// The program name and codec list the usage text shows; set once at start.
void set_run_context(const char* program_name, const codec_set* codecs);
const char* program_name();
const codec_set& run_codecs();

// "Fatal: " + message + newline, then end_run(1).
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Message + newline, then the usage text and end_run(1).
[[noreturn]] void fail_with_usage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "Warning: " + message + newline.
void print_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// When ctx holds an error: message, ": " + status text, then the detail
// indented by four spaces; end_run(1).
void exit_on_codec_error(codec_handle* ctx, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The same printing; ends the run only when fatal is set.
void report_codec_error(codec_handle* ctx, int fatal, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace zeb
