# Sourced by the benchmarks' scripts (run from the repository's top folder).
#   window_app BUILD TYPE      builds the application in BUILD (CMAKE_BUILD_TYPE TYPE), sets $app
#   in_window FILTER SCRIPT…   runs a benchmark script against $app under Xvfb in a home folder of
#                              its own, printing the lines that match FILTER (an extended regex)
#   bench_build TARGET…        builds C++ benchmarks or the headless driver (optimised, in
#                              build/bench), sets $bench_dir
# In the smoke mode (QUILLMERE_BENCH_SMOKE=1, bench/smoke) they share the test builds, so that
# checking them builds little more: the window benchmarks the end-to-end tests' build (build/e2e),
# the others the sanitizer build (build/asan), each as scripts/test configured it.

window_app() {
  local build=$1 type=$2 build_done=
  if [[ ${QUILLMERE_BENCH_SMOKE:-} == 1 ]]; then
    # The end-to-end tests' build, as tests/e2e/run configured it.
    build=build/e2e
    # bench/smoke built it before starting the checks.
    [[ ${QUILLMERE_BENCH_BUILT:-} == 1 ]] && build_done=1
  else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DQUILLMERE_BUILD_HOST=ON \
      -DQUILLMERE_BUILD_TESTS=OFF >/dev/null
  fi
  [[ -n ${build_done:-} ]] || cmake --build "$build" -j "${QUILLMERE_JOBS:-3}"
  app=$(pwd)/$build/Quillmere.app/Contents/MacOS/quillmere
}

in_window() {
  local filter=$1 home python=/usr/bin/python3
  shift
  [[ -x $python ]] || python=python3
  home=$(mktemp -d)
  # The filter's status is not the benchmark's: a run that prints nothing is caught by its caller.
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache \
  GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 \
    tests/e2e/xdisplay -s 1600x1000x24 "$python" "$@" 2>&1 |
    { grep -E "$filter" || true; }
  local rc=${PIPESTATUS[0]}
  # A stand-in run the benchmark started may still be writing into the home: it is ended first.
  local pid
  for pid in $(grep -lszFx "HOME=$home" /proc/[0-9]*/environ | cut -d/ -f3); do
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$home" 2>/dev/null || rm -rf "$home" 2>/dev/null || echo "could not remove $home" >&2
  return "$rc"
}

bench_build() {
  if [[ ${QUILLMERE_BENCH_SMOKE:-} == 1 ]]; then
    bench_dir=build/asan
    # bench/smoke built its targets before starting the checks.
    [[ ${QUILLMERE_BENCH_BUILT:-} == 1 ]] && return 0
  else
    bench_dir=build/bench
    cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_BUILD_BENCH=ON \
      -DQUILLMERE_BUILD_TESTS=ON >/dev/null
  fi
  cmake --build "$bench_dir" -j "${QUILLMERE_JOBS:-3}" --target "$@"
}
