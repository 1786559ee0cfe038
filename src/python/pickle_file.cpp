#include "python/pickle_file.hpp"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>

namespace termsift::python {

namespace {

py::str path_str(const std::string& filepath) {
    PyObject* str = PyUnicode_DecodeUTF8(filepath.data(), static_cast<Py_ssize_t>(filepath.size()), "strict");
    if (!str) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(str);
}

// A name for the new file in the folder of `path`, hidden and unlikely to be taken.
py::object sibling_path(const py::module_& os, const py::str& path) {
    const py::tuple parts = os.attr("path").attr("split")(path);
    std::random_device random;
    const std::uint64_t token = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(token));
    return os.attr("path").attr("join")(parts[0], py::str(".") + py::str(parts[1]) + py::str(suffix));
}

// An unpickler class whose lookup of globals raises the pickle module's unpickling error.
py::object refusing_unpickler(const py::module_& pickle, const py::module_& builtins) {
    const py::object error = pickle.attr("UnpicklingError");
    // pybind11 turns the exception into the Python error that it carries.
    // NOLINTNEXTLINE(bugprone-exception-escape)
    const py::cpp_function refuse([error](const py::object& module, const py::object& name) -> py::object {
        PyErr_Format(error.ptr(), "global '%S.%S' is forbidden", module.ptr(), name.ptr());
        throw py::error_already_set();
    });
    py::dict members;
    members["find_class"] = builtins.attr("staticmethod")(refuse);
    return builtins.attr("type")("RefusingUnpickler", py::make_tuple(pickle.attr("Unpickler")), members);
}

[[noreturn]] void raise_os_error(const py::module_& builtins, const char* type, int code, const std::string& reason,
                                 const py::str& path) {
    const py::object error = builtins.attr(type)(code, reason, path);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// The permission bits of the file at `target`, or None where nothing stands there. Refuses a
// target that is not a regular file (a directory, a device, a FIFO, a socket): moving a new
// file over it would replace it.
py::object mode_to_keep(const py::module_& os, const py::module_& builtins, const py::object& target,
                        const py::str& path) {
    const py::module_ stat = py::module_::import("stat");
    py::object status;
    try {
        status = os.attr("stat")(target);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_FileNotFoundError)) return py::none();
        throw;
    }
    const py::object mode = status.attr("st_mode");
    if (stat.attr("S_ISDIR")(mode).cast<bool>()) {
        raise_os_error(builtins, "IsADirectoryError", EISDIR,
                       "Is a directory; a file is saved only over a regular file", path);
    }
    if (!stat.attr("S_ISREG")(mode).cast<bool>()) {
        raise_os_error(builtins, "OSError", EINVAL, "Not a regular file; a file is saved only over a regular file",
                       path);
    }
    return stat.attr("S_IMODE")(mode);
}

// Opens the temporary file beside the target. Its name is ours, not the caller's: a failure (a
// missing folder, no permission) is reported with the path the caller gave.
py::object open_temporary(const py::module_& builtins, const py::object& temporary, const py::str& path) {
    try {
        return builtins.attr("open")(temporary, "xb");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        const py::object& original = e.value();
        const py::object code = original.attr("errno");
        if (code.is_none()) throw;
        const py::object error = py::type::of(original)(code, original.attr("strerror"), path);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
}

// The file as the unpickler reads it, with the signal handlers run before every read: the
// unpickler runs no Python code of its own, so a large file could not be interrupted otherwise.
// `signalled` is set when a handler raised.
py::object polled_reads(const py::object& file, const std::shared_ptr<bool>& signalled) {
    py::dict methods;
    for (const char* name : {"read", "readinto", "readline", "peek"}) {
        if (!py::hasattr(file, name)) continue;
        methods[name] = py::cpp_function([method = file.attr(name), signalled](const py::args& args) {
            if (PyErr_CheckSignals() != 0) {
                *signalled = true;
                throw py::error_already_set();
            }
            return method(*args);
        });
    }
    return py::module_::import("types").attr("SimpleNamespace")(**methods);
}

// Refuses (ValueError) what `stat` of `target` finds there unless it is a regular file or a
// directory (which open() refuses itself), before anything opens it for reading: an ordinary
// open of a FIFO waits for a writer. Where the status cannot be read, open() says why.
void refuse_special_file(const py::object& stat, const py::object& target, const std::string& filepath,
                         std::string_view expected) {
    py::object status;
    try {
        status = stat(target);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_OSError)) return;
        throw;
    }
    const py::module_ modes = py::module_::import("stat");
    const py::object mode = status.attr("st_mode");
    if (modes.attr("S_ISREG")(mode).cast<bool>() || modes.attr("S_ISDIR")(mode).cast<bool>()) return;
    const char* found = modes.attr("S_ISFIFO")(mode).cast<bool>()   ? "a FIFO"
                        : modes.attr("S_ISCHR")(mode).cast<bool>()  ? "a character device"
                        : modes.attr("S_ISBLK")(mode).cast<bool>()  ? "a block device"
                        : modes.attr("S_ISSOCK")(mode).cast<bool>() ? "a socket"
                                                                    : "no regular file";
    throw py::value_error(filepath + " is " + found + ", not " + std::string(expected));
}

