// A model shared across threads the way callers share it, each operation under the object's
// lock: readers querying at once (on helper threads too, building rank orders and deferred checks
// on first use) while a writer rebuilds, rewrites, re-weights and loads the model. Every result a
// reader gets is, bit for bit, what one thread gets from one of the states the writer leaves.
// And the lock on its own: re-entry refused, nested reads, writer preference, interruption, and
// a fork's child that finds free what the parent's other threads held.
// scripts/tsan.sh runs these under ThreadSanitizer.

#include "third_party/doctest/doctest.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/archive.hpp"
#include "index/deferred_checks.hpp"
#include "index/document_source.hpp"
#include "index/section_file.hpp"
#include "model/BM25.hpp"
#include "model/BM25F.hpp"
#include "model/BM25T.hpp"
#include "model/Base.hpp"
#include "model/object_lock.hpp"

#if defined(__unix__)
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace termsift;
using Mode = ObjectLock::Mode;
using Docs = std::vector<std::vector<std::string>>;

namespace {

// Documents of Zipf-distributed terms, so that a few terms list most documents.
Docs zipf_docs(std::size_t count, std::size_t min_length, std::size_t max_length, std::mt19937_64& rng) {
    constexpr std::size_t vocabulary = 400;
    std::vector<double> weight(vocabulary);
    for (std::size_t r = 0; r < vocabulary; ++r) weight[r] = 1.0 / static_cast<double>(r + 1);
    std::discrete_distribution<std::size_t> term(weight.begin(), weight.end());
    std::uniform_int_distribution<std::size_t> length(min_length, max_length);
    Docs docs(count);
    for (auto& doc : docs) {
        doc.resize(length(rng));
        // Not "t" + std::to_string(...): GCC 12 reports a false -Wrestrict overlap in it (GCC bug
        // 105651), an error under -Werror.
        for (auto& token : doc) token = std::to_string(term(rng)).insert(0, 1, 't');
    }
    return docs;
}

// What a reader asks: the top few (pruned), the top many (past the pruning cutoff of doc_n / 128,
// so exhaustive) or every score list.
enum class Ask { few, many, scores };
constexpr std::array asks{Ask::few, Ask::many, Ask::scores};

struct Answer {
    std::vector<std::vector<std::uint32_t>> indices;
    std::vector<std::vector<double>> scores;

