// The Python module `tarvik`, over the public C interface. Every conversion
// runs with the interpreter's lock released, so that threads convert in
// parallel.
#include <pybind11/pybind11.h>

#include <string>

#include "tarvik.h"

namespace py = pybind11;

namespace {

// Both globals hold a reference of their own, taken when the module is initialised. raise_error
// therefore finds the classes even after a script has deleted the module's attributes.
PyObject* error_type = nullptr;
PyObject* memory_error_type = nullptr;  // tarvik.OutOfMemoryError: both tarvik.Error and MemoryError

// Raises tarvik.Error with the codec's message, its level (1 warning,
// 2 error) and the numeric result code; memory that ran out raises
// tarvik.OutOfMemoryError, which is also a MemoryError.
[[noreturn]] void raise_error(int code, int level, const std::string& message) {
    // The interpreter's lock must be held from here on, since the exception is an ordinary Python
    // object built by calling its class. Callers get here after their unlocked scope has closed.
    PyObject* raised = code == TARVIK_ERROR_MEMORY ? memory_error_type : error_type;
    py::object type = py::reinterpret_borrow<py::object>(raised);
    // An empty message makes the exception's text fall back to the name of the result code. The
    // message attribute set below still stays empty in that case, so a script can tell the two
    // apart.
    py::object exc = type(message.empty() ? std::string(tarvik_result_text(code)) : message);
    exc.attr("message") = message;
    exc.attr("level") = level;
    exc.attr("code") = code;
    exc.attr("code_text") = tarvik_result_text(code);
    // PyErr_SetObject makes the instance Python's pending error, and the constructor of
    // error_already_set picks it up from there. The order matters: thrown without a pending error,
    // it would have nothing to carry back to the interpreter.
    PyErr_SetObject(raised, exc.ptr());
    throw py::error_already_set();
}

// One handle per call: handles are cheap, and a call never shares one with
// another thread.
struct Handle {
    // A Handle lives as a local of one call and must not be copied, as both copies would destroy
    // the same h. Its destructor also runs when raise_error throws. Creation can yield null, so
    // callers check h before using it.
    tarvik_handle* h = tarvik_create();
    ~Handle() { tarvik_destroy(h); }
};

using MemoryConversion = int (*)(tarvik_handle*, const void*, size_t, void**, size_t*, const tarvik_options*);

// Shared path of compress and decompress, which differ in the function passed as fn. The input is
// read in place, without a copy, and the output comes back in a buffer of the library's, which is
// copied into a Python bytes object.
py::bytes convert_buffer(MemoryConversion fn, const py::buffer& data, bool ignore_warnings, bool discard_metadata) {
    // The buffer stays exported (and so unchanged in size) while the lock is released.
    py::buffer_info info = data.request();
    if (info.ndim > 1 && !info.strides.empty() && info.strides.back() != info.itemsize)
        throw py::value_error("the data must be a contiguous buffer of bytes");
    // The buffer counts elements, not bytes: ten 4-byte integers give a size of 10 and an itemsize
    // of 4, so 40 bytes go to the codec.
    const size_t size = static_cast<size_t>(info.size) * static_cast<size_t>(info.itemsize);
    Handle handle;
    // pybind11 turns bad_alloc into a plain MemoryError. A script that catches tarvik.Error alone
    // does not see this failure, unlike memory that runs out inside the conversion.
    if (!handle.h) throw std::bad_alloc();
    // The last field is the verify switch, which is offered by convert_file and stays off for
    // conversions in memory.
    tarvik_options options{ignore_warnings ? 1 : 0, discard_metadata ? 1 : 0, 0};
    void* out = nullptr;
    size_t out_size = 0;
    int code;
    {
        // Nothing in this scope may touch a Python object, which is why fn works on the raw
        // pointer and size taken above. The closing brace takes the lock back, on which the lines
        // that follow depend.
        py::gil_scoped_release unlocked;
        code = fn(handle.h, info.ptr, size, &out, &out_size, &options);
    }
    // The level and message belong to the handle, so they are read while it is still alive; it is
    // destroyed as the exception unwinds this frame.
    if (code != TARVIK_OK) raise_error(code, tarvik_last_level(handle.h), tarvik_last_message(handle.h));
    // The bytes object copies by length, so zero bytes in the output are kept and the library's
    // buffer can be given back on the next line.
    py::bytes result(static_cast<const char*>(out), out_size);
    tarvik_free(out);
    return result;
}

// A str, bytes or os.PathLike as the file system's bytes.
std::string file_name(const py::object& path) {
    // os.fsencode raises TypeError for an object that is no path, and that error passes through to
    // the caller. This runs Python code, so it needs the lock.
    py::object encoded = py::module_::import("os").attr("fsencode")(path);
    return encoded.cast<std::string>();
}

}  // namespace

