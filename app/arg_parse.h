// The two parsing passes over the command line: first the options of the
// whole run, then one option group per output stream.
#pragma once
#include "app/codec_list.h"
#include "app/run_state.h"

namespace zeb {

// Fills g from the whole (null-terminated) argument list, including the parts
// after "--", removes what it recognised and resolves the number of passes.
void parse_global_config(global_config* g, char** argv, const codec_set& codecs);

// Consumes one stream's options up to a "--" (removed); everything after it
// stays for the next stream, as do arguments this parse does not know.
// Returns 1 when a separator was met.
int parse_stream_params(const global_config* g, output_stream* stream, char** argv);

}  // namespace zeb
