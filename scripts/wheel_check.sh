#!/usr/bin/env bash
# Builds the sdist, then from it a wheel for each supported interpreter (CPython 3.13, found or
# built by scripts/python313.sh, and the machine's CPython 3.11), as pip builds one for a user,
# and installs each wheel into a fresh virtual environment where termsift must import and rank.
# Everything it makes goes to build/wheel-check, emptied first.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out="$repo/build/wheel-check"
rm -rf "$out"
mkdir -p "$out"

python311() {
    if command -v python3.11 >/dev/null 2>&1 && python3.11 -c '' 2>/dev/null; then
        command -v python3.11
    else
        command -v python3
    fi
}

# The sdist, with the build frontend in an environment of its own.
"$(python311)" -m venv "$out/build-env"
"$out/build-env/bin/python" -m pip install --quiet --upgrade pip build
"$out/build-env/bin/python" -m build --sdist --outdir "$out/dist" "$repo" >/dev/null
sdist=$(ls "$out"/dist/termsift-*.tar.gz)
echo "== sdist $(basename "$sdist")" >&2

check_wheel() {
    local python=$1 version venv
    version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    venv="$out/venv-$version"
    echo "== wheel from the sdist, Python $version" >&2
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --upgrade pip
    "$venv/bin/python" -m pip wheel --quiet --no-deps --wheel-dir "$out/wheels-$version" "$sdist"
    "$venv/bin/python" -m pip install --quiet "$out/wheels-$version"/termsift-*.whl
    (cd "$out" && "$venv/bin/python" - <<'EOF'
import importlib.metadata
import pathlib

import termsift

assert termsift.__version__ == importlib.metadata.version("termsift")
package = pathlib.Path(termsift.__file__).parent
assert (package / "py.typed").is_file() and (package / "__init__.pyi").is_file()
model = termsift.BM25()
model.set_model([["a", "b"], ["b", "c"], ["c"]])
scores, indices = model.get_topk([["a"]], n=2)
assert indices == [[0, 1]] and scores[0][0] > 0.0 == scores[0][1], (scores, indices)
print(f"termsift {termsift.__version__} from {package}: imports and ranks")
EOF
    )
}

check_wheel "$(bash "$repo/scripts/python313.sh")"
check_wheel "$(python311)"
