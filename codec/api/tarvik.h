/*
 * tarvik.h: the Tarvik codec as a C library.
 *
 * Tarvik recompresses a JPEG file losslessly into a smaller TVK stream
 * (first bytes "JS") and restores the identical JPEG stream, byte for byte.
 * This header is the whole public interface of libtarvik; it is plain C and
 * can be included from C and C++.
 *
 * Introduction
 *
 *   A conversion runs on a handle (tarvik_handle), which keeps the outcome of
 *   its last call: a result code and the codec's message. A handle holds no
 *   image data between calls and can be reused for any number of them.
 *
 *   - tarvik_compress()   JPEG bytes -> TVK bytes
 *   - tarvik_decompress() TVK bytes  -> JPEG bytes
 *   - tarvik_convert()    either way, chosen by the input's first two bytes
 *                         (0xFF 0xD8 a JPEG stream, "JS" a TVK stream)
 *   - tarvik_convert_file() file to file, streamed by the codec; the
 *                         destination appears complete or not at all
 *
 *   Output buffers are allocated by the library and released by the caller
 *   with tarvik_free(). Nothing else the library returns needs freeing except
 *   the handle itself (tarvik_destroy()).
 *
 * Threads
 *
 *   Any number of handles may be used at once, each by one thread at a time:
 *   the codec has no global state and takes no locks. A handle must not be
 *   used by two threads at the same time. tarvik_result_text(),
 *   tarvik_is_error(), tarvik_is_warning(), tarvik_version_number() and
 *   tarvik_version_string() may be called from any thread at any time.
 *
 * Result codes
 *
 *   Every conversion returns a tarvik_result. TARVIK_OK (0) is success.
 *   Warnings (positive codes) say that the input is readable but unusual, so
 *   that its exact reconstruction is not certain to be meaningful (an unknown
 *   marker, data after the image, truncated scan data, ...); by default a
 *   warning stops the conversion. With ignore_warnings set the conversion
 *   goes on and returns TARVIK_OK; tarvik_last_level() then reports 1 and
 *   tarvik_last_message() the warning. Restoring a TVK stream made that way
 *   can meet the same warning (an unknown marker does), and then needs
 *   ignore_warnings too. Errors (negative codes) always stop the conversion.
 *   After any result other than TARVIK_OK no output buffer is returned and no
 *   destination file is left behind.
 *
 *   Example:
 *
 *     tarvik_handle* h = tarvik_create();
 *     void* tvk = NULL;
 *     size_t tvk_size = 0;
 *     int r = tarvik_compress(h, jpeg, jpeg_size, &tvk, &tvk_size, NULL);
 *     if (r != TARVIK_OK)
 *         fprintf(stderr, "%s: %s\n", tarvik_result_text(r), tarvik_last_message(h));
 *     else
 *         fwrite(tvk, 1, tvk_size, out);
 *     tarvik_free(tvk);
 *     tarvik_destroy(h);
 */
#ifndef TARVIK_H
#define TARVIK_H

#include <stddef.h>

#if defined(_WIN32) && defined(TARVIK_SHARED)
#  if defined(TARVIK_BUILDING_LIBRARY)
#    define TARVIK_API __declspec(dllexport)
#  else
#    define TARVIK_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define TARVIK_API __attribute__((visibility("default")))
#else
#  define TARVIK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ version */

#define TARVIK_VERSION_MAJOR 2
#define TARVIK_VERSION_MINOR 5
/* 205 for 2.5: major * 100 + minor. */
#define TARVIK_VERSION_NUMBER (TARVIK_VERSION_MAJOR * 100 + TARVIK_VERSION_MINOR)

/*! tarvik_version_number() :
 *  @return the TARVIK_VERSION_NUMBER of the library that is running, which can
 *  differ from the header's when the shared library was replaced. */
TARVIK_API unsigned tarvik_version_number(void);

/*! tarvik_version_string() :
 *  @return the codec's name and version, "Tarvik v2.5j": a constant string. */
TARVIK_API const char* tarvik_version_string(void);

/* ------------------------------------------------------------- result codes */

typedef enum tarvik_result {
    TARVIK_OK = 0,

    /* Warnings: the input is unusual; it converts only with ignore_warnings. */
    TARVIK_WARNING = 1,

    /* Errors. */
    TARVIK_ERROR_ARGUMENT = -1,    /* a required pointer is NULL, or the input is too large */
    TARVIK_ERROR_MEMORY = -2,      /* not enough memory */
    TARVIK_ERROR_IO = -3,          /* a file could not be opened, read, written or renamed */
    TARVIK_ERROR_FORMAT = -4,      /* the input is neither a JPEG nor a TVK stream */
    TARVIK_ERROR_WRONG_KIND = -5,  /* tarvik_compress got a TVK stream, tarvik_decompress a JPEG one */
    TARVIK_ERROR_UNSUPPORTED = -6, /* a JPEG or TVK feature this codec does not handle */
    TARVIK_ERROR_CORRUPT = -7,     /* the input is damaged or truncated */
    TARVIK_ERROR_VERIFY = -8       /* the verification restored other bytes than the input */
} tarvik_result;