    bool operator==(const Answer& other) const {
        if (indices != other.indices || scores.size() != other.scores.size()) return false;
        for (std::size_t q = 0; q < scores.size(); ++q) {
            if (scores[q].size() != other.scores[q].size()) return false;
            for (std::size_t i = 0; i < scores[q].size(); ++i) {
                if (std::bit_cast<std::uint64_t>(scores[q][i]) != std::bit_cast<std::uint64_t>(other.scores[q][i])) {
                    return false;
                }
            }
        }
        return true;
    }
};

// `threads` 2 lets the batch take a helper thread (the test's batches hold work enough for two).
Answer answer(Base& model, const DocumentSource& queries, Ask ask, std::size_t threads) {
    const BatchOptions options{.threads = threads};
    switch (ask) {
        case Ask::few:
        case Ask::many: {
            TopK top = model.get_topk(queries, ask == Ask::few ? 5 : 64, options);
            return {std::move(top.indices), std::move(top.scores)};
        }
        case Ask::scores:
            return {{}, model.get_scores(queries, options)};
    }
    return {};
}

// Every answer of one state, computed on one thread.
using Answers = std::array<Answer, asks.size()>;

Answers answers(Base& model, const DocumentSource& queries) {
    Answers out;
    for (std::size_t a = 0; a < asks.size(); ++a) out[a] = answer(model, queries, asks[a], 1);
    return out;
}

// An index file's bytes, loaded as a mapped file is: arrays viewing the bytes, the largest
// sections' checks deferred to first use.
using Bytes = std::shared_ptr<const std::vector<std::byte>>;

Bytes index_bytes(const Base& model) {
    ArchiveWriter archive;
    model.write_index(archive);
    auto bytes = std::make_shared<std::vector<std::byte>>();
    archive.write([&](std::span<const std::byte> piece) { bytes->insert(bytes->end(), piece.begin(), piece.end()); },
                  model.class_name(), index_file_version);
    return bytes;
}

void load_viewed(Base& model, const Bytes& bytes) {
    struct Viewed {
        Bytes bytes;
        SectionFileReader sections;
    };
    auto viewed = std::make_shared<const Viewed>(Viewed{bytes, SectionFileReader(*bytes, index_file_version)});
    const std::shared_ptr<const SectionFileReader> sections(viewed, &viewed->sections);
    ArchiveReader archive(*sections, viewed, std::make_shared<DeferredChecks>(sections, "test index"));
    model.read_index(archive);
}

// How the writer changes a model; every change leaves it in one of two states, 0 (corpus A) or
// 1 (corpus B), whatever it passes through while it holds the lock.
template <class Model>
struct Writes {
    std::function<void(Model&, int state)> build;
    // Rewrites properties (through states no reader may see) and re-weights back to `state`.
    std::function<void(Model&, int state)> reweigh;
};

// One change the writer makes: which, and the state it leaves.
struct Step {
    enum { build, reweigh, load } kind;
    int state;
};
// Every kind of change into each state, a load following a build of the other state so that
// readers meet its deferred checks and freshly viewed columns.
constexpr std::array<Step, 6> cycle{
    {{Step::build, 0}, {Step::reweigh, 0}, {Step::load, 1}, {Step::build, 1}, {Step::reweigh, 1}, {Step::load, 0}}};

template <class Model>
void apply(Model& model, const Writes<Model>& writes, const std::array<Bytes, 2>& files, Step step) {
    switch (step.kind) {
        case Step::build:
            writes.build(model, step.state);
            break;
        case Step::reweigh:
            writes.reweigh(model, step.state);
            break;
        case Step::load:
            load_viewed(model, files[step.state]);
            break;
    }
}

// Runs `writes` against readers on one shared model and checks every reader's answer against the
// one-thread answers of states 0 and 1.
template <class Model>
void check_shared(const Writes<Model>& writes, const DocumentSource& queries) {
    std::array<Answers, 2> expected;
    std::array<Bytes, 2> files;
    for (int state = 0; state < 2; ++state) {
        Model model;
        writes.build(model, state);
        expected[state] = answers(model, queries);
        files[state] = index_bytes(model);
    }
    REQUIRE_FALSE(expected[0] == expected[1]);

    // First on one thread: each change leaves exactly the state it names.
    {
        Model model;
        for (const Step step : cycle) {
            CAPTURE(static_cast<int>(step.kind));
            CAPTURE(step.state);
            apply(model, writes, files, step);
            CHECK(answers(model, queries) == expected[step.state]);
        }
    }

    constexpr std::size_t readers = 4;
    constexpr std::size_t cycles = 3;
    constexpr std::size_t least_reads = 12;  // per reader, so that reads and writes overlap
    Model shared;
    writes.build(shared, 0);
    std::atomic<bool> writing_done{false};
    std::atomic<std::size_t> reads{0}, mismatches{0}, failures{0};
    const auto reader = [&](std::size_t id) {
        try {
            for (std::size_t i = 0; i < least_reads || !writing_done; ++i) {
                const std::size_t a = (i + id) % asks.size();
                const std::size_t threads = (i / asks.size() + id) % 2 + 1;
                // As the binding does: a batch that would add idf entries runs again, written.
                const auto run = [&](Mode mode) {
                    const ObjectAccess access(shared.object_lock(), mode, Interruption{});
                    return answer(shared, queries, asks[a], threads);
                };
                Answer got;
                try {
                    got = run(Mode::read);
                } catch (const BatchWrites&) {
                    got = run(Mode::write);
                }
                if (!(got == expected[0][a]) && !(got == expected[1][a])) ++mismatches;
                ++reads;
            }
        } catch (...) {
            ++failures;
        }
    };
    const auto writer = [&] {
        try {
            for (std::size_t c = 0; c < cycles; ++c) {
                for (const Step step : cycle) {
                    const ObjectAccess access(shared.object_lock(), Mode::write, Interruption{});
                    apply(shared, writes, files, step);
                }
            }
        } catch (...) {
            ++failures;
        }
        writing_done = true;
    };
    {
        std::vector<std::jthread> threads;
        threads.reserve(readers + 1);
        for (std::size_t id = 0; id < readers; ++id) threads.emplace_back(reader, id);
        threads.emplace_back(writer);
    }
    CHECK(failures.load() == 0);
    CHECK(mismatches.load() == 0);
    CHECK(reads.load() >= readers * least_reads);
}

// Queries of known and unknown terms, frequent and rare, enough of them for two threads.
Docs test_queries() {
    std::mt19937_64 rng(7);
    Docs queries = zipf_docs(16, 2, 4, rng);
    queries[3].emplace_back("unknown");
    return queries;
}

// Corpus A and corpus B (of a different size) of one field.
const std::array<Docs, 2>& corpora() {
    static const std::array<Docs, 2> docs = [] {
        std::mt19937_64 rng(1);
        Docs a = zipf_docs(3000, 4, 16, rng);
        return std::array<Docs, 2>{std::move(a), zipf_docs(2400, 4, 16, rng)};
    }();
    return docs;
}

}  // namespace

