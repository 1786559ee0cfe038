// Times index building, weighting and top-k retrieval of every single-field model from C++
// alone, without the Python binding: isolates the native cost from argument conversion.
//
//   cmake -S . -B build/native -DTERMSIFT_NATIVE_BENCH=ON && cmake --build build/native
//   build/native/native_bench [docs] [length] [vocab] [queries]
//   [TERMSIFT_BENCH_FIELDS=1] build/native/native_bench --files CORPUS QUERIES [repeats] [n...]
//
// With --files, BM25 is built over CORPUS and asked for the top 10, 100 and 1,000 of QUERIES
// (one document or query per line, tokens separated by spaces), or of each n given, each batch
// `repeats` times; the
// best time of each is given per query (one thread: set TERMSIFT_NUM_THREADS=1).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/BM11.hpp"
#include "model/BM15.hpp"
#include "model/BM25.hpp"
#include "model/BM25F.hpp"
#include "model/BM25L.hpp"
#include "model/BM25Plus.hpp"
#include "model/BM25T.hpp"
#include "model/TfIdf.hpp"

using namespace termsift;
using Corpus = std::vector<std::vector<std::string>>;

namespace {

// steady_clock cannot be set back, so a clock adjustment during a run cannot distort the interval.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Draws each token independently, giving the term of rank r a probability proportional to 1 / (r +
// 1): with vocab 4 the weights are 1, 0.5, 0.333 and 0.25, so t0 makes up 48% of the tokens. Both
// length bounds are inclusive. The caller's generator advances, so a second call with it yields
// different text.
Corpus zipf_corpus(std::size_t docs, std::size_t min_length, std::size_t max_length, std::size_t vocab,
                   std::mt19937_64& rng) {
    std::vector<double> weights(vocab);
    for (std::size_t r = 0; r < vocab; ++r) weights[r] = 1.0 / static_cast<double>(r + 1);
    std::discrete_distribution<std::size_t> term(weights.begin(), weights.end());
    std::uniform_int_distribution<std::size_t> length(min_length, max_length);
    Corpus corpus(docs);
    for (auto& doc : corpus) {
        doc.resize(length(rng));
        // Inserts one 't' at position 0, so that rank 7 becomes "t7".
        for (auto& token : doc) token = std::to_string(term(rng)).insert(0, 1, 't');
    }
    return corpus;
}

// Splits each line at whitespace. Throws if the file cannot be opened, which main turns into an
// error message.
Corpus read_lines(const char* path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    Corpus lines;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        // The entry is added before any word is read, so a blank line still counts as an empty
        // document or query and later ones keep their line's position.
        auto& tokens = lines.emplace_back();
        for (std::string word; words >> word;) tokens.push_back(word);
    }
    return lines;
}

int time_files(const char* corpus_path, const char* queries_path, std::size_t repeats, std::vector<std::size_t> ns) {
    const Corpus corpus = read_lines(corpus_path);
    const Corpus queries = read_lines(queries_path);
    // TERMSIFT_BENCH_FIELDS=1: BM25F (defaults) over two fields instead, the first quarter of
    // each document and the rest.
    const char* fields = std::getenv("TERMSIFT_BENCH_FIELDS");
    std::unique_ptr<Base> built;
    if (fields && std::strcmp(fields, "1") == 0) {
        Corpus heads;
        Corpus tails;
        for (const auto& doc : corpus) {
            // The division rounds down: a document of 10 tokens gives 2 to the head and 8 to the
            // tail, and one of fewer than 4 tokens has an empty head. Both lists still get an
            // entry for every document, so position i means the same document in each field.
            const auto middle = doc.begin() + static_cast<std::ptrdiff_t>(doc.size() / 4);
            heads.emplace_back(doc.begin(), middle);
            tails.emplace_back(middle, doc.end());
        }
        auto fielded = std::make_unique<BM25F>();
        // set_model takes the addresses of these, so they are named locals that last through the
        // call, as do the heads and tails they were made from.
        const CorpusRef head_ref(heads);
        const CorpusRef tail_ref(tails);
        fielded->set_model({&head_ref, &tail_ref}, BM25F::default_k, {0.75, 0.75}, {1.0, 1.0});
        built = std::move(fielded);
    } else {
        auto plain = std::make_unique<BM25>();
        plain->set_model(CorpusRef(corpus), 1.5, 0.75);
        built = std::move(plain);
    }
    // From here on both variants are timed through the same Base interface, so the loop below does
    // not depend on which was built.
    Base& model = *built;
    if (ns.empty()) ns = {10, 100, 1000};
    for (const std::size_t n : ns) {
        // Starts above any possible time, so the first repeat replaces it.
        double best = INFINITY;
        for (std::size_t r = 0; r < repeats; ++r) {
            const auto start = std::chrono::steady_clock::now();
            // The discarded result is destroyed at the end of this statement, before the clock is
            // read again, so the time includes freeing it.
            model.get_topk(CorpusRef(queries), n);
            // The minimum is kept because other activity on the machine can only lengthen a
            // repeat.
            best = std::min(best, seconds_since(start));
        }
        // Converts a batch's seconds to microseconds per query: a best time of 0.02 s over 1,000
        // queries prints 20.0.
        std::printf("%s top-%zu: %.1f us a query\n", std::string(built->class_name()).c_str(), n,
                    best * 1e6 / static_cast<double>(queries.size()));
    }
    return 0;
}

