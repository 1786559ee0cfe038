"""A ShardedIndex on a local Dask cluster of 1, 2 and 4 worker processes beside one in-process BM25.

    python bench/bench_sharded.py [--corpora zipf1m,debian] [--workers 1,2,4] [--shards-per-worker 1]
                                  [--docs 1000000] [--length 50] [--vocab 20000] [--queries 1000]
                                  [--repeats 5] [--latency-repeats 100] [--seed 1]
                                  [--debian PATH] [--debian-source client|workers]
                                  [--worker-profile on|off] [--markdown PATH]

Corpora: "zipf1m", `docs` documents of `length` tokens from a Zipf(1) vocabulary of `vocab`
terms, made by bench/compare.py's make_corpus in blocks of BLOCK documents, each block from a
seed of its own, so that every split into shards holds the same documents; each worker makes its
own partition's blocks. Queries: `queries` of 2 to 6 tokens from the same distribution.
"debian": the Debian package descriptions (bench/debian.py's load, on the client, then
dask.bag.from_sequence; or, with --debian-source workers, each worker reading and tokenizing its
own slice of the file); queries: the first `queries` synopses, tokenized the same way.

Every cluster has `workers` processes of one thread each, TERMSIFT_NUM_THREADS=1 in their
environment, and `workers * shards-per-worker` partitions, one shard each. Per cluster:

- corpus s: making the partitions on the workers (zipf1m, debian from the workers) or shipping
  them there (debian from the client), timed by persisting the bag before the build;
  build s: index.build on the persisted bag;
- worker RSS (after gc.collect): an idle worker with termsift imported (the fixed part), then
  max and mean over the workers with the persisted corpus, after the build (once no worker holds
  the corpus any more) and after the queries; and the growth over idle after the build;
- q/s: top-10 over the whole query batch, of the median and of the fastest of `repeats` batches
  after one warm-up (batch times on a shared machine vary by up to 2x from one batch to the next);
- fan-out latencies, medians of `latency-repeats`: a batch of one query, an empty batch, and
  one no-op task per shard gathered by the client (Dask's own round trip).

Dask's profiler samples the workers' stacks all through a task; what it keeps, allocated while a
partition is made, keeps the memory of the freed corpus from going back to the system, so that
the RSS after the build still holds a good part of the corpus' size. --worker-profile off shows
the workers without it. With --debian-source client, a worker also keeps the task that made its
partition, the partition's documents inside, as long as its shard lives.

Beside them, one termsift.BM25 in this process with TERMSIFT_NUM_THREADS=1 over the same corpus:
making (or loading) it, set_model, the process's RSS growth across making the corpus and across
set_model (the corpus still alive), the same q/s and a one-query batch. The sharded top-10
(scores and indices) of every cluster is checked against it.
"""

import argparse
import datetime
import functools
import gc
import json
import logging
import os
import statistics
import sys
import time

THREADS_VARIABLE = "TERMSIFT_NUM_THREADS"
# Set before termsift runs anything, and inherited by the spawned workers as well as given to them.
os.environ[THREADS_VARIABLE] = "1"

import dask  # noqa: E402
import dask.bag  # noqa: E402
import distributed  # noqa: E402
import psutil  # noqa: E402
import termsift  # noqa: E402
from termsift.dask import ShardedIndex  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import make_corpus  # noqa: E402
from debian import DEFAULT_CORPUS, descriptions, load  # noqa: E402

TOP = 10
K1, B = 1.5, 0.75
BLOCK = 1000
MIB = 1024 * 1024
CORPORA = ("zipf1m", "debian")


# The synthetic corpus, block by block.

def block_documents(block, length, vocab, seed):
    documents, _ = make_corpus(BLOCK, length, vocab, 0, f"zipf-{seed}-{block}")
    return documents