/*! tarvik_result_text() :
 *  @return a fixed English text for a result code ("unknown result code" for
 *  any other number). The codec's own, more precise message of a conversion
 *  is tarvik_last_message(). */
TARVIK_API const char* tarvik_result_text(int code);

/*! tarvik_is_warning(), tarvik_is_error() :
 *  @return 1 when code is a warning (positive) or an error (negative), else 0. */
TARVIK_API int tarvik_is_warning(int code);
TARVIK_API int tarvik_is_error(int code);

/* ------------------------------------------------------------------ handles */

typedef struct tarvik_handle tarvik_handle;

/*! tarvik_create() :
 *  @return a new handle, or NULL when memory is short. Free it with
 *  tarvik_destroy(). */
TARVIK_API tarvik_handle* tarvik_create(void);

/*! tarvik_destroy() :
 *  Frees a handle. NULL is accepted and does nothing. */
TARVIK_API void tarvik_destroy(tarvik_handle* handle);

/*! tarvik_last_result(), tarvik_last_level(), tarvik_last_message() :
 *  The outcome of the handle's last conversion (TARVIK_OK, level 0 and ""
 *  before the first one).
 *  level: 0 nothing to report, 1 a warning (also one that ignore_warnings let
 *  through, with result TARVIK_OK), 2 an error.
 *  message: the codec's text, for example "unknown marker found: FF F7" or
 *  "filetype of input stream is unknown"; it stays valid until the next call
 *  on the handle or its destruction. A NULL handle gives TARVIK_ERROR_ARGUMENT,
 *  2 and "". */
TARVIK_API int tarvik_last_result(const tarvik_handle* handle);
TARVIK_API int tarvik_last_level(const tarvik_handle* handle);
TARVIK_API const char* tarvik_last_message(const tarvik_handle* handle);

/* ------------------------------------------------------------------ options */

/* Options of a conversion. An all-zero struct (or a NULL pointer where an
 * options pointer is asked for) is the default. */
typedef struct tarvik_options {
    /* Non-zero: a warning does not stop the conversion; only errors do. */
    int ignore_warnings;
    /* Non-zero: compression drops the metadata segments (EXIF, comments,
     * ...) that are not needed to rebuild the image. The restored JPEG then
     * differs from the original by those segments. */
    int discard_metadata;
    /* Non-zero: the output is converted back in memory and compared with the
     * input before it is returned; a difference gives TARVIK_ERROR_VERIFY.
     * (With discard_metadata a compressed file that had metadata cannot
     * verify.) */
    int verify;
} tarvik_options;

/* ------------------------------------------------------- memory conversions */

/*! tarvik_convert() :
 *  Converts src_size bytes at src: a JPEG stream (first bytes 0xFF 0xD8) is
 *  compressed, a TVK stream (first bytes "JS") restored.
 *  src is only read, and need not stay valid after the call.
 *  @return TARVIK_OK, with *dst pointing to the output (release it with
 *  tarvik_free(); it may be NULL for an empty output) and *dst_size its length;
 *  any other code on failure, with *dst = NULL and *dst_size = 0.
 *  dst and dst_size must not be NULL. options may be NULL.
 *  Note: inputs of 2 GiB or more are refused with TARVIK_ERROR_ARGUMENT. */
TARVIK_API int tarvik_convert(tarvik_handle* handle, const void* src, size_t src_size, void** dst,
                              size_t* dst_size, const tarvik_options* options);

/*! tarvik_compress(), tarvik_decompress() :
 *  As tarvik_convert(), but accept only one kind of input: a TVK stream given
 *  to tarvik_compress() or a JPEG stream given to tarvik_decompress() is
 *  refused with TARVIK_ERROR_WRONG_KIND, anything else with
 *  TARVIK_ERROR_FORMAT. */
TARVIK_API int tarvik_compress(tarvik_handle* handle, const void* src, size_t src_size, void** dst,
                               size_t* dst_size, const tarvik_options* options);
TARVIK_API int tarvik_decompress(tarvik_handle* handle, const void* src, size_t src_size, void** dst,
                                 size_t* dst_size, const tarvik_options* options);

/*! tarvik_free() :
 *  Releases an output buffer of the library. NULL is accepted. */
TARVIK_API void tarvik_free(void* buffer);

/* --------------------------------------------------------- file conversions */

/*! tarvik_convert_file() :
 *  Converts the file src_path into the file dst_path, the direction chosen
 *  by the first bytes as in tarvik_convert(). The codec reads and writes the
 *  files as streams; with verify, it converts and checks in memory and the
 *  file is written after the check. The output is written to a new file
 *  beside dst_path and renamed to dst_path only when the conversion (and,
 *  with verify, its check) succeeded, replacing a file of that name, and it
 *  takes src_path's modification time and permission bits: dst_path receives the
 *  whole output or is left as it was. src_path is never changed unless it is
 *  also dst_path.
 *  Paths are UTF-8 (on Windows too: they are opened as UTF-16 names).
 *  @return TARVIK_OK or a failure code as for tarvik_convert(). */
TARVIK_API int tarvik_convert_file(tarvik_handle* handle, const char* src_path, const char* dst_path,
                                   const tarvik_options* options);

#ifdef __cplusplus
}
#endif

#endif /* TARVIK_H */
