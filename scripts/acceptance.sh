#!/usr/bin/env bash
# Encodes every clip of a media folder with --test-decode=fatal over the
# speed x rate-control matrix and the tiles / lossless / matrix variants,
# checks the exit code, the encoder's own comparison of the decoder with its
# reconstruction (in-loop filters applied) frame by frame, that zebdec
# decodes the stream, and that lossless streams decode to the source and
# code no in-loop filter (the pictures are the same with the filters left
# out); prints a line per run and a summary. Exits non-zero when any run
# fails.
# Usage: scripts/acceptance.sh [media_dir]
#   ACC_SPEEDS   speeds to run (default "0 4 8")
#   ACC_LIMIT0   frames per clip at speed 0 (default 3; 0 = whole clip)
#   ACC_LIMIT    frames per clip at the other speeds (default 0 = whole clip)
#   ACC_FILTER   only clips whose name contains this text
#   ACC_CONFIGS  configurations to run (default "q vbr cq cbr tiles lossless qm"
#                and the inter configurations i-*)
#   ACC_INTER_SPEEDS  speeds of the i-* configurations (default "0 2 4 6 8")
#   ACC_INTER_LIMIT0  frames per clip of the i-* configurations at speed 0
#                (default 12: a golden group with its alt-ref and overlay)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
media="${1:-$root/../shared/media}"
build="${ZEB_BUILD_DIR:-$root/build}"
enc="$build/zebenc"
dec="$build/zebdec"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

speeds=(${ACC_SPEEDS:-0 4 8})
limit0="${ACC_LIMIT0:-3}"
limit="${ACC_LIMIT:-0}"
filter="${ACC_FILTER:-}"
configs=(${ACC_CONFIGS:-q vbr cq cbr tiles lossless qm})
# Inter coding: lag and alt-refs, error resilience, frame-parallel decoding,
# temporal vectors, key frames inside groups, the rate-control modes with
# frame dropping, tiles, and 8-bit sources coded at 10 bits.
inter_configs=(i-q-lag0 i-q-lag25 i-q-noarf i-vbr-lag0 i-vbr-lag25 i-cq i-cbr i-cbr-drop i-er i-fp0 i-fp1
  i-notempmv i-kf i-tiles i-bd10)
[ -z "${ACC_CONFIGS:-}" ] && configs+=("${inter_configs[@]}")
inter_speeds=(${ACC_INTER_SPEEDS:-0 2 4 6 8})
inter_limit0="${ACC_INTER_LIMIT0:-12}"

