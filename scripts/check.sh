#!/usr/bin/env bash
# The checks CI runs besides the tests: C++ formatting (clang-format), C++ lint (clang-tidy over
# every translation unit of the core, the module, the C++ tests and the benchmark) and Python
# lint (ruff). The tools come from PyPI at the versions pinned below, into .venv-check, kept
# between runs. `--fix` applies clang-format and ruff's safe fixes instead of checking.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
venv="$repo/.venv-check"
tools=(clang-format==23.1.5 clang-tidy==23.1.6 ruff==0.17.7 "pybind11>=2.13,<2.14")
fix=false
[ "${1:-}" = "--fix" ] && fix=true

python311() {
    if command -v python3.11 >/dev/null 2>&1 && python3.11 -c '' 2>/dev/null; then
        command -v python3.11
    else
        command -v python3
    fi
}

[ -x "$venv/bin/python" ] || "$(python311)" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet "${tools[@]}"

cd "$repo"
mapfile -t cxx < <(git ls-files '*.cpp' '*.hpp' ':!:tests/native/third_party/**')

echo "== clang-format" >&2
if $fix; then
    "$venv/bin/clang-format" -i "${cxx[@]}"
else
    "$venv/bin/clang-format" --dry-run --Werror "${cxx[@]}"
fi

echo "== ruff" >&2
if $fix; then
    "$venv/bin/ruff" check --fix .
else
    "$venv/bin/ruff" check .
fi

# clang-tidy reads the compile commands of a configuration that builds every target.
echo "== clang-tidy" >&2
build="$repo/build/tidy"
cmake -S "$repo" -B "$build" -DTERMSIFT_PYTHON=ON -DTERMSIFT_NATIVE_TESTS=ON -DTERMSIFT_NATIVE_BENCH=ON \
    -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DPython_EXECUTABLE="$venv/bin/python" \
    -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" >/dev/null
mapfile -t units < <(git ls-files '*.cpp' ':!:tests/native/third_party/**')
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 4 "$venv/bin/clang-tidy" -p "$build" --quiet
echo "check.sh: all checks passed" >&2
