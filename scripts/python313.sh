#!/usr/bin/env bash
# Print the absolute path of a CPython 3.13 interpreter that has its
# development headers (Python.h), pip and venv, and exit 0.
#
# The interpreter path is the only thing written to stdout; progress and
# diagnostics go to stderr. Candidates, in order:
#   1. $TERMSIFT_PYTHON313
#   2. python3.13 on PATH
#   3. pyenv installs: $(pyenv root)/versions/3.13*/bin/python3.13, newest first
#   4. a previous build in ${TERMSIFT_CACHE:-$HOME/.cache/termsift}/cpython-3.13
#   5. a fresh build from Debian's trixie source package into that cache
#      (needs root for apt)
# TERMSIFT_FORCE_BUILD=1 skips 1-3.
set -euo pipefail
shopt -s inherit_errexit

readonly CACHE_ROOT="${TERMSIFT_CACHE:-$HOME/.cache/termsift}"
readonly CACHE_PREFIX="$CACHE_ROOT/cpython-3.13"
readonly CACHE_MARKER="$CACHE_PREFIX/.termsift-build-complete"
readonly APT_SOURCES_FILE=/etc/apt/sources.list.d/termsift-trixie-src.sources
readonly SOURCE_SUITE=trixie
readonly SOURCE_PACKAGE=python3.13

# -dev packages (from the machine's own suite) that CPython's configure needs
# for ssl, zlib, ctypes, bz2, lzma, sqlite3, readline, uuid and curses.
readonly BUILD_DEPS=(
  build-essential pkg-config dpkg-dev xz-utils
  libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev
  libsqlite3-dev libreadline-dev uuid-dev libncurses-dev
)

# Python snippet run by each candidate: checks the version, Python.h, venv
# and ensurepip's bundled pip, then prints the real interpreter path.
readonly PROBE='
import os, sys, sysconfig
assert sys.version_info[:2] == (3, 13), sys.version
assert os.path.isfile(os.path.join(sysconfig.get_path("include"), "Python.h")), "no Python.h"
import venv, ensurepip
assert ensurepip.version(), "ensurepip has no bundled pip"
print(os.path.realpath(sys.executable))
'

log() { printf 'python313.sh: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

# Run a command with its output appended to log $1; on failure show the
# log's tail and stop.
run_logged() {
  local buildlog=$1
  shift
  "$@" >>"$buildlog" 2>&1 && return
  tail -n 40 "$buildlog" >&2
  die "failed: $*"
}

# Print the real path of interpreter $1 if it is a usable 3.13; fail quietly otherwise.
probe() {
  local candidate=$1 path
  [[ -n $candidate ]] || return 1
  path=$("$candidate" -c "$PROBE" 2>/dev/null) || return 1
  [[ $path == /* && -x $path ]] || return 1
  "$path" -m pip --version >/dev/null 2>&1 || return 1
  printf '%s\n' "$path"
}

# Print the interpreter found and exit 0, if $1 is usable; otherwise return 1.
accept() {
  local path
  path=$(probe "$1") || return 1
  log "using $path ($2)"
  printf '%s\n' "$path"
  exit 0
}

try_env_var() {
  [[ -n ${TERMSIFT_PYTHON313:-} ]] || return 1
  accept "$TERMSIFT_PYTHON313" "\$TERMSIFT_PYTHON313" && return
  log "ignoring \$TERMSIFT_PYTHON313=$TERMSIFT_PYTHON313: not a usable CPython 3.13"
  return 1
}

try_path() {
  local found
  found=$(command -v python3.13 2>/dev/null) || return 1
  accept "$found" 'python3.13 on PATH'
}

try_pyenv() {
  local pyenv root candidate
  pyenv=$(command -v pyenv 2>/dev/null) || return 1
  root=$("$pyenv" root 2>/dev/null) || return 1
  while IFS= read -r candidate; do
    accept "$candidate" pyenv
  done < <(compgen -G "$root/versions/3.13*/bin/python3.13" | sort -rV)
  return 1
}

try_cache() {
  [[ -f $CACHE_MARKER ]] || return 1
  accept "$CACHE_PREFIX/bin/python3.13" "cached build"
}

# --- apt source for the CPython 3.13 source package -------------------------

# Print "URI<TAB>SIGNED-BY" of the main Debian archive from the deb822 files
# (a "deb" stanza with component main whose URI ends in /debian).
archive_from_deb822() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f && $f != "$APT_SOURCES_FILE" ]] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && comps ~ /(^| )main( |$)/ && uri ~ /\/debian\/?$/)
          { print uri "\t" signed; found = 1; exit }
        types = comps = uri = signed = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      tolower($1) == "types:"      { $1 = ""; types = substr($0, 2) }
      tolower($1) == "components:" { $1 = ""; comps = substr($0, 2) }
      tolower($1) == "uris:"       { uri = $2 }
      tolower($1) == "signed-by:"  { signed = $2 }
      END { if (!found) flush() }
    ' "$f"
  done | head -n 1
}

# Same, from one-line "deb [options] URI suite components" entries.
archive_from_list() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    awk '
      $1 != "deb" { next }
      {
        signed = ""; i = 2
        if ($2 ~ /^\[/) {
          for (; i <= NF; i++) {
            if ($i ~ /^\[?signed-by=/) { signed = $i; sub(/^\[?signed-by=/, "", signed); sub(/\]$/, "", signed) }
            if ($i ~ /\]$/) { i++; break }
          }
        }
        uri = $i
        if (uri ~ /\/debian\/?$/) { print uri "\t" signed; exit }
      }
    ' "$f"
  done | head -n 1
}

