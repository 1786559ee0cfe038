#include "python/index_registration.hpp"

#include <exception>
#include <string>

#include "python/arguments.hpp"
#include "python/conversions.hpp"
#include "python/method_docs.hpp"

namespace termsift::python {

// An object of whichever class a file names: a Base to type checkers.
class AnyModel : public py::object {
    using object::object;
};

}  // namespace termsift::python

template <>
struct pybind11::detail::handle_type_name<termsift::python::AnyModel> {
    static constexpr auto name = pybind11::detail::const_name("termsift.Base");
};

namespace termsift::python {

namespace {

// Whether `cls` is one of the library's classes: a file or a pickle names a class, never code
// to run.
bool is_model_class(const py::handle& cls) {
    const int ours = PyType_Check(cls.ptr()) ? PyObject_IsSubclass(cls.ptr(), py::type::of<Base>().ptr()) : 0;
    if (ours < 0) throw py::error_already_set();
    return ours == 1;
}

// The module's attribute of that name, or None. A name with a NUL or bytes that are not UTF-8
// names none (and is not cut short to one that does).
py::object class_named(const std::string& name) {
    if (name.find('\0') != std::string::npos) return py::none();
    PyObject* key = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
    if (!key) {
        PyErr_Clear();
        return py::none();
    }
    return py::getattr(py::module_::import("termsift._core"), py::reinterpret_steal<py::str>(key), py::none());
}

}  // namespace

void def_index_files(py::class_<Base>& cls, const std::string& save_doc, const std::string& load_doc) {
    cls.def(
           "save_index",
           [](const Base& self, const Arg<FilePath, "filepath">& filepath) {
               reading(self, [&] { save_index_file(self, filepath.value); });
           },
           save_doc.c_str(), py::arg("filepath"))
        .def(
            "load_index",
            [](Base& self, const Arg<FilePath, "filepath">& filepath, bool mmap) {
                const IndexFile file(filepath.value, mmap);
                native_writing(self, [&] { file.load_into(self); });
            },
            load_doc.c_str(), py::arg("filepath"), py::arg("mmap") = false);
    // With protocol 5 the state goes out of band (a PickleBuffer), so that a pickler with a buffer
    // callback does not copy it into its stream; older protocols pickle it as bytes.
    cls.def(
        "__reduce_ex__",
        [](const py::object& self, int protocol) -> py::object {
            if (protocol < 5) {
                return py::module_::import("builtins").attr("object").attr("__reduce_ex__")(self, protocol);
            }
            const py::object restore = py::module_::import("termsift._pickling").attr("restore_index");
            const auto& model = self.cast<const Base&>();
            const py::object state = py::module_::import("pickle").attr("PickleBuffer")(
                reading(model, [&] { return index_file_bytes(model); }));
            return py::make_tuple(restore, py::make_tuple(py::type::of(self), state));
        },
        py::arg("protocol"));
}

void register_index_functions(py::module_& m) {
    // A damaged index file is refused with ValueError, whether at its load or, for what a mapped
    // load checks on first use, at any later call.
    py::register_exception_translator(
        [](std::exception_ptr raised) {  // NOLINT(performance-unnecessary-value-param): the type pybind11 takes
            try {
                if (raised) std::rethrow_exception(raised);
            } catch (const BadFile& error) {
                PyErr_SetString(PyExc_ValueError, error.what());
            }
        });
    m.def(
        "load_index",
        [](const Arg<FilePath, "filepath">& path, bool mmap) {
            const IndexFile file(path.value, mmap);  // opened once, so that what it names is what loads
            const std::string name = file.class_name();
            const py::object cls = class_named(name);
            if (!is_model_class(cls)) refuse_class(file.label(), name);
            py::object model = cls();
            auto& loaded = model.cast<Base&>();
            native_writing(loaded, [&] { file.load_into(loaded); });
            return py::reinterpret_steal<AnyModel>(model.release());
        },
        load_index_function_doc().c_str(), py::arg("filepath"), py::arg("mmap") = false);
}

void register_restore(py::module_& m) {
    m.def(
        "_restore_index",
        [](const py::object& cls, const py::buffer& state) {
            if (!is_model_class(cls))
                throw py::type_error("a pickled termsift model names a class that is not termsift's");
            py::object model = cls();
            auto& loaded = model.cast<Base&>();
            writing(loaded, [&] { load_index_state(loaded, state); });
            return model;
        },
        py::arg("cls"), py::arg("state"));
}

}  // namespace termsift::python
