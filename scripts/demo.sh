#!/usr/bin/env bash
# Installs what is missing, builds, encodes the sample clip with an
# encode/decode check, decodes the result and prints where everything is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target zebenc zebdec >/dev/null

clip="tests/data/odd_161x97_8.y4m"
out_dir="build/demo"
mkdir -p "$out_dir"
stream="$out_dir/odd_161x97_8.ivf"
decoded="$out_dir/odd_161x97_8_decoded.y4m"

echo "== encoding $clip"
build/zebenc --passes=1 --psnr --test-decode=fatal -o "$stream" "$clip"
echo
echo "== decoding $stream"
build/zebdec --md5 -o "$decoded" "$stream"
echo
echo "compressed stream: $stream ($(stat -c %s "$stream") bytes)"
echo "decoded pictures:  $decoded"
