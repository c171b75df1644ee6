/*
 * Formats the messages of the front end and ends the run by throwing run_exit rather than calling
 * exit, so destructors and handlers up the stack still run. The variadic entry points pass their
 * arguments to log_message or codec_error, close the list, and only then throw. The program name
 * and codec list kept here serve the usage text.
 */
#include "app/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "app/options.h"

namespace zeb {

namespace {
const char* g_program_name = "zebenc";
const codec_set* g_codecs = nullptr;
// Lets run_codecs return a valid, empty set before set_run_context has been called.
const codec_set g_no_codecs{};

void log_message(const char* label, const char* format, va_list ap) {
  if (label) std::fprintf(stderr, "%s: ", label);
  std::vfprintf(stderr, format, ap);
  std::fprintf(stderr, "\n");
}

// Prints the error when ctx holds one; returns whether it did. The caller
// ends the run, after closing its argument list.
bool codec_error(codec_handle* ctx, const char* format, va_list ap) {
  if (!ctx->status) return false;
  const char* detail = status_detail(ctx);
  std::vfprintf(stderr, format, ap);
  std::fprintf(stderr, ": %s\n", status_text(ctx));
  if (detail) std::fprintf(stderr, "    %s\n", detail);
  return true;
}
}  // namespace

void end_run(int code) { throw run_exit{code}; }

// Keeps only the pointers, so both objects must outlive every later message and usage print.
void set_run_context(const char* name, const codec_set* codecs) {
  g_program_name = name;
  g_codecs = codecs;
}
const char* program_name() { return g_program_name; }
const codec_set& run_codecs() { return g_codecs ? *g_codecs : g_no_codecs; }

void fail(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  log_message("Fatal", format, ap);
  va_end(ap);
  end_run(EXIT_FAILURE);
}

void fail_with_usage(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  log_message(nullptr, format, ap);
  va_end(ap);
  // Does not return: it finishes with end_run.
  print_usage_and_exit();
}

void print_warning(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  log_message("Warning", format, ap);
  va_end(ap);
}

void exit_on_codec_error(codec_handle* ctx, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const bool failed = codec_error(ctx, format, ap);
  va_end(ap);
  if (failed) end_run(EXIT_FAILURE);
}

void report_codec_error(codec_handle* ctx, int fatal, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const bool failed = codec_error(ctx, format, ap);
  va_end(ap);
  // Without fatal, the caller carries on after the error is printed.
  if (failed && fatal) end_run(EXIT_FAILURE);
}

}  // namespace zeb
