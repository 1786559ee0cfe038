#!/usr/bin/env bash
# Set up everything the side-by-side benchmark needs and run it.
#
# Usage: scripts/bench.sh [ARGS...]      (ARGS go to bench/side_by_side.py, e.g. --quick)
#
# 1. creates a virtual environment in .venv-bench (with python3),
# 2. installs termsift into it from this checkout (pip install .), and the
#    libraries it is compared with: bm25s (with numba) and rank_bm25, plus
#    numpy, scipy and matplotlib; they go into this environment only,
# 3. fetches the Debian package-description corpus (when it cannot be
#    fetched, the Debian corpus is left out and the synthetic ones still run),
# 4. runs bench/side_by_side.py, which writes bench/results/side_by_side.md
#    and bench/results/side_by_side.png.
#
# Environment: TERMSIFT_CACHE (default ~/.cache/termsift) holds the corpus.
set -euo pipefail

REPO_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV_DIR="$REPO_DIR/.venv-bench"
CACHE_DIR="${TERMSIFT_CACHE:-$HOME/.cache/termsift}"
CORPUS="$CACHE_DIR/debian-descriptions.jsonl"
BENCH_LIBRARIES=(numpy scipy matplotlib bm25s numba rank_bm25)

log() { echo "bench.sh: $*" >&2; }
die() { log "error: $*"; exit 1; }

# Runs "$@" and logs how long it took.
step() {
    local name="$1" start=$SECONDS
    shift
    log "$name..."
    "$@"
    log "$name: done in $((SECONDS - start)) s"
}

# termsift compiles C++; a bare Debian machine may lack a compiler.
ensure_compiler() {
    command -v c++ >/dev/null || command -v g++ >/dev/null && return 0
    [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null \
        || die "no C++ compiler found (on Debian: apt-get install g++)"
    apt-get update -qq && apt-get install -y -qq g++ >&2 || die "installing g++ failed"
}

create_venv() {
    if [ -x "$VENV_DIR/bin/python" ]; then
        log "reusing $VENV_DIR"
        return 0
    fi
    python3 -m venv "$VENV_DIR" \
        || die "python3 -m venv failed (on Debian: apt-get install python3-venv)"
}

# A normal (non-editable) build of the checkout, in pip's own temporary build
# folder, so that nothing else building the repository is disturbed.
install_packages() {
    local pip=("$VENV_DIR/bin/python" -m pip install --quiet --disable-pip-version-check)
    "${pip[@]}" "${BENCH_LIBRARIES[@]}" || die "installing the benchmark libraries failed"
    "${pip[@]}" --force-reinstall --no-deps "$REPO_DIR" || die "building termsift failed"
}

fetch_corpus() {
    bash "$REPO_DIR/scripts/fetch-demo-corpus.sh" "$CORPUS" \
        || log "could not fetch the Debian corpus; it will be skipped"
}

main() {
    command -v python3 >/dev/null || die "python3 not found"
    ensure_compiler
    step "creating virtual environment $VENV_DIR" create_venv
    step "installing termsift and the libraries compared" install_packages
    step "fetching the Debian corpus into $CORPUS" fetch_corpus
    log "running bench/side_by_side.py $*"
    "$VENV_DIR/bin/python" "$REPO_DIR/bench/side_by_side.py" --debian-corpus "$CORPUS" "$@"
}

main "$@"
