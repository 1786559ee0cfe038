#!/usr/bin/env bash
# Builds and runs the C++ unit tests of the core, then builds termsift as a user's pip would (a
# wheel from the sdist) and runs its test suite under every supported interpreter: CPython 3.13
# (found or built by scripts/python313.sh) and the machine's CPython 3.11. Each wheel is first
# installed alone into a fresh virtual environment, where it must import and rank (what a user
# gets, with nothing of the checkout beside it); the suite then runs against the same wheel in
# the interpreter's test environment (.venv-test-X.Y, with the test and dask extras), reused
# between runs, with pytest-xdist on every processor. The wheels are rebuilt only when the
# sources changed, and the stubs are checked against the module (mypy's stubtest).
# Extra arguments go to pytest (`-n 0` runs the suite in one process).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# TERMSIFT_WERROR=ON (as CI sets it) makes every compiler warning an error.
werror=${TERMSIFT_WERROR:-OFF}
out="$repo/build/wheels"

python311() {
    if command -v python3.11 >/dev/null 2>&1 && python3.11 -c '' 2>/dev/null; then
        command -v python3.11
    else
        command -v python3
    fi
}

# ccache, where the machine has it, compiles each unit of the core once for the C++ tests and
# both interpreters' wheels: their command lines are the same once paths are taken relative to
# the checkout, which is why the sdist is unpacked and each wheel built at the same depth as
# the C++ tests' build folder.
if command -v ccache >/dev/null 2>&1; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$repo" CCACHE_NOHASHDIR=1
fi

# The sdist, made and unpacked once per run that builds a wheel (into $sdist_tree).
sdist_tree=""
unpack_sdist() {
    [ -z "$sdist_tree" ] || return 0
    echo "== the sdist" >&2
    rm -rf "$out/dist" "$out/sdist"
    mkdir -p "$out/dist" "$out/sdist"
    [ -x "$out/build-env/bin/python" ] || "$(python311)" -m venv "$out/build-env"
    "$out/build-env/bin/python" -m pip install --quiet --upgrade pip build
    "$out/build-env/bin/python" -m build --sdist --outdir "$out/dist" "$repo" >"$out/sdist.log" 2>&1 ||
        { cat "$out/sdist.log" >&2; exit 1; }
    tar -xzf "$out"/dist/termsift-*.tar.gz -C "$out/sdist"
    sdist_tree=$(ls -d "$out"/sdist/termsift-*)
}

# Builds interpreter $1's wheel (version $2) from the sdist into $out/wheels-X.Y.
build_wheel() {
    local python=$1 version=$2
    unpack_sdist
    echo "== the wheel for Python $version, from the sdist (compiling the C++ core: about 3 minutes)" >&2
    rm -rf "$out/wheels-$version"
    "$python" -m pip wheel --quiet --no-deps --wheel-dir "$out/wheels-$version" \
        -C cmake.define.TERMSIFT_WERROR="$werror" -C build-dir="$sdist_tree/build/$version" "$sdist_tree" >&2
}

# Installs wheel $2 alone into a fresh environment of interpreter $1, where it must import and rank.
smoke_check() {
    local python=$1 wheel=$2 version=$3 venv="$out/fresh-$3"
    echo "== the wheel alone in a fresh environment, Python $version" >&2
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet "$wheel"
    (cd "$out" && "$venv/bin/python" "$repo/scripts/smoke_check.py")
}

run_suite() {
    local python=$1
    shift
    local version wheel
    version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    local venv="$repo/.venv-test-$version"
    echo "== Python $version ($python)" >&2
    [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
    # The rebuild is skipped when the sources and settings are those of the last one.
    local stamp="$venv/termsift-sources" fingerprint
    fingerprint=$(bash "$repo/scripts/fingerprint.sh" test "$werror")
    if [ "$(cat "$stamp" 2>/dev/null)" = "$fingerprint" ] && "$venv/bin/python" -c 'import termsift' 2>/dev/null; then
        echo "== termsift is installed from these sources already" >&2
    else
        rm -f "$stamp"
        "$venv/bin/python" -m pip install --quiet --upgrade pip
        build_wheel "$venv/bin/python" "$version"
        wheel=$(ls "$out/wheels-$version"/termsift-*.whl)
        smoke_check "$python" "$wheel" "$version"
        echo "== installing the wheel and the test requirements" >&2
        "$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps "$wheel"
        "$venv/bin/python" -m pip install --quiet "$wheel[test,dask]"
        echo "$fingerprint" >"$stamp"
    fi
    # The stubs against the installed module (run from outside the checkout, as the tests are,
    # so that the installed package is the one imported).
    (cd "$repo/tests" && "$venv/bin/python" -m mypy.stubtest termsift --allowlist "$repo/stubtest-allowlist.txt")
    (cd "$repo/tests" && "$venv/bin/python" -m pytest -q -p no:cacheprovider -n auto "$@")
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
