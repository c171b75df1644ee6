// The usage text of zebdec. Its option lines are the program's option table:
// "  forms  help" with continuation lines indented to the help column; the
// manual page is made from them.
#pragma once

namespace zeb {

inline constexpr char zebdec_usage_text[] =
    "Usage: zebdec [options] input_file\n"
    "\n"
    "Decodes an XR1 stream from an IVF or WebM file (\"-\" reads standard input).\n"
    "\n"
    "Options:\n"
    "  -o <file>, --output=<file>  Write the decoded pictures to <file> (\"-\" for standard output)\n"
    "  --rawvideo                  Write raw planes instead of Y4M\n"
    "  --md5                       Print the MD5 of the decoded pictures' visible samples\n"
    "                              (the same bytes as --rawvideo output)\n"
    "  --limit=<n>                 Stop after <n> pictures have been output\n"
    "  --skip=<n>                  Do not output the first <n> pictures\n"
    "  --skip-loop-filter          Leave the in-loop filters out (the pictures differ from the\n"
    "                              encoder's)\n"
    "  -v, --verbose               Show the in-loop filter stage's share of the decode time\n"
    "  -q, --quiet                 No progress line\n"
    "  -h, --help                  Show this text\n";

}  // namespace zeb
