# shellcheck shell=bash
# Sourced by the bench scripts: viewer_build sets `build` to the directory named by
# QUILLMERE_BENCH_BUILD, or else to a Release build in build/release (installed and configured on
# first use), and builds the viewer and the simulator there. `build` is always an absolute path,
# so that the scripts can hand it to programs started elsewhere (tmux panes).
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The absolute path of a build directory given absolute or relative to the repository's root.
bench_build_dir() {
  if [[ $1 == /* ]]; then
    printf '%s\n' "$1"
  else
    printf '%s\n' "$bench_root/$1"
  fi
}

viewer_build() {
  if [[ -n ${QUILLMERE_BENCH_BUILD:-} ]]; then
    build=$(bench_build_dir "$QUILLMERE_BENCH_BUILD")
    if [[ ! -f $build/CMakeCache.txt ]]; then
      echo "QUILLMERE_BENCH_BUILD: $build is not a configured build directory" >&2
      return 1
    fi
  else
    build=$(bench_build_dir build/release)
    "$bench_root/scripts/install-deps"
    cmake -S "$bench_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_SANITIZE= \
      -DQUILLMERE_TESTS=OFF -DQUILLMERE_BENCH=OFF >/dev/null
  fi
  cmake --build "$build" --target quillmere-tui quillmere-sim >/dev/null
}

# Installs the Node.js consumer of bench/peer (packages pinned in its package-lock.json) into
# build/bench-peer on first use, and sets `peer_dir` to it.
peer_install() {
  peer_dir=$bench_root/build/bench-peer
  if ! cmp -s "$bench_root/bench/peer/package-lock.json" "$peer_dir/package-lock.json" ||
    [[ ! -f $peer_dir/node_modules/msgpackr/package.json ]]; then
    rm -rf "$peer_dir"
    mkdir -p "$peer_dir"
    cp "$bench_root/bench/peer/package.json" "$bench_root/bench/peer/package-lock.json" "$peer_dir/"
    (cd "$peer_dir" && npm ci --no-audit --no-fund --loglevel=error) >&2
  fi
  cp "$bench_root/bench/peer/consumer.js" "$peer_dir/"
}
