#!/usr/bin/env python3
"""A sharded index on a Dask cluster started on this machine: a corpus split into partitions,
one BM25 shard per partition on two worker processes, ranking exactly as one model over the
whole corpus, then saved into a temporary directory and loaded again. Needs
`pip install termsift[dask]`.

Usage: python examples/sharded.py [QUERY WORDS...]
"""

import sys
import tempfile

import dask.bag
import distributed
import termsift
from termsift.dask import ShardedIndex

TEXTS = [
    "GNU grep searches files for lines that match a regular expression",
    "rsync copies and synchronizes files over the network, sending only the differences",
    "OpenSSH is a secure shell client and server for remote login and file transfer",
    "Git is a fast, scalable, distributed version control system",
    "curl transfers data from or to a server with URLs, over HTTP, FTP and more",
    "SQLite is a small, self-contained SQL database engine in a single file",
    "NFS lets machines share a network file system",
    "tar stores many files in one archive file and extracts them again",
    "ffmpeg records, converts and streams audio and video",
    "Vim is a highly configurable text editor for efficient editing",
]


def main() -> None:
    query = termsift.tokenize(" ".join(sys.argv[1:]) or "network file system", stopwords="en")
    docs = termsift.tokenize(TEXTS, stopwords="en")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as client:
            index = ShardedIndex(termsift.BM25, k=1.5, b=0.75)
            index.build(dask.bag.from_sequence(docs, npartitions=3), client=client)
            scores, indices = index.get_topk([query], n=3)

            one = termsift.BM25()
            one.set_model(docs, k=1.5, b=0.75)
            same = (scores, indices) == one.get_topk([query], n=3)
            print(f"{index.doc_n} documents in shards of {index.shard_sizes}, query {query}:")
            for score, i in zip(scores[0], indices[0], strict=False):
                print(f"  {score:.4f}  {TEXTS[i]}")
            print("ranked exactly as one model over the whole corpus" if same else "MISMATCH with one model")

            # A directory that every worker reaches: here, on one machine, a temporary one.
            with tempfile.TemporaryDirectory() as directory:
                index.save(directory)
                again = ShardedIndex.load(directory, client=client, mmap=True)
                kept = again.get_topk([query], n=3) == (scores, indices)
            print("saved and loaded again, ranking as before" if kept else "MISMATCH after a save and a load")
            sys.exit(0 if same and kept else 1)


if __name__ == "__main__":
    main()
