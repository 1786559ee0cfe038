#!/usr/bin/env python3
"""Rank the documents of a real corpus against a query with termsift's BM25.

Usage: python examples/demo.py [--corpus FILE] [-n 10] QUERY WORDS...

The corpus is a JSON-lines file with one {"title": ..., "text": ...} object
per line, as written by scripts/fetch-demo-corpus.sh (Debian's English
package descriptions). Without one, a small built-in list of descriptions of
well-known software tools is used instead.
"""

import argparse
import json
import os
import sys
import time
from pathlib import Path
from typing import NamedTuple

CACHE_DIR = Path(os.environ.get("TERMSIFT_CACHE", Path.home() / ".cache" / "termsift"))
DEFAULT_CORPUS = CACHE_DIR / "debian-descriptions.jsonl"
TITLE_WIDTH = 90


class Doc(NamedTuple):
    title: str
    text: str


BUILTIN_DOCS = [
    Doc("git: distributed version control system",
        "Git tracks changes to files in a repository, with fast branching and "
        "merging, and exchanges commits with remote repositories over the network."),
    Doc("subversion: centralized version control system",
        "Subversion keeps the history of a source tree on a central server; "
        "clients check out working copies and commit changes back."),
    Doc("gcc: GNU compiler collection",
        "GCC compiles C, C++, Fortran and other languages to native machine "
        "code, with many optimization levels and target architectures."),
    Doc("clang: C language family compiler based on LLVM",
        "Clang is a fast C, C++ and Objective-C compiler front end with "
        "expressive diagnostics, built on the LLVM code generator."),
    Doc("make: utility to direct compilation",
        "Make reads a Makefile of rules and dependencies and rebuilds only the "
        "targets whose source files changed."),
    Doc("cmake: cross-platform build system generator",
        "CMake describes a project's build in CMakeLists.txt files and "
        "generates Makefiles or Ninja files for the native build tool."),
    Doc("python3: interactive high-level object-oriented language",
        "Python is an interpreted programming language with a large standard "
        "library, used for scripting, web services and data analysis."),
    Doc("nginx: small, powerful, scalable web server",
        "Nginx serves static files over HTTP and HTTPS, acts as a reverse "
        "proxy and load balancer, and handles many concurrent connections."),
    Doc("apache2: Apache HTTP server",
        "The Apache web server hosts web sites with loadable modules for "
        "TLS, URL rewriting, authentication and scripting languages."),
    Doc("postgresql: object-relational SQL database",
        "PostgreSQL is a relational database server with transactions, SQL "
        "queries, indexes, replication and extensible data types."),
    Doc("sqlite3: command line interface for SQLite",
        "SQLite is a small embedded SQL database engine that stores a whole "
        "database in a single file, with no server process."),
    Doc("redis: persistent key-value database",
        "Redis keeps data structures such as strings, lists and hashes in "
        "memory, with optional persistence to disk and network replication."),
    Doc("openssh-server: secure shell server",
        "The SSH server allows encrypted remote login and command execution "
        "over the network, with public key authentication and file transfer."),
    Doc("rsync: fast remote file copy program",
        "Rsync synchronizes files and directories between hosts, sending "
        "only the differences over the network to save bandwidth."),
    Doc("nfs-kernel-server: support for NFS kernel server",
        "The Network File System server exports directories so that remote "
        "machines can mount and use them like a local file system."),
    Doc("samba: SMB/CIFS file, print and login server",
        "Samba shares files and printers with Windows clients over the "
        "network and can act as a domain controller."),
    Doc("curl: command line tool for transferring data with URLs",
        "Curl downloads and uploads data over HTTP, HTTPS, FTP and many "
        "other protocols, with support for proxies and cookies."),
    Doc("wget: retrieves files from the web",
        "Wget downloads files over HTTP, HTTPS and FTP non-interactively, "
        "and can mirror whole web sites recursively."),
    Doc("vim: Vi IMproved text editor",
        "Vim is a modal text editor for programmers with syntax highlighting, "
        "macros, plugins and a powerful command language."),
    Doc("emacs: extensible text editor",
        "Emacs is a customizable text editor programmed in Emacs Lisp, with "
        "modes for mail, version control and many programming languages."),
    Doc("tmux: terminal multiplexer",
        "Tmux runs several terminal sessions in one window, splits it into "
        "panes, and keeps sessions alive after the user disconnects."),
    Doc("bash: GNU Bourne Again SHell",
        "Bash is a command shell and scripting language with job control, "
        "command history, tab completion and shell functions."),
    Doc("docker.io: Linux container runtime",
        "Docker builds and runs applications in isolated containers from "
        "layered images, with networking and storage volumes."),
    Doc("zfsutils-linux: command-line tools to manage ZFS file systems",
        "ZFS is a combined file system and volume manager with snapshots, "
        "checksums, compression and software RAID."),
    Doc("ffmpeg: tools for transcoding, streaming and playing multimedia",
        "FFmpeg converts audio and video between formats, records and "
        "streams media, and applies filters."),
    Doc("imagemagick: image manipulation programs",
        "ImageMagick converts, resizes, crops and composes bitmap images in "
        "over a hundred file formats from the command line."),
    Doc("gnupg: GNU privacy guard",
        "GnuPG encrypts and signs files and email with public key "
        "cryptography and manages a keyring of trusted keys."),
    Doc("openssl: Secure Sockets Layer toolkit",
        "OpenSSL provides TLS for network connections, a cryptography "
        "library, and tools to create keys and certificates."),
    Doc("htop: interactive processes viewer",
        "Htop shows running processes with their CPU and memory use, and "
        "lets the user sort, search and kill them."),
    Doc("tcpdump: command-line network traffic analyzer",
        "Tcpdump captures packets on a network interface and prints or "
        "saves them for analysis of protocols and traffic."),
    Doc("cron: process scheduling daemon",
        "Cron runs commands periodically at scheduled times and dates, "
        "as listed in each user's crontab file."),
    Doc("grep: searches files for lines matching a pattern",
        "Grep prints the lines of text files that match a regular "
        "expression, recursively across directories if asked."),
]


