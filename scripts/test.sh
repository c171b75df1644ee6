#!/usr/bin/env bash
# Installs what is missing, builds a Release build (assertions on) into build/,
# an AddressSanitizer+UndefinedBehaviorSanitizer build into build-san/ and a
# ThreadSanitizer build into build-tsan/, and runs the whole test suite in
# all three. JOBS sets the build and test parallelism (default: processors).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh
# JOBS (or ZEB_JOBS) caps the parallel build and test jobs on a shared machine.
jobs="${JOBS:-${ZEB_JOBS:-$(nproc)}}"

status=0
run_config() {
  local dir="$1"; shift
  local start=$SECONDS
  run_config_steps "$dir" "$@"
  local rc=$?
  echo "== $dir: $((SECONDS - start)) s"
  return "$rc"
}
run_config_steps() {
  local dir="$1"; shift
  echo "== configure $dir"
  cmake -S . -B "$dir" -DZEB_WERROR=ON "$@" >/dev/null
  echo "== build $dir"
  if ! cmake --build "$dir" -j "$jobs" > "$dir/build.log" 2>&1; then
    grep -vE '^\[ *[0-9]+%\]' "$dir/build.log" | tail -n 60
    echo "build failed: $dir (full log: $dir/build.log)"
    return 1
  fi
  echo "== test $dir"
  local rc=0
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 900) > "$dir/test.log" 2>&1 || rc=$?
  # Passing tests are one line each; show everything else and the summary.
  grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^ +Start +[0-9]+: ' "$dir/test.log" | tail -n 200
  return "$rc"
}

if run_config build -DCMAKE_BUILD_TYPE=Release; then
  scripts/install_check.sh build || { echo "install round trip failed"; status=1; }
else
  status=1
fi
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_config build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEB_SANITIZE=ON -DZEB_BENCH=OFF || status=1
# Any reported race fails the test that shows it.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_config build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEB_TSAN=ON -DZEB_BENCH=OFF || status=1

if [ "$status" = 0 ]; then echo "test.sh: all passed"; else echo "test.sh: FAILED"; fi
exit "$status"
