// zebenc's spine: option parsing, the pass loop and the frame loop.
#pragma once
#include "app/codec_list.h"

namespace zeb {

// Runs the program on its command line with the given codecs; returns the
// exit code (fatal errors exit directly).
int zebenc_main(int argc, char** argv, const codec_set& codecs);

}  // namespace zeb
