// tarvik._tarvik, the compiled part of the Python package `tarvik`, over the
// public C interface (tarvik.h). Every conversion runs with the interpreter's
// lock released, so that threads convert in parallel; the file-object form
// takes the lock back only inside its read and write calls.
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <string>

#include "tarvik.h"

namespace py = pybind11;

namespace {

// Both pointers are set once when the module is initialised and keep their references from then
// on; raise_error only borrows them.
PyObject* error_type = nullptr;
PyObject* memory_error_type = nullptr;  // tarvik.OutOfMemoryError: both tarvik.Error and MemoryError

// Raises tarvik.Error with the codec's message, its level (1 warning,
// 2 error) and the numeric result code; memory that ran out raises
// tarvik.OutOfMemoryError, which is also a MemoryError.
[[noreturn]] void raise_error(int code, int level, const std::string& message, int error_number = 0) {
    PyObject* raised = code == TARVIK_ERROR_MEMORY ? memory_error_type : error_type;
    py::object type = py::reinterpret_borrow<py::object>(raised);
    // The instance is built first so that attributes can be attached to it. With an empty message
    // the exception's text falls back to the library's text for the code, while its message
    // attribute stays empty.
    py::object exc = type(message.empty() ? std::string(tarvik_result_text(code)) : message);
    exc.attr("message") = message;
    exc.attr("level") = level;
    exc.attr("code") = code;
    exc.attr("code_text") = tarvik_result_text(code);
    exc.attr("errno") = error_number;
    // Sets the Python error indicator, which error_already_set then takes over; throwing without
    // it set would carry no exception.
    PyErr_SetObject(raised, exc.ptr());
    throw py::error_already_set();
}

// One handle per call: handles are cheap, and a call never shares one with
// another thread.
struct Handle {
    // Runs before the constructor's body, which therefore only has to test the result. If it
    // throws, the destructor does not run, and pybind11 turns bad_alloc into a MemoryError.
    tarvik_handle* h = tarvik_create();
    Handle() {
        if (!h) throw std::bad_alloc();
    }
    ~Handle() { tarvik_destroy(h); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    [[noreturn]] void raise(int code) const {
        // The details are read from the handle, so this must be called while it still exists; the
        // message is copied into a string before unwinding destroys the handle.
        raise_error(code, tarvik_last_level(h), tarvik_last_message(h), tarvik_last_errno(h));
    }
};

// The options of one call, set on its handle by key.
struct Settings {
    long threads = 1;
    bool check = false;
    bool ignore_warnings = false;
    bool discard_metadata = false;
    bool verify = false;