def warn(message: str) -> None:
    print(f"demo: {message}", file=sys.stderr)


def read_jsonl_corpus(path: Path) -> list[Doc]:
    docs = []
    with path.open(encoding="utf-8") as f:
        for line in f:
            if line.strip():
                record = json.loads(line)
                docs.append(Doc(record["title"], record.get("text", "")))
    return docs


def load_corpus(path: Path) -> tuple[list[Doc], str]:
    """Returns the documents and a description of where they came from."""
    try:
        docs = read_jsonl_corpus(path)
    except (OSError, ValueError, KeyError, TypeError) as exc:
        warn(f"no usable corpus file at {path} ({exc}); using the built-in list")
        return BUILTIN_DOCS, "built-in list"
    if not docs:
        warn(f"corpus file {path} is empty; using the built-in list")
        return BUILTIN_DOCS, "built-in list"
    return docs, str(path)


def import_termsift():
    try:
        import termsift
    except ImportError as exc:
        sys.exit(f"demo: cannot import termsift ({exc}); "
                 "install it with `pip install .` or run scripts/demo.sh")
    return termsift


def timed(fn, *args, **kwargs):
    start = time.perf_counter()
    result = fn(*args, **kwargs)
    return result, time.perf_counter() - start


def format_seconds(seconds: float) -> str:
    return f"{seconds * 1000:.2f} ms" if seconds < 1 else f"{seconds:.2f} s"


def shorten(text: str, width: int = TITLE_WIDTH) -> str:
    return text if len(text) <= width else text[: width - 3] + "..."


def print_results(scores, indices, titles) -> None:
    """Prints the ranked documents, leaving out those matching no query word."""
    rows = [row for row in zip(scores, indices, titles, strict=True) if row[0] > 0]
    if not rows:
        print("no document contains any of the query words")
        return
    print(f"{'rank':>4}  {'score':>8}  {'index':>6}  title")
    for rank, (score, index, title) in enumerate(rows, 1):
        print(f"{rank:>4}  {score:8.3f}  {index:>6}  {shorten(title)}")
    if len(rows) < len(scores):
        print(f"({len(scores) - len(rows)} more with a score of 0 left out)")


def parse_args(argv=None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Rank a corpus against a query with termsift's BM25.")
    parser.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS,
                        help=f"JSON-lines corpus file (default: {DEFAULT_CORPUS})")
    parser.add_argument("-n", type=int, default=10,
                        help="number of documents to show (default: 10)")
    parser.add_argument("query", nargs="+", help="query words")
    args = parser.parse_args(argv)
    if args.n < 1:
        parser.error("-n must be at least 1")
    return args


def main(argv=None) -> int:
    args = parse_args(argv)
    termsift = import_termsift()
    query = " ".join(args.query)
    # Words of two or more letters or digits, lowercased, without English stop words.
    query_tokens = termsift.tokenize(query, stopwords="en")
    if not query_tokens:
        warn(f"the query {query!r} has no words to search for")
        return 2

    docs, source = load_corpus(args.corpus)
    corpus_tokens, tokenize_time = timed(
        lambda: termsift.tokenize([f"{d.title}\n{d.text}" for d in docs], stopwords="en"))
    token_count = sum(len(tokens) for tokens in corpus_tokens)

    model = termsift.BM25()
    _, build_time = timed(model.set_model, corpus_tokens, k=1.5, b=0.75)
    n = min(args.n, model.doc_n)
    # The first query also builds what later ones reuse (document orders for the pruned search).
    (scores, indices), query_time = timed(model.get_topk, [query_tokens], n=n)
    _, again_time = timed(model.get_topk, [query_tokens], n=n)
    left_out = [t for t in termsift.tokenize(query) if t not in query_tokens]
    titles = model.get_topk_docs([query_tokens], [d.title for d in docs], n=n)

    print(f"corpus:   {model.doc_n:,} documents, {token_count:,} tokens ({source})")
    print(f"tokenize: {format_seconds(tokenize_time)}")
    print(f"build:    {format_seconds(build_time)}")
    print(f"query:    {format_seconds(query_time)} (again: {format_seconds(again_time)})  {query!r} -> {query_tokens}"
          + (f" (stop words left out: {', '.join(left_out)})" if left_out else ""))
    print()
    print_results(scores[0], indices[0], titles[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
