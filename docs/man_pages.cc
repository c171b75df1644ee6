// man_pages: writes the manual page of zebenc or zebdec to standard output,
// made from the programs' own option tables (zebenc's option groups,
// zebdec's usage text), so the pages list exactly what the programs accept.
//
//   man_pages zebenc > docs/zebenc.1
//   man_pages zebdec > docs/zebdec.1
//
// scripts/man_pages.sh rewrites both; a test compares them with this output.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/codec_list.h"
#include "app/options.h"
#include "app/zebdec_usage.h"

namespace {

// Text for roff: backslashes and hyphens escaped, a leading control
// character defused.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// One written form of an option, "-o <arg>" or "--output=<arg>" or
// "--md5": the name in bold, the placeholder in italics.
std::string roff_form(const std::string& form) {
  const size_t lt = form.find('<');
  if (lt == std::string::npos) return "\\fB" + roff(form) + "\\fR";
  size_t name_end = lt;
  while (name_end > 0 && (form[name_end - 1] == ' ' || form[name_end - 1] == '=')) --name_end;
  const size_t gt = form.find('>', lt);
  const std::string arg = form.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
  return "\\fB" + roff(form.substr(0, name_end)) + "\\fR" + roff(form.substr(name_end, lt - name_end)) +
         "\\fI" + roff(arg) + "\\fR";
}

// Forms separated by ", " as one .TP tag line.
std::string roff_forms(const std::string& forms) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t comma = forms.find(", ", start);
    out += roff_form(forms.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    out += ", ";
    start = comma + 2;
  }
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  const size_t b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

void header(const char* name, const char* title) {
  std::printf(".\\\" Made by man_pages from the option tables of %s; do not edit.\n", name);
  std::string upper(name);
  for (char& c : upper) c = (char)(c - 'a' + 'A');
  std::printf(".TH %s 1 \"\" \"%s %s\" \"User Commands\"\n", upper.c_str(), name, ZEB_VERSION_STRING);
  std::printf(".SH NAME\n%s \\- %s\n", name, title);
}

void paragraph(const char* text) { std::printf(".PP\n%s\n", roff(text).c_str()); }

int zebenc_page() {
  header("zebenc", "encode uncompressed video into XR1 streams");
  std::printf(
      ".SH SYNOPSIS\n"
      ".B zebenc\n.RI [ options ]\n.B \\-o\n.I dst_filename\n.I src_filename\n"
      ".PP\n"
      ".B zebenc\n.RI [ options ]\n.B \\-o\n.I dst_1\n.B \\-\\-\n.RI [ stream_options ]\n"
      ".B \\-o\n.I dst_2\n.I src_filename\n"
      ".SH DESCRIPTION\n");
  std::printf(
      ".B zebenc\n%s\n",
      roff("encodes uncompressed video with the XR1 codec. The input is a YUV4MPEG2 (Y4M) file, "
           "or a raw planar YUV file whose size and sampling the options give (I420 unless "
           "another format is named), at 8, 10 or 12 bits per sample. Every output is an IVF "
           "or a WebM file holding one XR1 stream. \"-\" as a file name means standard input or "
           "output.")
          .c_str());
  paragraph(
      "A short option takes its value from the next argument (-w 640), a long option only after "
      "an equals sign (--width=640). An output name ending in .ivf selects IVF unless --webm came "
      "first for that stream.");
  paragraph(
      "\"--\" separates the options of several output streams, all encoded from the one input "
      "in the same run. Stream options before the first separator belong to the first stream "
      "and are inherited by the following ones, which may override them; options of the whole "
      "run (such as --limit, --passes or --psnr) apply wherever they stand.");
  paragraph(
      "There is no help option: -h is the frame height, and any option zebenc does not know, "
      "--help included, prints the usage text (with every option below) and ends with exit "
      "code 1.");
  paragraph(
      "While it runs, zebenc prints a progress line on standard error: pass, frames read and "
      "written, bytes, encoding time, speed and the estimated time left, which is known once a "
      "frame has been coded and the number of frames is known (from --limit, or from the size "
      "of a regular input file).");

  std::printf(".SH OPTIONS\n");
  for (const zeb::option_group* g = zeb::usage_groups(); g->title; ++g) {
    std::printf(".SS %s\n", roff(g->title).c_str());
    for (const zeb::option_def* const* o = g->options; *o; ++o) {
      const zeb::option_def* d = *o;
      std::string forms;
      if (d->short_form) forms = std::string("-") + d->short_form + (d->takes_value ? " <arg>" : "");
      if (d->long_form) {
        if (!forms.empty()) forms += ", ";
        forms += std::string("--") + d->long_form + (d->takes_value ? "=<arg>" : "");
      }
      std::printf(".TP\n%s\n%s\n", roff_forms(forms).c_str(), roff(trim(d->help)).c_str());
      if (d->values) {
        std::string values = "Values: ";
        for (const zeb::enum_entry* e = d->values; e->name; ++e)
          values += std::string(e->name) + " (" + std::to_string(e->value) + ")" + (e[1].name ? ", " : ".");
        std::printf(".br\n%s\n", roff(values).c_str());
      }
    }
  }
  std::printf(".SH STREAM TIMEBASE\n%s\n",
              roff("--timebase gives the precision of the time stamps in the output, in fractional "
                   "seconds; the default is 1/1000. Without --fps the frame rate of a Y4M input "
                   "becomes the timebase.")
                  .c_str());
  std::printf(".SH ENCODERS\n");
  const auto encoders = zeb::builtin_codecs().encoders;
  for (size_t i = 0; i < encoders.size(); ++i)
    std::printf("%s%s\n", roff(encoders[i].name).c_str(), i + 1 == encoders.size() ? " (default)" : "");
  std::printf(".SH EXIT STATUS\n0 on success, 1 on any failure.\n");
  std::printf(
      ".SH EXAMPLES\n.nf\n%s\n%s\n.fi\n", roff("zebenc --passes=1 -o out.ivf in.y4m").c_str(),
      roff("zebenc --passes=1 --i420 -w 352 -h 288 --fps=30/1 -o out.webm in.yuv").c_str());
  std::printf(".SH SEE ALSO\n.BR zebdec (1)\n");
  return 0;
}

int zebdec_page() {
  // The text is "Usage: ...", a blank line, the description, a blank line,
  // "Options:" and the option lines.
  std::vector<std::string> lines;
  for (const char* p = zeb::zebdec_usage_text; *p;) {
    const char* nl = std::strchr(p, '\n');
    lines.emplace_back(p, nl ? (size_t)(nl - p) : std::strlen(p));
    p = nl ? nl + 1 : p + lines.back().size();
  }
  const std::string usage_prefix = "Usage: zebdec ";
  if (lines.empty() || lines[0].rfind(usage_prefix, 0) != 0) {
    std::fprintf(stderr, "man_pages: zebdec's usage text does not start with \"%s\"\n", usage_prefix.c_str());
    return 1;
  }
  header("zebdec", "decode XR1 streams");
  std::printf(".SH SYNOPSIS\n.B zebdec\n%s\n", roff(lines[0].substr(usage_prefix.size())).c_str());
  size_t i = 1;
  std::string description;
  for (; i < lines.size() && lines[i] != "Options:"; ++i)
    if (!lines[i].empty()) description += (description.empty() ? "" : " ") + lines[i];
  std::printf(".SH DESCRIPTION\n%s\n", roff(description).c_str());
  std::printf(".SH OPTIONS\n");
  for (++i; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("   ", 0) == 0) {  // continues the help of the line above
      std::printf("%s\n", roff(trim(l)).c_str());
      continue;
    }
    const size_t gap = l.find("  ", 2);
    if (l.rfind("  ", 0) != 0 || gap == std::string::npos) {
      std::fprintf(stderr, "man_pages: unexpected line in zebdec's usage text: %s\n", l.c_str());
      return 1;
    }
    std::printf(".TP\n%s\n%s\n", roff_forms(l.substr(2, gap - 2)).c_str(), roff(trim(l.substr(gap))).c_str());
  }
  std::printf(".SH EXIT STATUS\n0 on success, 1 on any failure.\n");
  std::printf(".SH EXAMPLES\n.nf\n%s\n%s\n.fi\n", roff("zebdec -o out.y4m in.ivf").c_str(),
              roff("zebdec --md5 in.webm").c_str());
  std::printf(".SH SEE ALSO\n.BR zebenc (1)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "zebenc") == 0) return zebenc_page();
  if (argc == 2 && std::strcmp(argv[1], "zebdec") == 0) return zebdec_page();
  std::fprintf(stderr, "usage: man_pages zebenc|zebdec\n");
  return 2;
}
