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
 *   - tarvik_convert_stream() from a read callback to a write callback
 *   - tarvik_get_info()   a file's kind, size in pixels, components, coding
 *                         and check tag from its first bytes, without
 *                         converting it
 *
 *   Settings live in the handle (tarvik_set_option()) and hold for every
 *   later conversion on it; the options struct of the first calls still
 *   works beside them.
 *
 *   Output buffers are allocated by the library and released by the caller
 *   with tarvik_free(). Nothing else the library returns needs freeing except
 *   the handle itself (tarvik_destroy()).
 *
 * Threads
 *
 *   Any number of handles may be used at once, each by one thread at a time.
 *   Everything a conversion works on lives in its handle, with one exception:
 *   the library keeps one process-wide table of the temporary files that
 *   tarvik_convert_file() is writing at the moment (the new files beside each
 *   dst_path; 2048 at most, more are written but not entered), so that a
 *   program built on the codec, such as the tarvik tool, can remove them when
 *   a signal ends it; no call of this interface reads the table. A name enters
 *   it before its file is created and leaves it once the file has been renamed
 *   or removed, under one lock shared by all handles and held only for those
 *   steps, and an atomic counter shared by all handles makes those names
 *   differ. Besides that the library keeps only what does not change once made
 *   on first use (constant tables, the choice of code for the processor, the
 *   process's umask on POSIX, the version text, the clock origin of timing
 *   lines) and a sink for timing lines that only such a program installs: none
 *   is installed here, so the library prints nothing. A handle must not be
 *   used by two threads at the same time. tarvik_result_text(),
 *   tarvik_is_error(), tarvik_is_warning(), tarvik_version_number(),
 *   tarvik_version_string(), tarvik_get_info() and tarvik_compress_bound() may
 *   be called from any thread at any time. With TARVIK_OPTION_THREADS above 1
 *   a compression runs on worker threads of its own, started and joined inside
 *   the call; the callbacks of tarvik_convert_stream() are always called on
 *   the caller's thread.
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

/* The library's version, MAJOR.MINOR.PATCH (TARVIK_VERSION_TEXT "2.5.10"),
 * from tarvik_version.h beside this header: TARVIK_VERSION_MAJOR,
 * TARVIK_VERSION_MINOR, TARVIK_VERSION_PATCH. Versions of one major number
 * are compatible (the shared library is libtarvik.so.MAJOR); a higher minor
 * number may add calls, options and fields of tarvik_info. */
#include "tarvik_version.h"
/* 205 for 2.5.x: major * 100 + minor (the patch number adds no interface). */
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
    TARVIK_ERROR_MEMORY = -2,      /* memory ran out ("out of memory error"): the input may be fine */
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
 * options pointer is asked for) is the default, or what tarvik_set_option()
 * set on the handle: a non-zero field turns its option on for the call. */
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

/* --------------------------------------------------------- handle settings */

typedef enum tarvik_option {
    /* Threads for one compression: 1 (the default) the calling thread alone,
     * 2 .. 64 that many, 0 one per logical processor (at most 64). The
     * output does not depend on it; restoring is serial whatever the value. */
    TARVIK_OPTION_THREADS = 1,
    /* Non-zero: compressing writes the integrity tag, a hash of the JPEG
     * file that restoring will produce (and its size), which restoring
     * checks. Off by default (the tarvik tool turns it on). A file that
     * converted with a warning or whose metadata was discarded is written
     * without the tag. Restoring checks a tag whatever this value. */
    TARVIK_OPTION_CHECK = 2,
    /* As the fields of tarvik_options of the same names (0 or non-zero). */
    TARVIK_OPTION_IGNORE_WARNINGS = 3,
    TARVIK_OPTION_DISCARD_METADATA = 4,
    TARVIK_OPTION_VERIFY = 5
} tarvik_option;

/*! tarvik_set_option() :
 *  Sets one option of the handle for all its later conversions (a new
 *  handle has every option at 0, threads at 1). A non-zero field of an
 *  options struct given to a call turns that option on for the call as
 *  well. The handle's last outcome is left as it was.
 *  @return TARVIK_OK, or TARVIK_ERROR_ARGUMENT for a NULL handle, an unknown
 *  option or a value out of its range (the setting is then unchanged). */
TARVIK_API int tarvik_set_option(tarvik_handle* handle, tarvik_option option, long value);

/*! tarvik_last_errno() :
 *  @return the system's errno of the failure behind the handle's last
 *  TARVIK_ERROR_IO (a file that could not be opened, read, written or
 *  renamed, or the errno a stream callback left when it failed; EIO when the
 *  callback set none), 0 after any other outcome or for a NULL handle. */