write_apt_source() {
  local archive uri signed content
  archive=$(archive_from_deb822)
  [[ -n $archive ]] || archive=$(archive_from_list)
  [[ -n $archive ]] || die "could not find the Debian archive URI in /etc/apt/sources.list{,.d}"
  IFS=$'\t' read -r uri signed <<<"$archive"
  content="Types: deb-src
URIs: $uri
Suites: $SOURCE_SUITE
Components: main"
  [[ -n $signed ]] && content+=$'\n'"Signed-By: $signed"
  if [[ ! -f $APT_SOURCES_FILE || "$(cat "$APT_SOURCES_FILE")" != "$content" ]]; then
    log "writing $APT_SOURCES_FILE ($SOURCE_SUITE deb-src from $uri)"
    printf '%s\n' "$content" >"$APT_SOURCES_FILE"
  fi
}

# Refresh only the index of the trixie source entry.
update_source_index() {
  log "apt-get update for $APT_SOURCES_FILE"
  apt-get update -qq \
    -o Dir::Etc::SourceList="$APT_SOURCES_FILE" \
    -o Dir::Etc::SourceParts=- \
    -o APT::Get::List-Cleanup=0 >&2
}

install_build_deps() {
  local pkg missing=()
  for pkg in "${BUILD_DEPS[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' \
      || missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0
  log "installing build dependencies: ${missing[*]}"
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# Download the source package into $1 and unpack it without Debian's patches
# (they target Debian's /usr layout), printing the source tree's path.
# apt has already checked the files against the signed archive index, so
# dpkg-source's complaint about the unverifiable .dsc signature goes to log $2.
fetch_source() {
  local dir=$1 buildlog=$2 dsc tree="$1/src"
  log "downloading the $SOURCE_PACKAGE source package from $SOURCE_SUITE"
  # Writable by apt's unprivileged download user, so it needs no sandbox fallback.
  if id _apt >/dev/null 2>&1; then chown _apt "$dir"; fi
  (cd "$dir" && apt-get source -qq --download-only "$SOURCE_PACKAGE" >&2)
  dsc=$(compgen -G "$dir/${SOURCE_PACKAGE}_*.dsc" | head -n 1) \
    || die "apt-get source $SOURCE_PACKAGE downloaded no .dsc"
  log "unpacking $(basename "$dsc")"
  run_logged "$buildlog" dpkg-source --skip-patches -x "$dsc" "$tree"
  printf '%s\n' "$tree"
}

# --- building ----------------------------------------------------------------

# Configure, compile and install the tree $1 into $CACHE_PREFIX via the
# staging root $2, writing compiler output to $3. The staged tree is renamed
# into place, so the cache never holds a partial install.
compile_and_install() {
  local tree=$1 stage=$2 buildlog=$3
  cd "$tree"
  log "configuring"
  run_logged "$buildlog" ./configure --prefix="$CACHE_PREFIX" --with-ensurepip=install
  log "compiling with $(nproc) jobs (a few minutes)"
  run_logged "$buildlog" make -j"$(nproc)"
  log "installing into a staging root"
  run_logged "$buildlog" make install DESTDIR="$stage"
  cd - >/dev/null
  rm -rf "$CACHE_PREFIX"
  mv "$stage$CACHE_PREFIX" "$CACHE_PREFIX"
}

# Check the fresh install end to end, including a real venv with pip.
verify_install() {
  local python="$CACHE_PREFIX/bin/python3.13" venv_dir=$1
  probe "$python" >/dev/null || return 1
  "$python" -c 'import ssl, sqlite3, ctypes, zlib, bz2, lzma, readline, uuid' || return 1
  "$python" -m venv "$venv_dir" && "$venv_dir/bin/python" -m pip --version >/dev/null
}

build() {
  [[ $EUID -eq 0 ]] || die "no usable CPython 3.13 found, and building one needs root for apt \
(set TERMSIFT_PYTHON313, install python3.13 with headers, or rerun as root)"
  command -v apt-get >/dev/null || die "no usable CPython 3.13 found, and apt-get is unavailable to build one"

  mkdir -p "$CACHE_ROOT"
  exec 9>"$CACHE_ROOT/.build.lock"
  flock 9
  try_cache || true # another run may have finished the build meanwhile

  local tmp
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/termsift-cpython.XXXXXX")
  local stage="$CACHE_ROOT/.staging.$$"
  # shellcheck disable=SC2064 # expand now: the locals are gone at exit time
  trap "rm -rf '$tmp' '$stage'" EXIT

  local started=$SECONDS tree
  write_apt_source
  update_source_index
  install_build_deps
  tree=$(fetch_source "$tmp" "$tmp/build.log")
  compile_and_install "$tree" "$stage" "$tmp/build.log"
  if ! verify_install "$tmp/venv" >&2; then
    rm -rf "$CACHE_PREFIX"
    die "the built interpreter failed verification"
  fi
  touch "$CACHE_MARKER"
  log "built CPython in $((SECONDS - started))s"
  accept "$CACHE_PREFIX/bin/python3.13" "fresh build"
  die "the built interpreter is not usable"
}

main() {
  if [[ ${TERMSIFT_FORCE_BUILD:-0} != 1 ]]; then
    try_env_var || try_path || try_pyenv || true
  fi
  try_cache || build
}

main "$@"
