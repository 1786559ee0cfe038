#!/usr/bin/env bash
# Builds and runs the C++ unit tests of the core, then builds termsift and runs its test suite
# under every supported interpreter: CPython 3.13
# (found or built by scripts/python313.sh) and the machine's CPython 3.11. Each gets its own
# virtual environment in the checkout (.venv-test-X.Y, with the test and dask extras), reused
# between runs; the module is rebuilt and reinstalled whenever the sources changed, and the
# stubs are checked against it (mypy's stubtest).
# Extra arguments go to pytest.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# TERMSIFT_WERROR=ON (as CI sets it) makes every compiler warning an error.
werror=${TERMSIFT_WERROR:-OFF}

python311() {
    if command -v python3.11 >/dev/null 2>&1 && python3.11 -c '' 2>/dev/null; then
        command -v python3.11
    else
        command -v python3
    fi
}

run_suite() {
    local python=$1
    shift
    local version
    version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    local venv="$repo/.venv-test-$version"
    echo "== Python $version ($python)" >&2
    [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
    # The reinstall is skipped when the sources and settings are those of the last one.
    local stamp="$venv/termsift-sources" fingerprint
    fingerprint=$(bash "$repo/scripts/fingerprint.sh" test "$werror")
    if [ "$(cat "$stamp" 2>/dev/null)" = "$fingerprint" ] && "$venv/bin/python" -c 'import termsift' 2>/dev/null; then
        echo "== termsift is installed from these sources already" >&2
    else
        rm -f "$stamp"
        echo "== installing pip, the test requirements and termsift (compiling the C++ core: about 3 minutes)" >&2
        "$venv/bin/python" -m pip install --quiet --upgrade pip
        "$venv/bin/python" -m pip install --quiet -C cmake.define.TERMSIFT_WERROR="$werror" "${repo}[test,dask]"
        echo "$fingerprint" >"$stamp"
    fi
    # The stubs against the installed module (run from outside the checkout, as the tests are,
    # so that the installed package is the one imported).
    (cd "$repo/tests" && "$venv/bin/python" -m mypy.stubtest termsift --allowlist "$repo/stubtest-allowlist.txt")
    (cd "$repo/tests" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@")
}

# The C++ unit tests of the core (no Python involved), with the machine's CMake and compiler.
run_native_tests() {
    local build="$repo/build/native-tests"
    echo "== C++ unit tests" >&2
    cmake -S "$repo" -B "$build" -DTERMSIFT_NATIVE_TESTS=ON -DTERMSIFT_WERROR="$werror" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target native_tests -j "$(nproc)" >/dev/null
    "$build/native_tests"
}

run_native_tests
run_suite "$(bash "$repo/scripts/python313.sh")" "$@"
run_suite "$(python311)" "$@"
