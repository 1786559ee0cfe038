#!/usr/bin/env bash
# Builds termsift with AddressSanitizer and UndefinedBehaviorSanitizer (CMake option
# TERMSIFT_SANITIZE) for the machine's CPython 3.11 and runs the whole test suite under it.
# Fails when a test fails, when no test runs, or when a sanitizer reports anything.
#
# The virtual environment (.venv-asan-X.Y) and the CMake build directory (build/asan-X.Y) are
# this script's own, kept apart from the normal build and reused between runs. Only the pytest
# process gets the sanitizer runtimes preloaded: pip, CMake and the compiler run without them.
# Extra arguments go to pytest.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cxx=g++

python311() {
    if command -v python3.11 >/dev/null 2>&1 && python3.11 -c '' 2>/dev/null; then
        command -v python3.11
    else
        command -v python3
    fi
}

python=$(python311)
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv="$repo/.venv-asan-$version"
build_dir="$repo/build/asan-$version"
echo "== Python $version ($python), ASan + UBSan" >&2

# The sanitizer runtimes of the compiler that builds the module. -print-file-name echoes the
# bare name back when it has no such file.
runtime() {
    local path
    path=$("$cxx" -print-file-name="$1")
    if [ "${path#/}" = "$path" ] || [ ! -e "$path" ]; then
        echo "sanitize.sh: $cxx has no $1 (the compiler's sanitizer runtime is missing)" >&2
        exit 1
    fi
    echo "$path"
}
libasan=$(runtime libasan.so)
libubsan=$(runtime libubsan.so)

[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
py="$venv/bin/python"
"$py" -m pip install --quiet --upgrade pip

# Build requirements and the test extra, as pyproject.toml lists them.
requirements=$("$py" - "$repo/pyproject.toml" <<'EOF'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)
print("\n".join(project["build-system"]["requires"]
                + project["project"]["optional-dependencies"]["test"]))
EOF
)
mapfile -t requirements <<<"$requirements"
"$py" -m pip install --quiet "${requirements[@]}"
# CMake and Ninja from PyPI only where the machine has none recent enough (the backend says).
build_tools=$(cd "$repo" && "$py" -c '
from scikit_build_core.build import get_requires_for_build_wheel
print("\n".join(get_requires_for_build_wheel()))')
if [ -n "$build_tools" ]; then
    mapfile -t build_tools <<<"$build_tools"
    "$py" -m pip install --quiet "${build_tools[@]}"
fi

# Without build isolation, so the persistent build directory always sees the same CMake and
# pybind11 paths and rebuilds incrementally. Debug info and no stripping, so that reports
# name functions and lines.
CXX=$cxx "$py" -m pip install --quiet --no-deps --force-reinstall --no-build-isolation \
    -C cmake.define.TERMSIFT_SANITIZE=ON -C cmake.define.TERMSIFT_WERROR="${TERMSIFT_WERROR:-OFF}" \
    -C cmake.build-type=RelWithDebInfo \
    -C install.strip=false \
    -C build-dir="$build_dir" \
    "$repo"

# Only pytest runs with the runtimes preloaded. Every finding aborts the process (a Python
# traceback of the test follows the report). pytest captures Python's sys.stdout/stderr only,
# not the file descriptors, so a report is printed as it happens instead of vanishing with the
# aborted process; the output is also kept, and any report in it fails the run even if the
# process somehow exits 0. PYTHONMALLOC=malloc gives every Python object its own heap block,
# so that the module overrunning one is caught too. An allocation too large for the allocator
# returns null (Python then raises MemoryError) instead of aborting: a damaged pickle can ask
# the unpickler for any size. Run from outside the checkout so the
# installed module is the one imported.
output=$(mktemp)
trap 'rm -f "$output"' EXIT
status=0
(cd "$repo/tests" && env \
    LD_PRELOAD="$libasan $libubsan" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
    PYTHONMALLOC=malloc \
    "$py" -m pytest -q -p no:cacheprovider --capture=sys -n auto "$@" 2>&1) | tee "$output" || status=$?

if grep -qE 'ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|: runtime error: ' "$output"; then
    echo "sanitize.sh: the sanitizers reported a fault (see above)" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    # 5 (no tests collected) fails too: a sanitizer run that tested nothing proves nothing.
    echo "sanitize.sh: pytest exited with status $status" >&2
    exit "$status"
fi
