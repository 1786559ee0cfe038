#pragma once
// Files written atomically through the host interpreter's open(), and files of one pickled dict
// written and read through its own pickle module, looked up at every call, so that plain Python
// code can read and write them too.

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>

namespace termsift::python {

namespace py = pybind11;

// Has `write` fill a new file (a Python binary file object) beside `filepath`, flushes it to disk,
// then moves it over `filepath`; on any failure the new file is removed and an earlier file at
// `filepath` stays. A symbolic link at `filepath` stays and the file it names is replaced; an
// earlier file keeps its permission bits; a path naming anything but a regular file is refused
// (OSError).
void write_atomically(const std::string& filepath, const std::function<void(const py::object& file)>& write);

// Pickles `data` into the file at `filepath`, atomically as write_atomically does.
void write_pickle(const std::string& filepath, const py::dict& data);

// The dict pickled in the file, or the dict that the pickled object makes. The unpickler refuses
// every global, so a file can neither run code nor build an object of any class. Signals (Ctrl-C)
// are handled while a large file is read. A path that names neither a regular file nor a
// directory (a FIFO, a device) is refused with ValueError saying that `expected` ("a termsift
// model file") was expected, without waiting on it. Where `unreadable` is given, a file that
// holds no pickled dict (text, a pickle of a list or of a forbidden global) is refused with
// ValueError(unreadable), the unpickler's error chained as its cause.
py::dict read_pickle(const std::string& filepath, std::string_view expected, const std::string& unreadable = {});

}  // namespace termsift::python
