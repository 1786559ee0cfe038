// What each class's model file holds, taken from the class itself: the keys that a new object's
// save writes.

#include "model/BM11.hpp"
#include "model/BM15.hpp"
#include "model/BM25.hpp"
#include "model/BM25F.hpp"
#include "model/BM25L.hpp"
#include "model/BM25Plus.hpp"
#include "model/BM25T.hpp"
#include "model/TfIdf.hpp"
#include "model/model_file.hpp"

namespace termsift {

namespace {

// Notes the keys a save hands it, and nothing else.
class KeyList final : public ModelFileWriter {
public:
    // Holds the keys in the order the save puts them, repeats included, since note appends without
    // looking for an earlier one.
    std::vector<std::string> keys;

    void put(std::string_view key, double) override { note(key); }
    void put_text(std::string_view key, std::string_view) override { note(key); }
    void put_count(std::string_view key, std::size_t) override { note(key); }
    void put(std::string_view key, std::span<const double>) override { note(key); }
    void put(std::string_view key, std::span<const std::uint32_t>) override { note(key); }
    void put(std::string_view key, std::span<const std::vector<std::uint32_t>>) override { note(key); }
    void put(std::string_view key, const Vocabulary&, const TermMap<double>&) override { note(key); }
    void put(std::string_view key, const Vocabulary&, std::span<const TermMap<double>>) override { note(key); }
    void put(std::string_view key, const Vocabulary&, const DocTermCounts&) override { note(key); }
    void put(std::string_view key, const Vocabulary&, std::span<const DocTermCounts>) override { note(key); }
    void put(std::string_view key, const Vocabulary&, const TermMap<WeightColumn>&) override { note(key); }

private:
    // Copies the key into a string of its own, because a view need not outlive the call that
    // passed it.
    void note(std::string_view key) { keys.emplace_back(key); }
};

// Default-constructs a Model and runs its real save against a KeyList, so no file is written and
// the list follows save_model by itself. For a PresenceModel the parameter names come first, then
// the index's keys.
template <class Model>
ModelFileClass file_class() {
    Model model;
    KeyList list;
    model.save_model(list);  // a new object counts presence: no tf_mode key
    return {std::string(model.class_name()), std::move(list.keys)};
}

}  // namespace

// The table is built on the first call, which the language makes safe between threads, and later
// calls return the same vector. If a constructor or a save throws, the next call tries again. A
// new model class has to be added to this list by hand.
const std::vector<ModelFileClass>& model_file_classes() {
    static const std::vector<ModelFileClass> classes{file_class<TFIDF>(), file_class<BM25>(),  file_class<BM11>(),
                                                     file_class<BM15>(),  file_class<BM25L>(), file_class<BM25Plus>(),
                                                     file_class<BM25T>(), file_class<BM25F>()};
    return classes;
}

}  // namespace termsift