TARVIK_API int tarvik_last_errno(const tarvik_handle* handle);

/* -------------------------------------------------------------- information */

typedef enum tarvik_kind {
    TARVIK_KIND_JPEG = 1,  /* first bytes 0xFF 0xD8 */
    TARVIK_KIND_TVK = 2    /* first bytes "JS" */
} tarvik_kind;

/* What tarvik_get_info() finds. Fields are only ever appended to this
 * struct: a caller built with an older header passes a smaller size and
 * gets the fields it knows. */
typedef struct tarvik_info {
    int kind;                     /* a tarvik_kind */
    unsigned width;               /* size in pixels */
    unsigned height;              /* (0 in a JPEG that defines it later, in a DNL segment) */
    int components;               /* 1 grey, 3 colour (YCbCr), 4 CMYK or YCCK */
    int progressive;              /* 1 progressive coding, 0 sequential */
    int has_check;                /* 1 a TVK file with the integrity tag */
    unsigned long long jpeg_size; /* the restored JPEG's size where the tag records it, else 0 */
} tarvik_info;

/*! tarvik_get_info() :
 *  Reads the facts of a JPEG or TVK stream from its first size bytes at
 *  data: of a JPEG stream the segments up to its frame header; of a TVK
 *  stream its plain bytes and the compressed JPEG header that opens its
 *  body (the coefficient data is not decoded, so this is fast whatever the
 *  file's size). The bytes needed are the JPEG's segments before the image
 *  (a few hundred bytes, or as much as the metadata holds), or for a TVK
 *  file about that much once compressed; the whole stream always does.
 *  The caller zero-fills *info and passes sizeof(tarvik_info) as info_size;
 *  the library writes at most info_size bytes into it. data is only read.
 *  Needs no handle and may be called from any thread.
 *  @return TARVIK_OK with *info filled; TARVIK_ERROR_ARGUMENT (data or info
 *  NULL), TARVIK_ERROR_FORMAT (neither kind), TARVIK_ERROR_UNSUPPORTED (a
 *  TVK file of another format version), TARVIK_ERROR_MEMORY, or
 *  TARVIK_ERROR_CORRUPT: the header is damaged or the bytes end before it
 *  (pass more of the stream). */
TARVIK_API int tarvik_get_info(const void* data, size_t size, tarvik_info* info, size_t info_size);

/*! tarvik_compress_bound() :
 *  @return the largest TVK stream that compressing a JPEG stream of
 *  jpeg_size bytes can produce (integrity tag included), for callers that
 *  size a buffer beforehand; 0 for inputs too large to convert (2 GiB or
 *  more). */
TARVIK_API size_t tarvik_compress_bound(size_t jpeg_size);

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

/* ------------------------------------------------------- stream conversions */

/* Callbacks of tarvik_convert_stream(). ctx is the caller's pointer, handed
 * back as it was given.
 * read: fills buffer with up to size bytes of input; returns the number of
 * bytes read (fewer than asked is fine), 0 at the end of the input, or a
 * negative number on failure.
 * write: takes size bytes of output at data (valid only during the call);
 * returns size when all were taken, anything else on failure. */
typedef long (*tarvik_read_fn)(void* ctx, void* buffer, size_t size);
typedef long (*tarvik_write_fn)(void* ctx, const void* data, size_t size);

/*! tarvik_convert_stream() :
 *  Converts the stream that read gives into the one handed to write, the
 *  direction chosen by its first bytes as in tarvik_convert(), with the
 *  handle's options (tarvik_set_option()).
 *  The codec needs a whole image before it can give the first output byte:
 *  the input is read to its end (2 GiB at most), converted (and verified,
 *  with TARVIK_OPTION_VERIFY), and only then handed to write, in pieces of
 *  at most 1 MiB. So a failed conversion writes nothing; only a failing
 *  write itself leaves what the earlier writes took.
 *  Both callbacks are called on the caller's thread, never after the call
 *  returns; the library neither opens nor closes anything of the caller's.
 *  @return TARVIK_OK, or a failure code as for tarvik_convert(); a failed
 *  read or write gives TARVIK_ERROR_IO (see tarvik_last_errno()), an input
 *  of 2 GiB or more TARVIK_ERROR_ARGUMENT. */
TARVIK_API int tarvik_convert_stream(tarvik_handle* handle, tarvik_read_fn read, void* read_ctx,
                                     tarvik_write_fn write, void* write_ctx);

#ifdef __cplusplus
}
#endif

#endif /* TARVIK_H */
