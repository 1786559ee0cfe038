"""How soon Ctrl-C stops a long build, query batch or model load.

    python bench/bench_interrupt.py [--docs 2000000] [--points 10] [--load-docs 300000]

Builds BM25 over `docs` short documents (two tokens each, all distinct, so the vocabulary is
twice the document count) once to time it, then repeats the build `points` times with a
SIGINT sent by another process at evenly spread moments of it, and prints, for each, when the
signal was sent and how long after it KeyboardInterrupt reached the caller. Then the same for
a batch of BM25L queries, and for loading a model file of `load-docs` documents of five tokens
over a 40-term vocabulary (reading the file, converting its tables, rebuilding the columns).
Latency is wall time on whatever else the machine is doing.
"""

import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import termsift


def send_sigint_after(delay):
    code = (f"import os, signal, time; time.sleep({delay}); t = time.time(); "
            f"os.kill({os.getpid()}, signal.SIGINT); print(t)")
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)


def measure(name, call, points):
    start = time.time()
    call()
    full = time.time() - start
    print(f"{name}: {full:.2f} s uninterrupted")
    latencies = []
    for k in range(points):
        delay = 0.1 + full * (k + 0.5) / points
        child = send_sigint_after(delay)
        start = time.time()
        try:
            call()
            finished = time.time()
            try:
                child.wait()
            except KeyboardInterrupt:
                pass
            print(f"  finished after {finished - start:.2f} s before the signal")
            continue
        except KeyboardInterrupt:
            caught = time.time()
        sent = float(child.stdout.read())
        child.wait()
        latencies.append(caught - sent)
        print(f"  sent {sent - start:5.2f} s into the call, KeyboardInterrupt {1000 * (caught - sent):6.1f} ms later")
    if latencies:
        print(f"  latency: median {1000 * statistics.median(latencies):.1f} ms, "
              f"max {1000 * max(latencies):.1f} ms over {len(latencies)} interrupts")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", type=int, default=2_000_000)
    parser.add_argument("--points", type=int, default=10)
    parser.add_argument("--load-docs", type=int, default=300_000)
    args = parser.parse_args()
    signal.signal(signal.SIGINT, signal.default_int_handler)

    corpus = [[f"w{i}a", f"w{i}b"] for i in range(args.docs)]
    model = termsift.BM25()
    measure(f"BM25 set_model, {args.docs:,} documents", lambda: model.set_model(corpus), args.points)

    words = [f"w{i}a" for i in range(0, args.docs, max(1, args.docs // 5000))]
    bm25l = termsift.BM25L()
    bm25l.set_model(corpus[:200_000])
    queries = [[words[q % len(words)], words[(q * 7) % len(words)]] for q in range(3000)]
    measure("BM25L get_topk, 3,000 queries over 200,000 documents", lambda: bm25l.get_topk(queries, 10), args.points)

    rng = random.Random(1)
    vocabulary = [f"w{i}" for i in range(40)]
    saved = termsift.BM25()
    saved.set_model([rng.sample(vocabulary, 5) for _ in range(args.load_docs)])
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.pkl")
        saved.save_model(path)
        loaded = termsift.BM25()
        measure(f"BM25 load_model, {args.load_docs:,} documents", lambda: loaded.load_model(path), args.points)


if __name__ == "__main__":
    main()