    void apply(const Handle& handle) const {
        if (threads < 0 || threads > 64)
            throw py::value_error("threads must be 0 (one per processor) or 1 to 64, not " + std::to_string(threads));
        // The flags widen to long as 0 or 1, so one loop can set every option through the same
        // call. The first option refused ends the loop with an exception at level 2.
        const struct {
            tarvik_option option;
            long value;
        } keys[] = {{TARVIK_OPTION_THREADS, threads},
                    {TARVIK_OPTION_CHECK, check},
                    {TARVIK_OPTION_IGNORE_WARNINGS, ignore_warnings},
                    {TARVIK_OPTION_DISCARD_METADATA, discard_metadata},
                    {TARVIK_OPTION_VERIFY, verify}};
        for (const auto& k : keys) {
            const int code = tarvik_set_option(handle.h, k.option, k.value);
            if (code != TARVIK_OK) raise_error(code, 2, "the option could not be set");
        }
    }
};

// The bytes of any object with the buffer protocol, C-contiguous, without a
// copy. The buffer stays exported (so unchanged in size) until destruction.
class Bytes {
public:
    Bytes(const py::object& data, const char* what) {
        // A failure throws from the constructor, so the destructor never releases a view that was
        // not obtained.
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
            // Tells two refusals apart. memoryview(b"abcdef")[::2] has the buffer protocol but is
            // strided, which gives a ValueError; a str has no buffer at all, which gives a
            // TypeError naming its type.
            const bool has_buffer = PyObject_CheckBuffer(data.ptr());
            // The interpreter's own exception is dropped here, because one of the two clearer ones
            // below replaces it.
            PyErr_Clear();
            if (has_buffer)
                throw py::value_error(std::string(what) +
                                      " needs a C-contiguous buffer; this one is strided or in another "
                                      "order (copy it first, for example with bytes(view))");
            throw py::type_error(std::string(what) + " needs a bytes-like object, not " +
                                 std::string(py::str(py::type::of(data).attr("__name__"))));
        }
    }
    ~Bytes() { PyBuffer_Release(&view); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    const void* data() const { return view.buf; }
    // Py_buffer counts bytes, not items: an array of three 4-byte integers gives 12.
    size_t size() const { return static_cast<size_t>(view.len); }

private:
    Py_buffer view{};
};

using MemoryConversion = int (*)(tarvik_handle*, const void*, size_t, void**, size_t*, const tarvik_options*);

// Shared by compress and decompress, which differ in fn and the settings. The input is declared
// outside the unlocked block because releasing its buffer needs the interpreter's lock, and it
// must stay exported while fn reads it.
py::bytes convert_buffer(MemoryConversion fn, const py::object& data, const Settings& settings, const char* what) {
    Bytes input(data, what);
    Handle handle;
    settings.apply(handle);
    void* out = nullptr;
    size_t out_size = 0;
    int code;
    {
        py::gil_scoped_release unlocked;
        code = fn(handle.h, input.data(), input.size(), &out, &out_size, nullptr);
    }
    // The lock is held again by now, which building the Python exception requires.
    if (code != TARVIK_OK) handle.raise(code);
    // py::bytes makes its own copy, so the library's block can be freed right after.
    py::bytes result(static_cast<const char*>(out), out_size);
    tarvik_free(out);
    return result;
}

// A str, bytes or os.PathLike as the file system's bytes.
std::string file_name(const py::object& path) {
    // os.fsencode passes bytes through, encodes a str with the file system's encoding and error
    // handler, and raises TypeError for anything that is not a path.
    py::object encoded = py::module_::import("os").attr("fsencode")(path);
    return encoded.cast<std::string>();
}

// The file objects of convert_stream, called back with the interpreter's
// lock taken; the first exception they raise is kept and raised again
// after the call.
struct StreamObjects {
    py::object source;
    py::object destination;
    // A C++ exception must not travel through the library's C interface, so the callbacks park it
    // here and return -1; convert_stream throws it again once the call is over.
    std::exception_ptr failure;
};

// Returns the number of bytes placed in buffer, 0 at the end of the input or -1 on failure. A
// short read is passed on as it is: asked for 1000 bytes and given 300, it returns 300.
long read_object(void* ctx, void* buffer, size_t size) {
    auto* s = static_cast<StreamObjects*>(ctx);
    // Taken outside the try block, so that the handler and the destructors of the Python objects
    // also run with the lock held.
    py::gil_scoped_acquire locked;
    try {
        py::object got = s->source.attr("read")(size);
        if (got.is_none()) return 0;  // a non-blocking stream with nothing yet: taken as the end
        Bytes piece(got, "read()");
        // Must come before the copy: buffer has room for size bytes only, and a Python read() is
        // free to return more.
        if (piece.size() > size) throw py::value_error("read(n) returned more than n bytes");
        std::memcpy(buffer, piece.data(), piece.size());
        return static_cast<long>(piece.size());
    } catch (...) {
        if (!s->failure) s->failure = std::current_exception();
        return -1;
    }
}

long write_object(void* ctx, const void* data, size_t size) {
    auto* s = static_cast<StreamObjects*>(ctx);
    py::gil_scoped_acquire locked;
    try {
        // The memoryview covers the library's memory without copying, read-only, so the
        // destination cannot change the data.
        py::object view = py::reinterpret_steal<py::object>(
            PyMemoryView_FromMemory(static_cast<char*>(const_cast<void*>(data)), static_cast<Py_ssize_t>(size),
                                    PyBUF_READ));
        if (!view) throw py::error_already_set();
        // A raw stream may take fewer bytes than offered: write the rest.
        size_t done = 0;
        while (done < size) {
            // With size 10 and a first write that takes 4 bytes, done becomes 4 and the next round
            // offers view[4:10]; when that takes 6, the loop ends.
            py::object rest = done ? view[py::slice(static_cast<Py_ssize_t>(done), static_cast<Py_ssize_t>(size), 1)]
                                   : view;
            py::object n = s->destination.attr("write")(rest);
            // A write() that returns None counts as having taken everything offered. A result that
            // is not a count, such as a negative number, fails the cast and ends up as the stored
            // failure.
            const size_t taken = n.is_none() ? size - done : n.cast<size_t>();
            // Without this test a destination that keeps answering 0 would hold the loop forever.
            if (taken == 0) throw py::value_error("write() took no bytes");
            done += taken;
        }
        // A destination that kept this view gets a ValueError on later use. If something still
        // holds a buffer taken from it, release() raises BufferError and the write counts as
        // failed.
        view.attr("release")();
        return static_cast<long>(size);
    } catch (...) {
        if (!s->failure) s->failure = std::current_exception();
        return -1;
    }
}

}  // namespace

PYBIND11_MODULE(_tarvik, m) {
    m.doc() = "The compiled part of the package tarvik (import tarvik instead).";
    error_type = PyErr_NewExceptionWithDoc(
        "tarvik.Error",
        "A conversion failed. Attributes: message (the codec's text), level (1 a warning:\n"
        "the input is unusual and converts with ignore_warnings=True; 2 an error), code\n"
        "(the library's numeric result code), code_text, and errno (the system's error\n"
        "number of a failed read or write, else 0).",
        PyExc_Exception, nullptr);
    if (!error_type) throw py::error_already_set();
    // The module gets a reference of its own, so deleting the attribute in Python does not free
    // the type that raise_error uses.
    m.add_object("Error", py::reinterpret_borrow<py::object>(error_type));
    {
        // Two bases let callers catch it either as tarvik.Error or as MemoryError.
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
    m.attr("__version__") = TARVIK_VERSION_TEXT;
    m.attr("version_string") = tarvik_version_string();
    // These two are values of Error.level, a scale separate from the result codes below.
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
        [](const py::object& data, long threads, bool check, bool ignore_warnings, bool discard_metadata,
           bool verify) {
            // The braces fill Settings by position, so the order must match its fields; four of
            // them are bool, and a swap would compile unnoticed.
            return convert_buffer(tarvik_compress, data, {threads, check, ignore_warnings, discard_metadata, verify},
                                  "compress()");
        },
        py::arg("data"), py::kw_only(), py::arg("threads") = 1, py::arg("check") = false,
        py::arg("ignore_warnings") = false, py::arg("discard_metadata") = false, py::arg("verify") = false);
    m.def(
        "decompress",
        [](const py::object& data, bool ignore_warnings, bool verify) {
            // Threads, check and metadata removal are not offered here and keep their default
            // values.
            return convert_buffer(tarvik_decompress, data, {1, false, ignore_warnings, false, verify},
                                  "decompress()");
        },
        py::arg("data"), py::kw_only(), py::arg("ignore_warnings") = false, py::arg("verify") = false);
    m.def(
        "convert_file",
        [](const py::object& src, const py::object& dst, long threads, bool check, bool ignore_warnings,
           bool discard_metadata, bool verify) {
            // Both names become C++ strings while the lock is held, so the unlocked call below
            // touches no Python object.
            const std::string from = file_name(src);
            const std::string to = file_name(dst);
            Handle handle;
            Settings{threads, check, ignore_warnings, discard_metadata, verify}.apply(handle);
            int code;
            {
                py::gil_scoped_release unlocked;
                code = tarvik_convert_file(handle.h, from.c_str(), to.c_str(), nullptr);
            }
            if (code != TARVIK_OK) handle.raise(code);
        },
        py::arg("src"), py::arg("dst"), py::kw_only(), py::arg("threads") = 1, py::arg("check") = false,
        py::arg("ignore_warnings") = false, py::arg("discard_metadata") = false, py::arg("verify") = false);
    m.def(
        "convert_stream",
        [](const py::object& src, const py::object& dst, long threads, bool check, bool ignore_warnings,
           bool discard_metadata, bool verify) {
            Handle handle;
            Settings{threads, check, ignore_warnings, discard_metadata, verify}.apply(handle);
            StreamObjects objects{src, dst, nullptr};
            int code;
            {
                py::gil_scoped_release unlocked;
                // One object serves as context for both callbacks, so whichever side fails first
                // fills the shared failure slot.
                code = tarvik_convert_stream(handle.h, read_object, &objects, write_object, &objects);
            }
            // Tested before the result code, so the caller sees the exception its own file object
            // raised and not the library's report of a failed read or write.
            if (objects.failure) std::rethrow_exception(objects.failure);
            if (code != TARVIK_OK) handle.raise(code);
        },
        py::arg("src"), py::arg("dst"), py::kw_only(), py::arg("threads") = 1, py::arg("check") = false,
        py::arg("ignore_warnings") = false, py::arg("discard_metadata") = false, py::arg("verify") = false);
    m.def(
        "info",
        [](const py::object& data) {
            Bytes input(data, "info()");
            tarvik_info info{};
            const int code = tarvik_get_info(input.data(), input.size(), &info, sizeof info);
            if (code != TARVIK_OK) {
                // This call uses no handle and so has no last message to ask for; the text is
                // chosen from the code alone.
                const char* what = code == TARVIK_ERROR_FORMAT        ? "filetype of input stream is unknown"
                                   : code == TARVIK_ERROR_UNSUPPORTED ? "a TVK file of another format version"
                                   : code == TARVIK_ERROR_CORRUPT
                                       ? "the header is damaged, or the data ends before it (give more of the file)"
                                       : tarvik_result_text(code);
                raise_error(code, 2, what);
            }
            // The order of the tuple is what callers unpack. Any kind other than TVK is reported
            // as JPEG, and the two flags are turned into Python bools.
            return py::make_tuple(info.kind == TARVIK_KIND_TVK ? "TVK" : "JPEG", info.width, info.height,
                                  info.components, bool(info.progressive), bool(info.has_check), info.jpeg_size);
        },
        py::arg("data"));
}