runs=0
failed=0
printf '%-22s %-5s %-11s %-6s %10s %10s %8s  %s\n' clip speed config exit kbit/s target psnr check
for clip in "$media"/*.y4m; do
  name="$(basename "$clip" .y4m)"
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  header="$(head -c 200 "$clip" | head -n 1)"
  w="$(sed -E 's/.* W([0-9]+).*/\1/' <<<"$header")"
  h="$(sed -E 's/.* H([0-9]+).*/\1/' <<<"$header")"
  fnum="$(sed -E 's/.* F([0-9]+):([0-9]+).*/\1/' <<<"$header")"
  fden="$(sed -E 's/.* F([0-9]+):([0-9]+).*/\2/' <<<"$header")"
  # About one bit per sample of luma: a middle-quality intra target.
  target=$(( w * h * fnum / fden / 1000 ))
  [ "$target" -lt 50 ] && target=50
  for speed in $(printf '%s\n' "${speeds[@]}" "${inter_speeds[@]}" | sort -nu); do
    for config in "${configs[@]}"; do
      lim="$limit"
      [ "$speed" = 0 ] && lim="$limit0"
      case "$config" in
        i-*) run_speeds=" ${inter_speeds[*]} "; [ "$speed" = 0 ] && lim="$inter_limit0" ;;
        *) run_speeds=" ${speeds[*]} " ;;
      esac
      [[ "$run_speeds" == *" $speed "* ]] || continue
      limit_arg=()
      [ "$lim" != 0 ] && limit_arg=(--limit="$lim")
      case "$config" in
        q) args=(--end-usage=q --cq-level=32) ;;
        vbr) args=(--end-usage=vbr --target-bitrate="$target") ;;
        cq) args=(--end-usage=cq --cq-level=32 --target-bitrate="$target") ;;
        cbr) args=(--end-usage=cbr --target-bitrate="$target") ;;
        tiles) args=(--end-usage=q --cq-level=32 --tile-columns=1 --tile-rows=1) ;;
        lossless) args=(--lossless=1) ;;
        qm) args=(--end-usage=q --cq-level=32 --enable-qm=1) ;;
        i-q-lag0) args=(--end-usage=q --cq-level=32 --lag-in-frames=0) ;;
        i-q-lag25) args=(--end-usage=q --cq-level=32 --lag-in-frames=25 --auto-alt-ref=1) ;;
        i-q-noarf) args=(--end-usage=q --cq-level=32 --lag-in-frames=25 --auto-alt-ref=0) ;;
        i-vbr-lag0) args=(--end-usage=vbr --target-bitrate="$target" --lag-in-frames=0) ;;
        i-vbr-lag25) args=(--end-usage=vbr --target-bitrate="$target" --lag-in-frames=25 --auto-alt-ref=1) ;;
        i-cq) args=(--end-usage=cq --cq-level=32 --target-bitrate="$target" --lag-in-frames=25) ;;
        i-cbr) args=(--end-usage=cbr --target-bitrate="$target" --lag-in-frames=0) ;;
        # A quarter of the rate runs the buffer low enough to drop frames.
        i-cbr-drop) args=(--end-usage=cbr --target-bitrate=$(( target / 4 )) --drop-frame=30 --lag-in-frames=0) ;;
        i-er) args=(--end-usage=q --cq-level=32 --lag-in-frames=25 --error-resilient=1) ;;
        i-fp0) args=(--end-usage=q --cq-level=32 --lag-in-frames=25 --frame-parallel=0) ;;
        i-fp1) args=(--end-usage=q --cq-level=32 --lag-in-frames=25 --frame-parallel=1) ;;
        i-notempmv) args=(--end-usage=q --cq-level=32 --lag-in-frames=25 --disable-tempmv=1) ;;
        i-kf) args=(--end-usage=vbr --target-bitrate="$target" --lag-in-frames=25 --kf-max-dist=7) ;;
        i-tiles) args=(--end-usage=q --cq-level=32 --lag-in-frames=25 --tile-columns=1 --tile-rows=1) ;;
        i-bd10)
          # 10-bit clips are coded at their own depth by the other runs.
          grep -q ' C[0-9a-z]*p1[02]' <<<"$header" && continue
          args=(--end-usage=q --cq-level=32 --lag-in-frames=25 --bit-depth=10) ;;
      esac
      out="$work/$name.ivf"
      recon="$work/$name.recon.y4m"
      "$enc" --passes=1 --cpu-used="$speed" --psnr --test-decode=fatal "${limit_arg[@]}" "${args[@]}" \
        -o "$out" "$clip" > "$work/log" 2>&1
      rc=$?
      last="$(tr '\r' '\n' < "$work/log" | grep -E 'b/s' | tail -n 1)"
      kbps="$(sed -nE 's/.* ([0-9]+)b\/s .*/\1/p' <<<"$last")"
      kbps=$(( ${kbps:-0} / 1000 ))
      psnr="$(tr '\r' '\n' < "$work/log" | sed -nE 's/^Stream 0 PSNR \(Overall\/Avg\/Y\/U\/V\) ([0-9.]+).*/\1/p' | tail -n 1)"
      check=ok
      if [ "$rc" != 0 ] || grep -qi mismatch "$work/log"; then
        check="encoder failed: $(tr '\r' '\n' < "$work/log" | grep -v '^Pass' | tail -n 1)"
      elif ! "$dec" --quiet -o "$recon" "$out" 2>"$work/declog"; then
        check="zebdec failed: $(tail -n 1 "$work/declog")"
      elif [ "$config" = lossless ]; then
        # The decoded frames must be the source frames, byte for byte.
        rh=$(( $(head -n 1 "$recon" | wc -c) + 1 ))
        sh=$(( $(head -n 1 "$clip" | wc -c) + 1 ))
        n=$(( $(stat -c %s "$recon") - rh + 1 ))
        if ! cmp -s <(tail -c +"$rh" "$recon") <(tail -c +"$sh" "$clip" | head -c "$n"); then
          check="lossless output differs from the source"
        elif [ "$("$dec" --quiet --md5 "$out")" != "$("$dec" --quiet --md5 --skip-loop-filter "$out")" ]; then
          check="lossless stream codes an in-loop filter"
        fi
      fi
      case "$config" in
        vbr | cbr | cq | i-vbr-* | i-cq | i-cbr | i-kf) target_col="$target" ;;
        i-cbr-drop) target_col=$(( target / 4 )) ;;
        *) target_col=- ;;
      esac
      printf '%-22s %-5s %-11s %-6s %10s %10s %8s  %s\n' "$name" "$speed" "$config" "$rc" "$kbps" "$target_col" \
        "${psnr:--}" "$check"
      runs=$((runs + 1))
      [ "$check" = ok ] || failed=$((failed + 1))
    done
  done
done
echo "acceptance: $runs runs, $failed failed"
[ "$failed" = 0 ]
