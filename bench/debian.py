"""The Debian package descriptions that the benchmarks rank (scripts/fetch-demo-corpus.sh
fetches them): where they are kept, and each package's text."""

import json
import os

DEFAULT_CORPUS = os.path.join(os.path.expanduser(os.environ.get("TERMSIFT_CACHE", "~/.cache/termsift")),
                              "debian-descriptions.jsonl")


def descriptions(path):
    """Each package's title and long description, as one text, in archive order."""
    texts = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                record = json.loads(line)
                texts.append(record["title"] + "\n" + record.get("text", ""))
    return texts


def load(path):
    """The descriptions tokenized with termsift.tokenize and the English stop list."""
    import termsift

    return termsift.tokenize(descriptions(path), stopwords="en")
