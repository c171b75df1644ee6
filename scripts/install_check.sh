#!/usr/bin/env bash
# The library as others get it: installs a build into a temporary prefix,
# checks the installed headers, builds the examples with pkg-config and with
# find_package(xr1), and runs a round trip through them that must match the
# installed zebenc and zebdec byte for byte.
# Usage: scripts/install_check.sh [build_dir]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
dir="${1:-build}"
clip="$root/tests/data/odd_161x97_8.y4m"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

echo "== install round trip ($dir)"
cmake --install "$dir" --prefix "$prefix" > "$work/install.log"
pc="$(find "$prefix" -path '*/pkgconfig/xr1.pc')"
export PKG_CONFIG_PATH="$(dirname "$pc")"
libdir="$(pkg-config --variable=libdir xr1)"
readelf -d "$libdir/libxr1.so" | grep SONAME
echo "pkg-config --libs xr1: $(pkg-config --libs xr1)"
# With each compiler at hand: they differ in what -Wpedantic reports.
for pair in "cc c++" "clang clang++"; do
  read -r c cxx <<<"$pair"
  command -v "$c" >/dev/null && command -v "$cxx" >/dev/null || continue
  cmake -DINCLUDE_DIR="$prefix/include" -DCC="$c" -DCXX="$cxx" -DWORK="$work/headers_$c" \
    -P cmake/check_public_headers.cmake
done

flags=(-Wall -Wextra -Werror)
c++ -std=c++17 "${flags[@]}" examples/simple_encoder.cc $(pkg-config --cflags --libs xr1) -o "$work/enc"
cc -std=c11 "${flags[@]}" examples/simple_decoder.c $(pkg-config --cflags --libs xr1) -o "$work/dec"
cmake -S examples -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_CXX_FLAGS="${flags[*]}" > "$work/cmake.log"
cmake --build "$work/cmake" >> "$work/cmake.log"
echo "find_package(xr1): $(grep '^xr1_DIR' "$work/cmake/CMakeCache.txt")"

# Encoded through the shared library, by both builds, and by zebenc.
LD_LIBRARY_PATH="$libdir" "$work/enc" "$clip" "$work/a.ivf" 4 >/dev/null
"$work/cmake/simple_encoder" "$clip" "$work/b.ivf" 4 >/dev/null
"$prefix/bin/zebenc" -q --passes=1 --cpu-used=4 -o "$work/z.ivf" "$clip"
cmp "$work/a.ivf" "$work/z.ivf"
cmp "$work/b.ivf" "$work/z.ivf"
# Decoded likewise.
LD_LIBRARY_PATH="$libdir" "$work/dec" "$work/z.ivf" "$work/a.yuv" >/dev/null
"$work/cmake/simple_decoder" "$work/z.ivf" "$work/b.yuv" >/dev/null
"$prefix/bin/zebdec" -q --rawvideo -o "$work/z.yuv" "$work/z.ivf"
cmp "$work/a.yuv" "$work/z.yuv"
cmp "$work/b.yuv" "$work/z.yuv"
echo "examples match zebenc and zebdec: $(stat -c %s "$work/z.ivf") bytes coded, $(stat -c %s "$work/z.yuv") bytes decoded"
