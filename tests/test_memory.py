"""Results and tables too large for memory: refused up front with MemoryError that says how much
is needed and how much is available, seen through every limit the process has; any allocation
that still fails is MemoryError too, never RuntimeError.

Each case runs in a child process under a lowered address-space limit (RLIMIT_AS), so that a
refusal that came too late fails the case (with the allocator's or pybind11's message) instead
of taking the machine's memory.  AddressSanitizer reserves terabytes of address space, so these
cases do not run under it.
"""

import os
import subprocess
import sys
import textwrap

import pytest

termsift = pytest.importorskip("termsift")

pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="AddressSanitizer reserves the address space these limits cap")

PRELUDE = textwrap.dedent("""
    import gc, os, resource, termsift

    def limit_to(extra_mib):
        with open("/proc/self/statm") as f:
            size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (size + (extra_mib << 20),) * 2)

    def outcome(call):
        try:
            call()
            return "returned"
        except MemoryError as e:
            return "MemoryError: " + str(e)
        except Exception as e:
            return type(e).__name__ + ": " + str(e)
""")


def run(script):
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


# 20,000 documents of one distinct term each: 4 * 10**8 weights once dense, and 1,000 queries
# over them; 300 MiB of room.
LARGE = {
    "get_scores": "m.get_scores(queries)",
    "get_topk": "m.get_topk(queries, 20000)",
    "get_scores as_numpy": "m.get_scores(queries * 3, as_numpy=True)",  # 8 bytes a score
    "get_topk as_numpy": "m.get_topk(queries * 3, 20000, as_numpy=True)",
    "get_topk_docs": "m.get_topk_docs(queries * 3, ['some text'] * 20000, 20000)",  # references only
    "BM25F.get_topk_docs": "f.get_topk_docs(queries, [{'title': 'x'}] * 20000, 20000)",
    "tf": "m.tf",
    "save_model": "m.save_model(path)",
}


def test_results_too_large_are_refused_before_any_large_allocation(tmp_path):
    path = str(tmp_path / "model.pkl")
    lines = run(f"""
        m = termsift.BM25()
        m.set_model([[str(i)] for i in range(20000)])
        f = termsift.BM25F()
        f.set_model([[[str(i)] for i in range(20000)]])
        queries = [["1", "2"]] * 1000
        path = {path!r}
        limit_to(300)
        for name, call in {{name: (lambda c=c: eval(c)) for name, c in {LARGE!r}.items()}}.items():
            print(name, "->", outcome(call))
        # Within the room the same calls work.
        print("small ->", outcome(lambda: (m.get_scores(queries[:2]), m.get_topk(queries, 3),
                                           m.get_topk_docs(queries, ["t"] * 20000, 3))))
    """)
    got = dict(line.split(" -> ", 1) for line in lines)
    for name in LARGE:
        message = got[name]
        assert message.startswith("MemoryError: "), (name, message)
        # Ours: what is needed and what is available, before anything was allocated.
        assert "needs at least" in message and "GiB of memory available" in message, (name, message)
    assert got["small"] == "returned"
    assert os.listdir(tmp_path) == []


def test_every_failed_allocation_of_a_table_is_memory_error():
    # Distinct weights: each entry of the dense lists is a float object of its own, three times
    # what the up-front check counts, so that at some of these limits the lists themselves fail.
    lines = run("""
        m = termsift.BM25()
        m.set_model([["a"]] * 2000)
        m.tf = {f"t{i}": [float(i * 2000 + j) for j in range(2000)] for i in range(1000)}
        gc.collect()
        for extra in range(20, 84, 4):
            pid = os.fork()
            if pid == 0:
                limit_to(extra)
                print(extra, "->", outcome(lambda: (m.tf, m.freq, m.get_scores([["t1"]] * 50))), flush=True)
                os._exit(0)
            os.waitpid(pid, 0)
    """)
    assert lines and all(line.split(" -> ")[1].split(":")[0] in ("MemoryError", "returned") for line in lines), lines


# Results converted from native rows that live until the result is made, each of 20,000 entries
# a query: (queries, the call, the bytes of an entry with its native copy, the room in MiB: less
# than the result needs with its native rows, and more than it needs alone, less the batch
# threads' stacks and arenas, so that a check of the result alone lets the call run out of room).
CONVERTED = {
    "get_scores allow as_numpy": (1000, "m.get_scores(q, allow=everything, as_numpy=True)", 8 + 8, 230),
    "get_scores allow": (300, "m.get_scores(q, allow=everything)", 32 + 8, 206),
    "get_topk as_numpy": (1000, "m.get_topk(q, 20000, as_numpy=True)", 16 + 12, 480),
    "get_topk_docs": (1000, "m.get_topk_docs(q, texts, 20000)", 8 + 4, 200),
}


@pytest.mark.parametrize("name", CONVERTED)
def test_a_result_made_from_native_rows_counts_both_up_front(name):
    queries, call, entry_bytes, room = CONVERTED[name]
    lines = run(f"""
        m = termsift.BM25()
        m.set_model([[str(i)] for i in range(20000)])
        everything, texts = list(range(20000)), ["t"] * 20000
        q = [["1", "2"]] * {queries}
        gc.collect()
        limit_to({room})
        print(outcome(lambda: {call}))
    """)
    needed = queries * 20000 * entry_bytes
    assert len(lines) == 1 and lines[0].startswith("MemoryError: "), lines
    assert f"needs at least {needed / 2**30:.3g} GiB" in lines[0], lines