TEST_CASE("readers share a presence model that a writer rebuilds, rewrites, re-weights and loads") {
    constexpr double k = 1.2, b = 0.75;
    const Writes<BM25> writes{
        [&](BM25& model, int state) { model.set_model(CorpusRef(corpora()[state]), k, b); },
        [&](BM25& model, int) {
            const double avgdl = model.avgdl();
            model.set_avgdl(2.0 * avgdl);
            model.set_tf(k, b);
            model.set_avgdl(avgdl);
            model.set_tf_table({});
            model.set_tf(k, b);
        },
    };
    const Docs queries = test_queries();
    check_shared(writes, CorpusRef(queries));
}

TEST_CASE("readers share a BM25T model that a writer rebuilds, rewrites, re-weights and loads") {
    constexpr double k = 1.2, b = 0.75, eps = 0.05;
    constexpr std::uint32_t max_iter = 100;
    const Writes<BM25T> writes{
        [&](BM25T& model, int state) { model.set_model(CorpusRef(corpora()[state]), k, b, eps, max_iter); },
        [&](BM25T& model, int) {
            const double avgdl = model.avgdl();
            model.set_avgdl(2.0 * avgdl);
            model.set_tf(k, b, eps, max_iter);
            model.set_avgdl(avgdl);
            model.set_optk_set({});
            model.set_tf_table({});
            model.set_tf(k, b, eps, max_iter);
        },
    };
    const Docs queries = test_queries();
    check_shared(writes, CorpusRef(queries));
}

TEST_CASE("readers share a BM25F model that a writer rebuilds, rewrites, re-weights and loads") {
    constexpr double k = 1.2;
    const std::vector<double> b{0.75, 0.5}, w{2.0, 1.0};
    // Fields of each corpus: a short title beside corpus A's or B's documents as the body.
    static const std::array<Docs, 2> titles = [] {
        std::mt19937_64 rng(3);
        Docs a = zipf_docs(corpora()[0].size(), 1, 4, rng);
        return std::array<Docs, 2>{std::move(a), zipf_docs(corpora()[1].size(), 1, 4, rng)};
    }();
    const Writes<BM25F> writes{
        [&](BM25F& model, int state) {
            const CorpusRef title(titles[state]), body(corpora()[state]);
            model.set_model({&title, &body}, k, b, w);
        },
        [&](BM25F& model, int) {
            const double title_avgdl = model.field_avgdl[0];
            model.field_avgdl[0] = 2.0 * title_avgdl;
            model.set_tf_table({});
            model.set_tf(2, k, b, w);
            model.field_avgdl[0] = title_avgdl;
            model.set_tf_table({});
            model.set_tf(2, k, b, w);
        },
    };
    const Docs queries = test_queries();
    check_shared(writes, CorpusRef(queries));
}

namespace {

// An Interruption's poll, counting its calls: a call proves that a lock() is waiting.
std::atomic<std::size_t> polls{0};
std::atomic<bool> stop_asked{false};
bool counted_poll() {
    ++polls;
    return stop_asked;
}
Interruption counted_interruption() {
    polls = 0;
    stop_asked = false;
    return Interruption(counted_poll);
}

template <class Condition>
void wait_until(Condition condition) {
    while (!condition()) std::this_thread::yield();
}

// Whether another thread may take the lock in `mode` at once (taking and releasing it).
bool free_for_another_thread(ObjectLock& lock, Mode mode) {
    bool taken = false;
    std::jthread([&] {
        taken = lock.try_lock(mode);
        if (taken) lock.unlock(mode);
    }).join();
    return taken;
}

}  // namespace

TEST_CASE("a thread asking again for a lock it holds reads again, or is refused with Busy") {
    struct Case {
        Mode held, asked;
        bool busy;
    };
    const Case cases[] = {
        {Mode::read, Mode::read, false},
        {Mode::read, Mode::write, true},
        {Mode::write, Mode::read, true},
        {Mode::write, Mode::write, true},
    };
    for (const Case& c : cases) {
        for (const bool waiting : {true, false}) {
            CAPTURE(static_cast<int>(c.held));
            CAPTURE(static_cast<int>(c.asked));
            CAPTURE(waiting);
            ObjectLock lock;
            lock.lock(c.held, Interruption{});
            bool taken = true;
            const auto ask = [&] {
                if (waiting) {
                    // A wait would poll, and this poll ends it (Interrupted) rather than letting
                    // the thread wait on itself.
                    lock.lock(c.asked, Interruption([] { return true; }));
                } else {
                    taken = lock.try_lock(c.asked);
                }
            };
            if (c.busy) {
                CHECK_THROWS_AS(ask(), Busy);
            } else {
                ask();
                CHECK(taken);
                if (taken) lock.unlock(c.asked);
            }
            // A refusal takes nothing, and an accepted read is released by its unlock.
            CHECK_FALSE(free_for_another_thread(lock, Mode::write));
            lock.unlock(c.held);
            CHECK(free_for_another_thread(lock, Mode::write));
        }
    }
}

