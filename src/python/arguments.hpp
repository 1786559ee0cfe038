#pragma once
// Arguments that say what is wrong with them: `Arg<T, "name">` converts as T does and, when the
// value does not fit, raises TypeError naming the argument, what was expected and what came
// ("corpus[3] is a str, not a list of str tokens ..."), in a few hundred characters at most
// whatever the value holds, in place of pybind11's generic message, which prints the argument.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "python/conversions.hpp"

namespace termsift::python {

namespace py = pybind11;

// An argument's name as a template argument.
struct ArgName {
    static constexpr std::size_t capacity = 32;
    char text[capacity]{};
    consteval ArgName(const char* name) {  // NOLINT(google-explicit-constructor)
        // A name too long for `text` does not compile: the write past its end is no constant.
        for (std::size_t i = 0; name[i] != '\0'; ++i) text[i] = name[i];
    }
};

// A T that came as the argument `name`.
template <class T, ArgName name>
struct Arg : T {};

// What is wrong with `value` as the argument `name`: the whole message. `expected` is the
// type's name in signatures; `loaded` is what the failed conversion left (some record where it
// stopped).
std::string mismatch(std::string_view name, py::handle value, std::string_view expected);
std::string mismatch(std::string_view name, py::handle value, const PyCorpus& loaded);
std::string mismatch(std::string_view name, py::handle value, const PyFieldedCorpus& loaded);
std::string mismatch(std::string_view name, py::handle value, const Real& loaded);
std::string mismatch(std::string_view name, py::handle value, const Unsigned<std::size_t>& loaded);
std::string mismatch(std::string_view name, py::handle value, const Unsigned<std::uint32_t>& loaded);
std::string mismatch(std::string_view name, py::handle value, const Reals& loaded);
std::string mismatch(std::string_view name, py::handle value, const FilePath& loaded);
std::string mismatch(std::string_view name, py::handle value, const PyObjects& loaded);
std::string mismatch(std::string_view name, py::handle value, const PyRecords& loaded);
std::string mismatch(std::string_view name, py::handle value, const Allow& loaded);
std::string mismatch(std::string_view name, py::handle value, const PyTexts& loaded);
std::string mismatch(std::string_view name, py::handle value, const Flag& loaded);
std::string mismatch(std::string_view name, py::handle value, const ModeName& loaded);
// The tables written through properties.
std::string mismatch(std::string_view name, py::handle value, const TermValues& loaded);
std::string mismatch(std::string_view name, py::handle value, const TermColumns& loaded);
std::string mismatch(std::string_view name, py::handle value, const DocLengths& loaded);
std::string mismatch(std::string_view name, py::handle value, const DocumentNumbers& loaded);
std::string mismatch(std::string_view name, py::handle value, const DocumentCounts& loaded);
std::string mismatch(std::string_view name, py::handle value, const FieldLengths& loaded);
std::string mismatch(std::string_view name, py::handle value, const FieldCounts& loaded);

template <class T>
concept explained = requires(std::string_view name, py::handle value, const T& loaded) {
    { mismatch(name, value, loaded) } -> std::same_as<std::string>;
};

}  // namespace termsift::python

namespace pybind11::detail {

template <class T, termsift::python::ArgName arg_name>
struct type_caster<termsift::python::Arg<T, arg_name>> {
    using Inner = make_caster<T>;
    using Argument = termsift::python::Arg<T, arg_name>;
    PYBIND11_TYPE_CASTER(Argument, Inner::name);

    bool load(handle src, bool convert) {
        Inner inner;
        if (inner.load(src, convert)) {
            static_cast<T&>(value) = cast_op<T&&>(std::move(inner));
            return true;
        }
        if (!convert) return false;  // pybind11 tries again with conversions
        if constexpr (termsift::python::explained<T>) {
            throw type_error(termsift::python::mismatch(arg_name.text, src, cast_op<T&>(inner)));
        } else {
            throw type_error(termsift::python::mismatch(arg_name.text, src, Inner::name.text));
        }
    }
};

}  // namespace pybind11::detail