// Times one build and one retrieval of the whole query batch on a fresh model. `build` receives
// the model and the corpus and calls set_model, which lets each caller supply that model's own
// parameters. Constructing the empty model falls outside the timing.
template <class Model, class Build>
void run(const char* name, const Corpus& corpus, const Corpus& queries, Build build) {
    Model model;
    auto start = std::chrono::steady_clock::now();
    build(model, CorpusRef(corpus));
    const double built = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const TopK top = model.get_topk(CorpusRef(queries), 10);
    const double queried = seconds_since(start);
    double checksum = 0.0;
    // Adds up the first score of each query, with 0 for a query that returned none. It lets two
    // runs over the same input be compared for equal results as well as for speed.
    for (const auto& scores : top.scores) checksum += scores.empty() ? 0.0 : scores.front();
    std::printf("%-9s set_model %6.2f s   get_topk %6.0f queries/s   (checksum %.6f)\n", name, built,
                static_cast<double>(queries.size()) / queried, checksum);
}

int run_main(int argc, char** argv) {
    // The file mode needs both paths. After them, argv[4] is the number of repeats, 5 if absent,
    // and each argument from argv[5] on is one n.
    if (argc >= 4 && std::strcmp(argv[1], "--files") == 0) {
        std::vector<std::size_t> ns;
        for (int i = 5; i < argc; ++i) ns.push_back(std::strtoull(argv[i], nullptr, 10));
        return time_files(argv[2], argv[3], argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 5, ns);
    }
    // Only an absent argument takes the fallback; text that does not start with a number is parsed
    // as 0.
    const auto arg = [&](int i, std::size_t fallback) {
        return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback;
    };
    const std::size_t docs = arg(1, 200000), length = arg(2, 50), vocab = arg(3, 200000), queries_n = arg(4, 1000);
    // The fixed seed makes runs with the same arguments build the same corpus and queries, so
    // their timings and checksums can be compared.
    std::mt19937_64 rng(1);
    // Equal bounds give every document exactly `length` tokens, while the queries below vary from
    // 2 to 6.
    const Corpus corpus = zipf_corpus(docs, length, length, vocab, rng);
    const Corpus queries = zipf_corpus(queries_n, 2, 6, vocab, rng);
    std::printf("%zu docs x %zu tokens, Zipf vocabulary of %zu terms, %zu queries, n = 10\n", docs, length, vocab,
                queries_n);

    // The set_model signatures differ between models, so each lambda spells out its own
    // parameters.
    run<TFIDF>("TFIDF", corpus, queries, [](TFIDF& m, const CorpusRef& c) { m.set_model(c); });
    run<BM25>("BM25", corpus, queries, [](BM25& m, const CorpusRef& c) { m.set_model(c, 1.5, 0.75); });
    run<BM11>("BM11", corpus, queries, [](BM11& m, const CorpusRef& c) { m.set_model(c, 1.5); });
    run<BM15>("BM15", corpus, queries, [](BM15& m, const CorpusRef& c) { m.set_model(c, 1.5); });
    run<BM25L>("BM25L", corpus, queries, [](BM25L& m, const CorpusRef& c) { m.set_model(c, 1.5, 0.75, 1.0); });
    run<BM25Plus>("BM25Plus", corpus, queries, [](BM25Plus& m, const CorpusRef& c) { m.set_model(c, 1.5, 0.75, 1.0); });
    run<BM25T>("BM25T", corpus, queries, [](BM25T& m, const CorpusRef& c) { m.set_model(c, 1.5, 0.75, 0.05, 100); });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run_main(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "native_bench: %s\n", error.what());
        return 1;
    }
}
