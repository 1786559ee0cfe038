#!/usr/bin/env bash
# Prints a fingerprint of everything a build of termsift reads (sources, build files, vendored
# code) and of the arguments given (build settings), so that set-up scripts can skip a reinstall
# when none of it has changed since the last one.
set -euo pipefail
cd "$(dirname "$0")/.."
{
    printf '%s\n' "$@"
    find src third_party CMakeLists.txt pyproject.toml -type f ! -name '*.pyc' -print0 | sort -z | xargs -0 sha256sum
} | sha256sum | cut -d' ' -f1
