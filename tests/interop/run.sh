#!/usr/bin/env bash
# Runs tws_interop.js (an independent TWS API client, @stoqey/ib at the version pinned in
# package-lock.json) against the simulator's TWS gateway. The client's node_modules are
# installed into WORKDIR with `npm ci` on first use and kept there.
#
#   tests/interop/run.sh SIM_BINARY WORKDIR
#
# Exit status: the client's (0 all checks passed, 1 otherwise); 77, which CTest reports as
# skipped, only when the client is not installed yet and npm cannot reach its registry.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sim=${1:?usage: run.sh SIM_BINARY WORKDIR}
work=${2:?usage: run.sh SIM_BINARY WORKDIR}

for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "interop: $tool is not installed (scripts/install-deps installs it)" >&2
    exit 1
  fi
done

mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" ||
  [[ ! -f "$work/node_modules/@stoqey/ib/package.json" ]]; then
  registry=$(npm config get registry)
  if ! (cd "$work" && timeout 60 npm ping --fetch-retries=1) >"$work/npm-ping.log" 2>&1; then
    echo "SKIPPED: npm cannot reach its registry ($registry), so the interop client" \
      "(@stoqey/ib) cannot be installed:" >&2
    tail -n 5 "$work/npm-ping.log" >&2
    exit 77
  fi
  rm -rf "$work/node_modules" "$work/package-lock.json"
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  if ! (cd "$work" && timeout 240 npm ci --no-audit --no-fund --loglevel=error) \
    >"$work/npm-ci.log" 2>&1; then
    echo "interop: npm ci failed although $registry answers:" >&2
    cat "$work/npm-ci.log" >&2
    rm -f "$work/package-lock.json"
    exit 1
  fi
fi
cp "$here/tws_interop.js" "$work/"
cd "$work"
exec node tws_interop.js "$sim"
