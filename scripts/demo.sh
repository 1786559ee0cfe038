#!/usr/bin/env bash
# Set up everything the demo needs and run it.
#
# Usage: scripts/demo.sh QUERY WORDS...
#
# 1. creates a virtual environment in .venv-demo (with python3),
# 2. builds and installs termsift into it (pip install .),
# 3. fetches the Debian package-description corpus (on failure the demo
#    falls back to its built-in list of documents),
# 4. runs examples/demo.py with the query.
#
# Environment: TERMSIFT_CACHE (default ~/.cache/termsift) holds the corpus.
set -euo pipefail

REPO_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV_DIR="$REPO_DIR/.venv-demo"
CACHE_DIR="${TERMSIFT_CACHE:-$HOME/.cache/termsift}"
CORPUS="$CACHE_DIR/debian-descriptions.jsonl"

log() { echo "demo.sh: $*" >&2; }
die() { log "error: $*"; exit 1; }

# Runs "$@" and logs how long it took.
step() {
    local name="$1" start=$SECONDS
    shift
    log "$name..."
    "$@"
    log "$name: done in $((SECONDS - start)) s"
}

create_venv() {
    if [ -x "$VENV_DIR/bin/python" ]; then
        log "reusing $VENV_DIR"
        return 0
    fi
    python3 -m venv "$VENV_DIR" \
        || die "python3 -m venv failed (on Debian: apt-get install python3-venv)"
}

# The build requirements named in pyproject.toml, one a line.
build_requirements() {
    "$VENV_DIR/bin/python" -c 'import sys, tomllib
with open(sys.argv[1], "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))' "$REPO_DIR/pyproject.toml"
    command -v cmake >/dev/null || echo "cmake>=3.18"
    command -v ninja >/dev/null || echo "ninja"
}

# Builds without pip's build isolation, in a folder of the demo's own: a
# second run then recompiles only what changed, and other builds of the
# repository running at the same time do not disturb this one.
# A reinstall is skipped when the sources are those of the last one (scripts/fingerprint.sh).
install_termsift() {
    local pip=("$VENV_DIR/bin/python" -m pip install --quiet --disable-pip-version-check)
    local stamp="$VENV_DIR/termsift-sources" fingerprint requirements
    fingerprint=$(bash "$REPO_DIR/scripts/fingerprint.sh" demo)
    if [ "$(cat "$stamp" 2>/dev/null)" = "$fingerprint" ] && "$VENV_DIR/bin/python" -c 'import termsift' 2>/dev/null; then
        log "termsift is installed from these sources already"
        return 0
    fi
    log "installing the build requirements (pybind11, scikit-build-core; cmake and ninja if missing)"
    mapfile -t requirements < <(build_requirements)
    "${pip[@]}" "${requirements[@]}" || die "installing the build requirements failed"
    log "compiling the C++ core (about 2 minutes the first time on two cores; later runs recompile what changed)"
    rm -f "$stamp"
    "${pip[@]}" --no-build-isolation --config-settings=build-dir="$VENV_DIR/build" "$REPO_DIR" \
        || die "building termsift failed"
    echo "$fingerprint" >"$stamp"
}

fetch_corpus() {
    bash "$REPO_DIR/scripts/fetch-demo-corpus.sh" "$CORPUS" \
        || log "could not fetch the corpus; the demo will use its built-in documents"
}

main() {
    [ $# -ge 1 ] || { echo "usage: $0 QUERY WORDS..." >&2; exit 2; }
    command -v python3 >/dev/null || die "python3 not found"
    step "creating virtual environment $VENV_DIR" create_venv
    step "building and installing termsift (pip install .)" install_termsift
    step "fetching the demo corpus into $CORPUS" fetch_corpus
    log "running examples/demo.py"
    "$VENV_DIR/bin/python" "$REPO_DIR/examples/demo.py" --corpus "$CORPUS" "$@"
}

main "$@"