def zipf_range(start, stop, length, vocab, seed):
    """Documents start..stop-1 of the corpus; runs on a worker."""
    documents = []
    for block in range(start // BLOCK, (stop - 1) // BLOCK + 1):
        first = block * BLOCK
        documents.extend(block_documents(block, length, vocab, seed)[max(start, first) - first:stop - first])
    return documents


def zipf_queries(args):
    _, queries = make_corpus(0, args.length, args.vocab, args.queries, f"zipf-{args.seed}-queries")
    return queries


def split_points(total, parts):
    return [total * p // parts for p in range(parts + 1)]


def zipf_bag(args, partitions):
    bounds = split_points(args.docs, partitions)
    make = dask.delayed(zipf_range, pure=True)
    return dask.bag.from_delayed([make(lo, hi, args.length, args.vocab, args.seed)
                                  for lo, hi in zip(bounds, bounds[1:], strict=False)])


def debian_range(path, start, stop):
    """Documents start..stop-1 of the descriptions, tokenized as load tokenizes them; runs on a worker."""
    return termsift.tokenize(descriptions(path)[start:stop], stopwords="en")


def debian_bag(args, docs, partitions):
    if args.debian_source == "client":
        return dask.bag.from_sequence(docs, npartitions=partitions)
    bounds = split_points(len(docs), partitions)
    make = dask.delayed(debian_range, pure=True)
    return dask.bag.from_delayed([make(args.debian, lo, hi) for lo, hi in zip(bounds, bounds[1:], strict=False)])


def debian_queries(path, count):
    synopses = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip() and len(synopses) < count:
                synopses.append(json.loads(line)["title"].partition(": ")[2])
    return termsift.tokenize(synopses, stopwords="en")


# Measuring.

def timed(function, *args, **kwargs):
    started = time.perf_counter()
    result = function(*args, **kwargs)
    return result, time.perf_counter() - started


def median_seconds(function, repeats):
    return statistics.median(timed(function)[1] for _ in range(repeats))


def own_rss():
    gc.collect()
    return psutil.Process().memory_info().rss


def noop(_):
    return None


def import_termsift():
    import termsift.dask  # noqa: F401  (what an idle worker holding no shard has loaded)


def worker_rss(client):
    return list(client.run(own_rss).values())


def held_keys(keys, dask_worker):
    return [key for key in keys if key in dask_worker.data]


def wait_released(client, keys, timeout=60.0):
    """Until no worker holds `keys`: the client's release reaches the workers some milliseconds
    later, and an RSS read before that still counts the corpus."""
    deadline = time.monotonic() + timeout
    while any(client.run(held_keys, keys).values()):
        if time.monotonic() > deadline:
            raise RuntimeError(f"the workers still hold the corpus {timeout:.0f} s after its release")
        time.sleep(0.05)


def shards_per_worker(client):
    # Only to tell how the scheduler placed the shards: the weighed shards' keys start so.
    held = client.has_what()
    return sorted((sum(str(key).startswith("_weigh") for key in keys) for keys in held.values()), reverse=True)


def query_rates(search, queries, repeats):
    """Queries/s of the median and of the fastest batch: this machine's batch times vary a lot."""
    search(queries)  # warm-up: the first batch loads code on the workers and grows the scratch space
    seconds = [timed(search, queries)[1] for _ in range(repeats)]
    return len(queries) / statistics.median(seconds), len(queries) / min(seconds)


# One model in this process.

def run_single(corpus_name, args, queries, debian_docs):
    if corpus_name == "zipf1m":
        rss_before_corpus = own_rss()
        docs, corpus_seconds = timed(zipf_range, 0, args.docs, args.length, args.vocab, args.seed)
        corpus_rss = own_rss() - rss_before_corpus
    else:
        docs, corpus_seconds, corpus_rss = debian_docs
    rss_before = own_rss()
    model = termsift.BM25()
    _, build_seconds = timed(model.set_model, docs, k=K1, b=B)
    growth = own_rss() - rss_before
    search = functools.partial(model.get_topk, n=TOP)
    row = {
        "setup": "one BM25, in-process", "shards": 1, "corpus": corpus_seconds, "build": build_seconds,
        "corpus_rss": corpus_rss / MIB, "growth": growth / MIB,
        "qps": query_rates(search, queries, args.repeats),
        "one": median_seconds(functools.partial(search, queries[:1]), args.latency_repeats),
    }
    expected = search(queries)
    del search, model, docs
    gc.collect()
    return row, expected


# The sharded index on a cluster.

def start_cluster(workers):
    # Spawned workers take the client's Dask configuration (--worker-profile).
    return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                    dashboard_address=None, env={THREADS_VARIABLE: "1"},
                                    silence_logs=logging.ERROR)


def persisted_corpus(client, corpus_name, args, partitions, debian_docs):
    if corpus_name == "zipf1m":
        bag = zipf_bag(args, partitions)
    else:
        bag = debian_bag(args, debian_docs[0], partitions)
    bag = client.persist(bag)
    distributed.wait(distributed.futures_of(bag))
    return bag


def run_sharded(corpus_name, args, workers, queries, debian_docs, expected):
    partitions = workers * args.shards_per_worker
    with start_cluster(workers) as cluster, distributed.Client(cluster) as client:
        if set(client.run(os.environ.get, THREADS_VARIABLE).values()) != {"1"}:
            raise RuntimeError(f"the workers do not have {THREADS_VARIABLE}=1")
        client.run(import_termsift)
        idle = worker_rss(client)
        bag, corpus_seconds = timed(persisted_corpus, client, corpus_name, args, partitions, debian_docs)
        with_corpus = worker_rss(client)
        index = ShardedIndex(termsift.BM25, k=K1, b=B)
        _, build_seconds = timed(index.build, bag, client=client)
        corpus_keys = [future.key for future in distributed.futures_of(bag)]
        del bag
        wait_released(client, corpus_keys)
        placement = shards_per_worker(client)
        built = worker_rss(client)

        search = lambda batch: index.get_topk(batch, n=TOP)  # noqa: E731
        qps = query_rates(search, queries, args.repeats)
        queried = worker_rss(client)
        addresses = list(client.scheduler_info()["workers"])
        targets = [addresses[s % len(addresses)] for s in range(partitions)]
        round_trip = lambda: client.gather([client.submit(noop, s, workers=[w], pure=False)  # noqa: E731
                                            for s, w in enumerate(targets)])
        row = {
            "setup": f"ShardedIndex, {workers} worker{'s' if workers > 1 else ''}", "shards": partitions,
            "placement": placement, "corpus": corpus_seconds, "build": build_seconds,
            "idle": max(idle) / MIB, "with_corpus": max(with_corpus) / MIB,
            "built_max": max(built) / MIB, "built_mean": statistics.mean(built) / MIB,
            "built_growth": (sum(built) - sum(idle)) / MIB,
            "queried_max": max(queried) / MIB, "queried_mean": statistics.mean(queried) / MIB,
            "qps": qps,
            "one": median_seconds(functools.partial(search, queries[:1]), args.latency_repeats),
            "empty": median_seconds(lambda: search([]), args.latency_repeats),
            "round_trip": median_seconds(round_trip, args.latency_repeats),
            "exact": search(queries) == expected,
        }
    return row


# Reporting.

def milliseconds(seconds):
    return f"{seconds * 1000:.2f}"


def timing_table(rows):
    lines = ["| setup | shards | corpus s | build s | top-10 q/s, median / best | 1-query batch ms | empty batch ms"
             " | no-op round trip ms |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        sharded = "empty" in r
        lines.append(f"| {r['setup']} | {r['shards']} | {r['corpus']:.2f} | {r['build']:.2f}"
                     f" | {r['qps'][0]:,.0f} / {r['qps'][1]:,.0f} | {milliseconds(r['one'])}"
                     f" | {milliseconds(r['empty']) if sharded else '-'}"
                     f" | {milliseconds(r['round_trip']) if sharded else '-'} |")
    return lines


def memory_table(rows):
    lines = ["| setup | shards per worker | idle worker MiB | with corpus, max MiB | after build max / mean MiB"
             " | after queries max / mean MiB | after build less idle, mean / total MiB |",
             "|---|---|---:|---:|---:|---:|---:|"]
    for r in rows:
        if "empty" not in r:
            lines.append(f"| {r['setup']} | - | - | +{r['corpus_rss']:.0f} (corpus) | +{r['growth']:.0f} (set_model)"
                         f" | - | - / {r['growth']:.0f} |")
            continue
        lines.append(f"| {r['setup']} | {','.join(map(str, r['placement']))} | {r['idle']:.0f}"
                     f" | {r['with_corpus']:.0f} | {r['built_max']:.0f} / {r['built_mean']:.0f}"
                     f" | {r['queried_max']:.0f} / {r['queried_mean']:.0f}"
                     f" | {r['built_mean'] - r['idle']:.0f} / {r['built_growth']:.0f} |")
    return lines


def report(corpus_name, description, rows, args):
    lines = [f"### {corpus_name}: {description}; Dask's worker profiler {args.worker_profile}", ""]
    lines += timing_table(rows) + [""] + memory_table(rows) + [""]
    for r in rows:
        if "exact" in r:
            verdict = "equals" if r["exact"] else "DIFFERS FROM"
            lines.append(f"- {r['setup']}: the sharded top-{TOP} of every query {verdict} the single model's")
    print("\n".join(lines), flush=True)
    return lines


# Running.

def run_corpus(corpus_name, args, worker_counts):
    if corpus_name == "zipf1m":
        queries, debian_docs = zipf_queries(args), None
        description = (f"{args.docs:,} docs x {args.length} tokens, Zipf(1) vocabulary of {args.vocab:,},"
                       f" {len(queries)} queries of 2-6 tokens")
    else:
        queries = debian_queries(args.debian, args.queries)
        rss_before = own_rss()
        docs, seconds = timed(load, args.debian)
        debian_docs = (docs, seconds, own_rss() - rss_before)
        description = (f"{len(docs):,} Debian package descriptions (partitions made on the {args.debian_source}),"
                       f" the first {len(queries)} synopses as queries")
    single, expected = run_single(corpus_name, args, queries, debian_docs)
    rows = [single]
    for workers in worker_counts:
        print(f"{corpus_name}: {workers} worker(s)...", file=sys.stderr, flush=True)
        rows.append(run_sharded(corpus_name, args, workers, queries, debian_docs, expected))
    return report(corpus_name, description, rows, args)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpora", default=",".join(CORPORA))
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--shards-per-worker", type=int, default=1)
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--length", type=int, default=50)
    parser.add_argument("--vocab", type=int, default=20_000)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--latency-repeats", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--debian", default=DEFAULT_CORPUS, help="the descriptions (scripts/fetch-demo-corpus.sh)")
    parser.add_argument("--debian-source", choices=("client", "workers"), default="client",
                        help="debian: tokenize on the client and ship with from_sequence, or read and tokenize"
                             " each partition on its worker")
    parser.add_argument("--worker-profile", choices=("on", "off"), default="on",
                        help="Dask's statistical profiler on the workers (on by default in Dask); its samples,"
                             " taken while a partition is made, keep freed corpus memory from going back")
    parser.add_argument("--markdown", help="also write the tables, the command and the machine to this file")
    args = parser.parse_args()
    args.corpora = [c.strip() for c in args.corpora.split(",") if c.strip()]
    unknown = set(args.corpora) - set(CORPORA)
    if unknown:
        parser.error(f"unknown corpora: {', '.join(sorted(unknown))} (choose from {', '.join(CORPORA)})")
    args.workers = [int(w) for w in args.workers.split(",")]
    shards = max(args.workers) * args.shards_per_worker
    if min(args.workers) < 1 or args.shards_per_worker < 1 or args.docs < TOP * shards:
        parser.error("need at least one worker, one shard per worker and 10 documents per shard")
    return args


def main():
    args = parse_args()
    dask.config.set({"distributed.worker.profile.enabled": args.worker_profile == "on"})
    command = "python " + " ".join(["bench/bench_sharded.py"] + sys.argv[1:])
    started = time.perf_counter()
    lines = []
    for corpus_name in args.corpora:
        if corpus_name == "debian" and not os.path.exists(args.debian):
            print(f"skipping debian: {args.debian} is missing (scripts/fetch-demo-corpus.sh makes it)", file=sys.stderr)
            continue
        lines += run_corpus(corpus_name, args, args.workers) + [""]
    elapsed = time.perf_counter() - started
    print(f"ran {elapsed / 60:.1f} min", flush=True)
    if args.markdown:
        write_markdown(args.markdown, command, elapsed, lines)


def write_markdown(path, command, elapsed, lines):
    machine = (f"{datetime.date.today().isoformat()}, nproc {len(os.sched_getaffinity(0))}, termsift"
               f" {termsift.__version__}, dask {dask.__version__}, Python {sys.version.split()[0]};"
               f" ran {elapsed / 60:.1f} min.")
    header = ["# ShardedIndex on a local Dask cluster", "", f"`{command}`", "", machine, ""]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(header + lines).rstrip() + "\n")


if __name__ == "__main__":
    main()
