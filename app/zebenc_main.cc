/*
 * Runs zebenc_main with the built-in codecs; its result is the exit status.
 */
#include "app/codec_list.h"
#include "app/driver.h"

int main(int argc, char** argv) {
  const zeb::codec_set codecs = zeb::builtin_codecs();
  return zeb::zebenc_main(argc, argv, codecs);
}