PYBIND11_MODULE(tarvik, m) {
    m.doc() = "Lossless JPEG recompression into TVK streams (first bytes \"JS\") and back.\n\n"
              "Conversions release the interpreter lock: threads convert in parallel.";
    // The order is fixed: Error has to exist before OutOfMemoryError, which names it as a base.
    error_type = PyErr_NewExceptionWithDoc(
        "tarvik.Error",
        "A conversion failed. Attributes: message (the codec's text), level (1 a warning:\n"
        "the input is unusual and converts with ignore_warnings=True; 2 an error), code\n"
        "(the library's numeric result code) and code_text.",
        PyExc_Exception, nullptr);
    // Python has already set an error when the class could not be made; throwing error_already_set
    // makes the import fail with that error.
    if (!error_type) throw py::error_already_set();
    // Borrowing adds a reference for the module's attribute, so the one held by error_type remains
    // its own.
    m.add_object("Error", py::reinterpret_borrow<py::object>(error_type));
    {
        py::tuple bases = py::make_tuple(py::reinterpret_borrow<py::object>(error_type),
                                         py::reinterpret_borrow<py::object>(PyExc_MemoryError));
        memory_error_type = PyErr_NewExceptionWithDoc(
            "tarvik.OutOfMemoryError",
            "Memory ran out during a conversion (code ERROR_MEMORY): the input may well be\n"
            "fine. A tarvik.Error and a MemoryError at once.",
            bases.ptr(), nullptr);
        if (!memory_error_type) throw py::error_already_set();
        m.add_object("OutOfMemoryError", py::reinterpret_borrow<py::object>(memory_error_type));
    }
    m.attr("__version__") = std::to_string(TARVIK_VERSION_MAJOR) + "." + std::to_string(TARVIK_VERSION_MINOR);
    m.attr("version_string") = tarvik_version_string();
    // These two are levels, to be compared with Error.level. The name WARNING is thereby taken,
    // which is why the result code of a warning goes by CODE_WARNING below; that one is to be
    // compared with Error.code.
    m.attr("WARNING") = 1;
    m.attr("ERROR") = 2;
    // The library's result codes, as Error.code carries them.
    m.attr("CODE_WARNING") = int(TARVIK_WARNING);
    m.attr("ERROR_ARGUMENT") = int(TARVIK_ERROR_ARGUMENT);
    m.attr("ERROR_MEMORY") = int(TARVIK_ERROR_MEMORY);
    m.attr("ERROR_IO") = int(TARVIK_ERROR_IO);
    m.attr("ERROR_FORMAT") = int(TARVIK_ERROR_FORMAT);
    m.attr("ERROR_WRONG_KIND") = int(TARVIK_ERROR_WRONG_KIND);
    m.attr("ERROR_UNSUPPORTED") = int(TARVIK_ERROR_UNSUPPORTED);
    m.attr("ERROR_CORRUPT") = int(TARVIK_ERROR_CORRUPT);
    m.attr("ERROR_VERIFY") = int(TARVIK_ERROR_VERIFY);

    m.def(
        "compress",
        [](const py::buffer& data, bool ignore_warnings, bool discard_metadata) {
            return convert_buffer(tarvik_compress, data, ignore_warnings, discard_metadata);
        },
        py::arg("data"), py::kw_only(), py::arg("ignore_warnings") = false, py::arg("discard_metadata") = false,
        "compress(data, *, ignore_warnings=False, discard_metadata=False) -> bytes\n\n"
        "Compresses a JPEG stream into a TVK stream. Raises tarvik.Error when the data\n"
        "is not a JPEG stream, is damaged or unsupported, or (without ignore_warnings)\n"
        "raises a warning. discard_metadata drops the segments not needed for the image.");
    m.def(
        "decompress",
        [](const py::buffer& data, bool ignore_warnings) {
            return convert_buffer(tarvik_decompress, data, ignore_warnings, false);
        },
        py::arg("data"), py::kw_only(), py::arg("ignore_warnings") = false,
        "decompress(data, *, ignore_warnings=False) -> bytes\n\n"
        "Restores the JPEG stream, byte for byte, from a TVK stream. Raises tarvik.Error\n"
        "on failure.");
    m.def(
        "convert_file",
        [](const py::object& src, const py::object& dst, bool ignore_warnings, bool discard_metadata,
           bool verify) {
            // Both names are copied into C++ strings before the lock is released, so the
            // conversion needs no Python object. The strings outlive the call that uses their
            // c_str pointers.
            const std::string from = file_name(src);
            const std::string to = file_name(dst);
            Handle handle;
            if (!handle.h) throw std::bad_alloc();
            tarvik_options options{ignore_warnings ? 1 : 0, discard_metadata ? 1 : 0, verify ? 1 : 0};
            int code;
            {
                py::gil_scoped_release unlocked;
                code = tarvik_convert_file(handle.h, from.c_str(), to.c_str(), &options);
            }
            if (code != TARVIK_OK) raise_error(code, tarvik_last_level(handle.h), tarvik_last_message(handle.h));
        },
        py::arg("src"), py::arg("dst"), py::kw_only(), py::arg("ignore_warnings") = false,
        py::arg("discard_metadata") = false, py::arg("verify") = false,
        "convert_file(src, dst, *, ignore_warnings=False, discard_metadata=False, verify=False)\n\n"
        "Converts the file src into dst, the direction chosen by src's first bytes.\n"
        "dst receives the whole output (written beside it, then renamed) or is left as\n"
        "it was. Raises tarvik.Error on failure.");
}