TEST_CASE("a waiting writer holds back new readers but not a thread that reads already") {
    ObjectLock lock;
    ObjectAccess reading(lock, Mode::read, Interruption{});
    const Interruption interruption = counted_interruption();
    std::atomic<bool> wrote{false}, writer_done{false};
    std::jthread writer([&] {
        {
            const ObjectAccess access(lock, Mode::write, interruption);
            wrote = true;
        }
        writer_done = true;
    });
    wait_until([&] { return polls > 0 || writer_done; });
    REQUIRE_FALSE(writer_done);  // it waits for this thread's read

    // The thread that reads reads again, at once and by try_lock, though a writer waits (a wait
    // would poll, and this poll stops it instead of letting it wait on itself).
    CHECK_NOTHROW(lock.lock(Mode::read, Interruption([] { return true; })));
    CHECK(lock.try_lock(Mode::read));
    lock.unlock(Mode::read);
    lock.unlock(Mode::read);
    // Any other thread's new read waits until the writer has been.
    CHECK_FALSE(free_for_another_thread(lock, Mode::read));
    std::atomic<bool> read_after_write{false};
    std::jthread late_reader([&] {
        const ObjectAccess access(lock, Mode::read, Interruption{});
        read_after_write = wrote.load();
    });
    reading.release();
    writer.join();
    late_reader.join();
    CHECK(wrote.load());
    CHECK(read_after_write.load());
}

TEST_CASE("an interrupted wait for the lock throws Interrupted and leaves the lock as it was") {
    ObjectLock lock;
    ObjectAccess reading(lock, Mode::read, Interruption{});
    const Interruption interruption = counted_interruption();
    std::atomic<bool> interrupted{false}, writer_done{false};
    std::jthread writer([&] {
        try {
            const ObjectAccess access(lock, Mode::write, interruption);
        } catch (const Interrupted&) {
            interrupted = true;
        }
        writer_done = true;
    });
    wait_until([&] { return polls > 0 || writer_done; });
    REQUIRE_FALSE(writer_done);
    stop_asked = true;
    // Every poll counted from here on sees the request; the second one at the latest must throw.
    const std::size_t asked_at = polls;
    wait_until([&] { return writer_done || polls > asked_at + 1; });
    const bool stopped = writer_done;
    if (!stopped) reading.release();  // lets a writer that went on waiting through
    writer.join();
    REQUIRE(stopped);
    CHECK(interrupted.load());
    // The writer no longer counts as waiting, the read goes on, and the lock is free after it.
    CHECK(free_for_another_thread(lock, Mode::read));
    CHECK_FALSE(free_for_another_thread(lock, Mode::write));
    reading.release();
    CHECK(free_for_another_thread(lock, Mode::write));
}

#if defined(__unix__)
TEST_CASE("a fork's child finds free every enrolled lock that the parent's other threads held or awaited") {
    const auto registry = std::make_shared<LockRegistry>();
    ObjectLock read_held, write_held, idle;
    for (ObjectLock* lock : {&read_held, &write_held, &idle}) lock->enrol(registry);
    {
        ObjectLock gone;  // leaves the registry with its object
        gone.enrol(registry);
    }
    std::latch holding(2);
    std::latch release(1);
    const auto hold = [&](ObjectLock& lock, Mode mode) {
        const ObjectAccess access(lock, mode, Interruption{});
        holding.count_down();
        release.wait();
    };
    std::jthread reader(hold, std::ref(read_held), Mode::read);
    std::jthread writer(hold, std::ref(write_held), Mode::write);
    holding.wait();
    // A writer that waits for the read: the child's copy of the lock counts it as waiting.
    std::jthread waiting([&] { const ObjectAccess access(read_held, Mode::write, Interruption{}); });
    while (free_for_another_thread(read_held, Mode::read)) std::this_thread::yield();

    registry->before_fork();
    const pid_t child = fork();
    if (child == 0) {
        registry->after_fork_in_child();
        const auto free_here = [](ObjectLock& lock) {
            if (!lock.try_lock(Mode::read)) return false;  // held, or a writer waits
            lock.unlock(Mode::read);
            return lock.try_lock(Mode::write);  // no reader left behind
        };
        _exit(free_here(read_held) && free_here(write_held) && free_here(idle) ? 0 : 1);
    }
    registry->after_fork_in_parent();
    int status = -1;
    REQUIRE(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status));
    CHECK(WEXITSTATUS(status) == 0);
    // The parent's locks are as they were.
    CHECK_FALSE(free_for_another_thread(write_held, Mode::read));
    CHECK_FALSE(free_for_another_thread(read_held, Mode::write));
    CHECK(free_for_another_thread(idle, Mode::write));
    release.count_down();
}
#endif