// The dict that the file's pickle makes. Where `unreadable` is given, a file that holds no such
// pickle is refused with ValueError(unreadable), the unpickler's error as its cause; an error of
// the system (OSError, MemoryError) or what a signal handler raised stays what it is.
py::dict unpickled(const py::module_& pickle, const py::module_& builtins, const py::object& file,
                   const std::string& unreadable) {
    const auto signalled = std::make_shared<bool>(false);
    try {
        py::object loaded = refusing_unpickler(pickle, builtins)(polled_reads(file, signalled)).attr("load")();
        if (PyDict_Check(loaded.ptr())) return py::reinterpret_borrow<py::dict>(loaded);
        return py::dict(builtins.attr("dict")(loaded));
    } catch (py::error_already_set& error) {
        if (unreadable.empty() || *signalled || !error.matches(PyExc_Exception) || error.matches(PyExc_OSError) ||
            error.matches(PyExc_MemoryError)) {
            throw;
        }
        py::raise_from(error, PyExc_ValueError, unreadable.c_str());
        throw py::error_already_set();
    }
}

}  // namespace

void write_atomically(const std::string& filepath, const std::function<void(const py::object& file)>& write) {
    const py::module_ builtins = py::module_::import("builtins");
    const py::module_ os = py::module_::import("os");
    const py::str path = path_str(filepath);
    // Through symbolic links to the file they name, which is replaced while the links stay.
    const py::object target = os.attr("path").attr("realpath")(path);
    const py::object mode = mode_to_keep(os, builtins, target, path);
    const py::object temporary = sibling_path(os, target);
    // "x": a name that exists already is never written through (nor a link followed).
    py::object file = open_temporary(builtins, temporary, path);
    try {
        write(file);
        file.attr("flush")();
        os.attr(py::hasattr(os, "fdatasync") ? "fdatasync" : "fsync")(file.attr("fileno")());
        file.attr("close")();
        if (!mode.is_none()) os.attr("chmod")(temporary, mode);
        os.attr("replace")(temporary, target);
    } catch (...) {
        file = py::object();  // let go of the file (which closes it) before removing it
        try {
            os.attr("unlink")(temporary);
        } catch (const py::error_already_set&) {  // NOLINT(bugprone-empty-catch)
            // The first failure is the one to report.
        }
        throw;
    }
}

void write_pickle(const std::string& filepath, const py::dict& data) {
    const py::module_ pickle = py::module_::import("pickle");
    write_atomically(filepath, [&](const py::object& file) { pickle.attr("dump")(data, file); });
}

py::dict read_pickle(const std::string& filepath, std::string_view expected, const std::string& unreadable) {
    const py::module_ pickle = py::module_::import("pickle");
    const py::module_ builtins = py::module_::import("builtins");
    const py::str path = path_str(filepath);
    refuse_special_file(py::module_::import("os").attr("stat"), path, filepath, expected);
    const py::object file = builtins.attr("open")(path, "rb");
    try {
        // Checked again once open: something else may have taken the name meanwhile.
        refuse_special_file(py::module_::import("os").attr("fstat"), file.attr("fileno")(), filepath, expected);
        // An index file is the other file a user may have at hand; its magic says which it is.
        if (file.attr("read")(8).cast<std::string>() == "TSIFTIDX") {
            throw py::value_error(filepath +
                                  " is a termsift index file, not a model or corpus file: load it with "
                                  "load_index or termsift.load_index");
        }
        file.attr("seek")(0);
        py::dict data = unpickled(pickle, builtins, file, unreadable);
        file.attr("close")();
        return data;
    } catch (...) {
        file.attr("close")();
        throw;
    }
}

}  // namespace termsift::python
