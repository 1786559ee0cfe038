#!/usr/bin/env bash
# Build the demo corpus from Debian's English package descriptions.
#
# Usage: scripts/fetch-demo-corpus.sh OUTFILE
#
# Downloads the Translation-en indexes with apt into a private lists folder
# (the system's own apt lists are left untouched) and writes OUTFILE as JSON
# lines, one document per package:
#   {"title": "<package>: <short description>", "text": "<long description>"}
# An existing non-empty OUTFILE is reused as it is.
#
# Needs root and a Debian-like system with apt. Exits non-zero otherwise,
# or when apt cannot download the indexes.
set -euo pipefail

CACHE_DIR="${TERMSIFT_CACHE:-$HOME/.cache/termsift}"
LISTS_DIR="$CACHE_DIR/apt-lists"
APT_HELPER=/usr/lib/apt/apt-helper

log() { echo "fetch-demo-corpus: $*" >&2; }
die() { log "error: $*"; exit 1; }

check_system() {
    [ "$(id -u)" -eq 0 ] || die "must run as root (apt-get update needs it)"
    [ -r /etc/debian_version ] || die "not a Debian system"
    command -v apt-get >/dev/null || die "apt-get not found"
    [ -x "$APT_HELPER" ] || die "$APT_HELPER not found"
    command -v python3 >/dev/null || die "python3 not found"
}

download_translations() {
    mkdir -p "$LISTS_DIR/partial"
    log "downloading English package descriptions into $LISTS_DIR"
    # The lists folder may sit where apt's unprivileged _apt user cannot
    # write (under /root), so apt downloads as root.
    apt-get update -qq \
        -o Acquire::Languages=en \
        -o Dir::State::Lists="$LISTS_DIR" \
        -o APT::Sandbox::User=root >&2 \
        || die "apt-get update failed"
}

translation_files() {
    compgen -G "$LISTS_DIR/*_i18n_Translation-en*" | sort \
        || die "apt fetched no Translation-en files into $LISTS_DIR"
}

# Reads Translation-en stanzas on stdin, writes JSON lines on stdout.
# A package listed in several suites keeps its first description.
stanzas_to_jsonl() {
    python3 -c '
import json
import sys


def stanzas(lines):
    fields, key = {}, None
    for line in lines:
        line = line.rstrip("\n")
        if not line:
            if fields:
                yield fields
            fields, key = {}, None
        elif line.startswith(" ") and key:
            fields[key].append(line[1:])
        elif ":" in line:
            key, _, value = line.partition(":")
            fields[key] = [value.strip()]
    if fields:
        yield fields


def long_text(lines):
    return "\n".join("" if line == "." else line.strip() for line in lines).strip()


seen = set()
for fields in stanzas(sys.stdin):
    package = fields.get("Package", [""])[0]
    description = fields.get("Description-en")
    if not package or not description or package in seen:
        continue
    seen.add(package)
    record = {"title": f"{package}: {description[0]}", "text": long_text(description[1:])}
    print(json.dumps(record, ensure_ascii=False))
'
}

main() {
    [ $# -eq 1 ] || { echo "usage: $0 OUTFILE" >&2; exit 2; }
    local out="$1"
    if [ -s "$out" ]; then
        log "reusing $out ($(wc -l <"$out") documents)"
        return 0
    fi
    check_system
    download_translations
    local files
    files=$(translation_files)
    mkdir -p "$(dirname "$out")"
    # shellcheck disable=SC2086  # file names come from apt and have no spaces
    "$APT_HELPER" cat-file $files | stanzas_to_jsonl >"$out.tmp"
    [ -s "$out.tmp" ] || { rm -f "$out.tmp"; die "no descriptions found"; }
    mv "$out.tmp" "$out"
    log "wrote $out ($(wc -l <"$out") documents)"
}

main "$@"
