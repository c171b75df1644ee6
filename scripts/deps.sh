#!/usr/bin/env bash
# Installs what the build needs on a Debian machine. Safe to run repeatedly:
# packages already present are not touched and apt-get update runs at most once.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(cmake g++ make pkg-config xz-utils libgtest-dev libgmock-dev libbenchmark-dev
          libwebm-dev libyuv-dev)

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
updated=0
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  updated=1
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Debian's libwebm-dev ships the shared library with the muxer and parser but
# only the headers of its newer parser. The muxer/parser headers come from the
# Debian source package of exactly the installed version, so declarations and
# binary always match. Only those headers are extracted.
webm_dir="$root/.deps/webm"
version="$(dpkg-query -W -f='${Version}' libwebm-dev)"
if [ ! -f "$webm_dir/include/mkvmuxer/mkvmuxer.h" ] || [ "$(cat "$webm_dir/version" 2>/dev/null)" != "$version" ]; then
  echo "deps: fetching libwebm $version headers from the Debian source package"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/sources" "$work/lists/partial"
  # Source entries mirror the machine's own package sources: the same
  # archives, suites, components and keys, as deb-src.
  shopt -s nullglob
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # One-line form: "deb [options] uri suite [component...]".
    sed -nE 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' "$f"
  done > "$work/sources/machine.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    # deb822 stanzas, copied whole (keys, Enabled: no and all) with the
    # binary type turned into the source type.
    awk 'BEGIN { keep = 0 }
         /^[[:space:]]*$/ { if (keep) print ""; keep = 0; buf = ""; next }
         /^#/ { next }
         /^Types:/ { if ($0 ~ /[[:space:]]deb([[:space:]]|$)/) { keep = 1; printf "%sTypes: deb-src\n", buf; buf = "" } next }
         { if (keep) print; else buf = buf $0 "\n" }
         END { if (keep) print "" }' "$f"
  done > "$work/sources/machine.sources"
  shopt -u nullglob
  for f in "$work/sources/machine.list" "$work/sources/machine.sources"; do
    [ -s "$f" ] || rm -f "$f"
  done
  if [ -z "$(ls -A "$work/sources")" ]; then
    echo "deps: no package sources configured in /etc/apt" >&2
    exit 1
  fi
  apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/sources"
            -o "Dir::State::Lists=$work/lists" -o APT::Sandbox::User=root)
  apt-get "${apt_opts[@]}" update -qq
  (cd "$work" && apt-get "${apt_opts[@]}" source --download-only -qq "libwebm=$version")
  orig="$(ls "$work"/libwebm_*.orig.tar.* | head -n1)"
  rm -rf "$webm_dir"
  mkdir -p "$webm_dir/include"
  tar -xf "$orig" -C "$webm_dir/include" --strip-components=1 --wildcards \
      '*/mkvmuxer/*.h' '*/mkvparser/*.h' '*/common/webmids.h'
  echo "$version" > "$webm_dir/version"
fi
