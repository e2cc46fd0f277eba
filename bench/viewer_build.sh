# Sourced by the bench scripts: viewer_build sets `build` to the directory named by
# QUILLMERE_BENCH_BUILD, or else to a Release build in build/release (installed and configured on
# first use), and builds the viewer and the simulator there.
viewer_build() {
  build=${QUILLMERE_BENCH_BUILD:-}
  if [[ -z $build ]]; then
    build=build/release
    scripts/install-deps
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_SANITIZE= \
      -DQUILLMERE_TESTS=OFF -DQUILLMERE_BENCH=OFF >/dev/null
  fi
  cmake --build "$build" --target quillmere-tui quillmere-sim >/dev/null
}
