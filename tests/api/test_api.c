/* The public C interface, used from C: memory and file conversions, result
 * codes and texts, warnings against errors, and what a failure leaves; a
 * file's facts without converting it, settings by key, conversions through
 * callbacks and the errno of a failed one.
 *
 * usage: test_api SAMPLE.jpg [PROGRESSIVE.jpg] */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#define rmdir _rmdir
#define unlink _unlink
#else
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tarvik.h"

/* Both counters are plain ints that CHECK updates on the main thread. The workers in test_threads
   count mismatches in their own structs instead, so no lock is needed here. */
static int failures = 0;
static int checks = 0;

/* A failed check is counted and printed, and the test goes on, so one run shows several failures.
   The do/while wrapper makes the macro a single statement, which lets it stand as the unbraced
   body of a for or if. */
#define CHECK(cond)                                                        \
    do {                                                                   \
        ++checks;                                                          \
        if (!(cond)) {                                                     \
            ++failures;                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                  \
    } while (0)

/* Bytes on the heap with their length. Whoever receives one from read_file releases data with
   free, not with tarvik_free. */
typedef struct {
    unsigned char* data;
    size_t size;
} buffer;

/* Finds the length by seeking to the end, then reads everything in one call. A file that cannot be
   opened gives {NULL, 0}, while an empty one gives a non-null data pointer with size 0, because at
   least one byte is allocated. */
static buffer read_file(const char* path) {
    buffer b = {NULL, 0};
    FILE* f = fopen(path, "rb");
    if (!f) return b;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    b.data = malloc(n > 0 ? (size_t)n : 1);
    b.size = fread(b.data, 1, (size_t)n, f);
    fclose(f);
    return b;
}

/* A file that cannot be opened is passed over silently. The checks on later conversions are what
   would reveal the missing input. */
static void write_file(const char* path, const void* data, size_t size) {
    FILE* f = fopen(path, "wb");
    if (!f) return;
    fwrite(data, 1, size, f);
    fclose(f);
}

/* Sizes are compared first, so memcmp stays inside both buffers. For two empty buffers it is not
   called at all, and their pointers may then be NULL. */
static int same_bytes(buffer a, const void* data, size_t size) {
    return a.size == size && (size == 0 || memcmp(a.data, data, size) == 0);
}

/* A new empty folder under the system's temporary folder; false if none. */
static int make_temp_dir(char* dir, size_t capacity) {
    /* Tries TMPDIR, then TEMP, then /tmp. A variable that is set but empty counts as unset,
       otherwise the folder would land directly under the root. */
    const char* base = getenv("TMPDIR");
    if (!base || !*base) base = getenv("TEMP");
    if (!base || !*base) base = "/tmp";
    /* The trailing XXXXXX is the template that the next call replaces in place, so dir holds the
       real folder name afterwards. */
    snprintf(dir, capacity, "%s/tarvik-api-XXXXXX", base);
#ifdef _WIN32
    /* _mktemp only makes up a name, so the folder has to be created separately. */
    return _mktemp(dir) != NULL && _mkdir(dir) == 0;
#else
    /* mkdtemp both picks the name and creates the folder. */
    return mkdtemp(dir) != NULL;
#endif
}

/* Counts the names in a folder apart from "." and "..". It returns -1 when the folder cannot be
   opened, a value that matches no expected count, so the caller's check fails. */
static int entries_in(const char* dir) {
    int n = 0;
    DIR* d = opendir(dir);
    struct dirent* e;
    if (!d) return -1;
    while ((e = readdir(d)) != NULL)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
    closedir(d);
    return n;
}

/* Checks that the header's version macros agree with the built library, and that each listed code
   has a distinct text and the right class. It uses no handle, so it leaves the fresh one untouched
   for test_round_trips. */
static void test_version_and_codes(void) {
    static const int codes[] = {TARVIK_OK,
                                TARVIK_WARNING,
                                TARVIK_ERROR_ARGUMENT,
                                TARVIK_ERROR_MEMORY,
                                TARVIK_ERROR_IO,
                                TARVIK_ERROR_FORMAT,
                                TARVIK_ERROR_WRONG_KIND,
                                TARVIK_ERROR_UNSUPPORTED,
                                TARVIK_ERROR_CORRUPT,
                                TARVIK_ERROR_VERIFY};
    const size_t n = sizeof codes / sizeof codes[0];
    size_t i, j;
    CHECK(tarvik_version_number() == TARVIK_VERSION_NUMBER);
    /* The patch level has no part in the number: major 2 with minor 5 would give 2 * 100 + 5 =
       205, whatever the patch. */
    CHECK(TARVIK_VERSION_NUMBER == TARVIK_VERSION_MAJOR * 100 + TARVIK_VERSION_MINOR);
    {
        char text[32];
        snprintf(text, sizeof text, "%d.%d.%d", TARVIK_VERSION_MAJOR, TARVIK_VERSION_MINOR, TARVIK_VERSION_PATCH);
        CHECK(strcmp(text, TARVIK_VERSION_TEXT) == 0);
    }
    /* This text is spelled out rather than built from the macros, so it has to be edited along
       with the library's version. */
    CHECK(strcmp(tarvik_version_string(), "Tarvik v2.5j") == 0);
    for (i = 0; i < n; ++i) {
        const char* text = tarvik_result_text(codes[i]);
        CHECK(text != NULL && *text != '\0');
        /* 12345 is none of the listed codes. Its text must still be a valid string, as strcmp
           reads it, and must differ from the text of each real code. */
        CHECK(strcmp(text, tarvik_result_text(12345)) != 0);
        /* Comparing only with earlier entries covers each pair once, which is 45 comparisons for
           the ten codes. */
        for (j = 0; j < i; ++j) CHECK(strcmp(text, tarvik_result_text(codes[j])) != 0);
        /* The comparison on the right yields exactly 0 or 1, so the library must return exactly
           those values too, not just any nonzero number for true. */
        CHECK(tarvik_is_warning(codes[i]) == (codes[i] == TARVIK_WARNING));
        /* Errors are the negative codes. TARVIK_OK and TARVIK_WARNING must both lie outside that
           range. */
        CHECK(tarvik_is_error(codes[i]) == (codes[i] < 0));
    }
    CHECK(!tarvik_is_error(TARVIK_OK) && !tarvik_is_warning(TARVIK_OK));
}

/* Has to be the first test that uses the handle, because its opening check expects a handle with
   no result, level or message from an earlier conversion. */
static void test_round_trips(tarvik_handle* h, buffer jpeg) {
    void* tvk = NULL;
    void* back = NULL;
    size_t tvk_size = 0, back_size = 0;
    /* The three fields are, in order, ignore warnings, discard metadata and verify. The other
       positional initializers in these tests rely on the same order. */
    tarvik_options verify = {0, 0, 1};

    CHECK(tarvik_last_result(h) == TARVIK_OK && tarvik_last_level(h) == 0 && *tarvik_last_message(h) == '\0');
    CHECK(tarvik_compress(h, jpeg.data, jpeg.size, &tvk, &tvk_size, NULL) == TARVIK_OK);
    /* A TVK file starts with the bytes "JS". The sample must be one that really shrinks, since the
       output has to be smaller than the input. */
    CHECK(tvk != NULL && tvk_size > 3 && memcmp(tvk, "JS", 2) == 0 && tvk_size < jpeg.size);
    CHECK(tarvik_last_level(h) == 0);
    CHECK(tarvik_decompress(h, tvk, tvk_size, &back, &back_size, NULL) == TARVIK_OK);
    CHECK(same_bytes(jpeg, back, back_size));
    tarvik_free(back);
    back = NULL;

    /* tarvik_convert decides by the first bytes, both ways, with or without verification. */
    CHECK(tarvik_convert(h, tvk, tvk_size, &back, &back_size, &verify) == TARVIK_OK);
    CHECK(same_bytes(jpeg, back, back_size));
    tarvik_free(back);
    CHECK(tarvik_convert(h, jpeg.data, jpeg.size, &back, &back_size, &verify) == TARVIK_OK);
    /* The output must match the earlier tarvik_compress result byte for byte, so verification may
       check the output but not alter it. */
    CHECK(back_size == tvk_size && memcmp(back, tvk, tvk_size) == 0);
    tarvik_free(back);
    tarvik_free(tvk);
}

/* Every failure returns its code, the codec's text, and no buffer. */
static void test_failures(tarvik_handle* h, buffer jpeg) {
    /* One row per bad input. The loop below picks the function from direction, passes the row's
       options, and then applies the same checks to every row. */
    struct failure_case {
        const char* name;
        const unsigned char* input;
        size_t size;
        int direction; /* 0 convert, 1 compress, 2 decompress */
        tarvik_options options;
        /* 0 stands for "some error, whichever code": the loop then only asks tarvik_is_error.
           TARVIK_OK can therefore not be expected through this table. */
        int expected;
        const char* message; /* the codec's text, or NULL for any non-empty one */
    };
    /* The array is 7 bytes long with its terminating zero, so the rows pass an explicit length of
       6. The empty-input row uses the same valid pointer with length 0, which must be reported as
       an unknown format and not as a bad argument. */
    static const unsigned char gif[] = "GIF89a";
    static const unsigned char js_only[] = {0x4A, 0x53};
    /* Starts like a TVK file, so it gets past the check of the first bytes and fails later, inside
       the decoder. */
    static const unsigned char js_damaged[] = {0x4A, 0x53, 0x19, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x13, 0x37, 0x00, 0x00};
    unsigned char* tvk_jpeg = jpeg.data; /* a JPEG handed to tarvik_decompress */
    /* The sample declared arithmetic-coded (SOF9), and with 12-bit samples. */
    unsigned char* arithmetic = malloc(jpeg.size);
    unsigned char* twelve_bit = malloc(jpeg.size);
    /* The search starts at 2, behind the start-of-image marker, and looks for FF C0, the frame
       header of a baseline JPEG. The sample therefore has to be baseline. From sof on, the bytes
       are FF, C0, two length bytes, then the sample precision. */
    size_t sof = 2;
    while (sof + 4 < jpeg.size && !(jpeg.data[sof] == 0xFF && jpeg.data[sof + 1] == 0xC0)) ++sof;
    memcpy(arithmetic, jpeg.data, jpeg.size);
    memcpy(twelve_bit, jpeg.data, jpeg.size);
    /* C0 becomes C9 in the marker's second byte, which declares arithmetic coding while the image
       data stays as it was. */
    arithmetic[sof + 1] = 0xC9;
    /* Offset 4 is the precision byte, behind the two marker bytes and the two length bytes. */
    twelve_bit[sof + 4] = 12;
    void* tvk = NULL;
    size_t tvk_size = 0;
    size_t i;
    /* Makes the valid TVK file that the table uses whole as the wrong kind for compressing, and
       cut in half as a truncated input. */
    CHECK(tarvik_compress(h, jpeg.data, jpeg.size, &tvk, &tvk_size, NULL) == TARVIK_OK);
    {
        /* The table is built at run time because its rows hold pointers and sizes from this call.
           The truncated and damaged rows ignore warnings, so what stops them must be a real error
           and not a mere warning. */
        const struct failure_case cases[] = {
            {"unknown kind", gif, 6, 0, {0, 0, 0}, TARVIK_ERROR_FORMAT, "filetype of input stream is unknown"},
            {"empty input", gif, 0, 0, {0, 0, 0}, TARVIK_ERROR_FORMAT, "filetype of input stream is unknown"},
            {"one byte", jpeg.data, 1, 1, {0, 0, 0}, TARVIK_ERROR_FORMAT, "filetype of input stream is unknown"},
            {"TVK to compress", tvk, tvk_size, 1, {0, 0, 0}, TARVIK_ERROR_WRONG_KIND, NULL},
            {"JPEG to decompress", tvk_jpeg, jpeg.size, 2, {0, 0, 0}, TARVIK_ERROR_WRONG_KIND, NULL},
            {"truncated JPEG", jpeg.data, jpeg.size / 2, 0, {1, 0, 0}, TARVIK_ERROR_CORRUPT,
             "unexpected end of data encountered"},
            {"magic only", js_only, 2, 2, {0, 0, 0}, TARVIK_ERROR_CORRUPT,
             "unexpected end of file, version byte missing"},
            {"damaged TVK", js_damaged, sizeof js_damaged, 0, {1, 0, 0}, 0, NULL},
            {"truncated TVK", tvk, tvk_size / 2, 2, {1, 0, 0}, TARVIK_ERROR_CORRUPT, NULL},
            {"arithmetic coding", arithmetic, jpeg.size, 1, {0, 0, 0}, TARVIK_ERROR_UNSUPPORTED,
             "sof9 marker found, image is coded arithm. sequential"},
            {"12-bit samples", twelve_bit, jpeg.size, 1, {0, 0, 0}, TARVIK_ERROR_UNSUPPORTED,
             "12 bit data precision is not supported"},
            /* Metadata dropped on the way in cannot come back: the check sees it. */
            {"verify after discarding", jpeg.data, jpeg.size, 1, {0, 1, 1}, TARVIK_ERROR_VERIFY, "Verify failed"},
        };
        for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            const struct failure_case* c = &cases[i];
            /* Deliberately wrong starting values. If they were NULL and 0 already, the check
               further down could not tell whether the library had cleared them. */
            void* out = (void*)1;
            size_t out_size = 99;
            int r = c->direction == 1   ? tarvik_compress(h, c->input, c->size, &out, &out_size, &c->options)
                    : c->direction == 2 ? tarvik_decompress(h, c->input, c->size, &out, &out_size, &c->options)
                                        : tarvik_convert(h, c->input, c->size, &out, &out_size, &c->options);
            if (c->expected != 0) {
                /* CHECK prints only the condition, so the row's name and the code actually
                   returned are printed here first. */
                if (r != c->expected) fprintf(stderr, "%s: got %d (%s)\n", c->name, r, tarvik_last_message(h));
                CHECK(r == c->expected);
            } else {
                CHECK(tarvik_is_error(r));
            }
            CHECK(out == NULL && out_size == 0);
            /* The handle must remember the very code that was returned, so a caller can ask for it
               later. */
            CHECK(tarvik_last_result(h) == r);
            /* The levels seen in these tests are 0 for nothing to report, 1 for a warning and 2
               for an error. */
            CHECK(tarvik_last_level(h) == 2);
            if (c->message) {
                if (strcmp(tarvik_last_message(h), c->message) != 0)
                    fprintf(stderr, "%s: message \"%s\"\n", c->name, tarvik_last_message(h));
                CHECK(strcmp(tarvik_last_message(h), c->message) == 0);
            } else {
                CHECK(*tarvik_last_message(h) != '\0');
            }
        }
    }
    /* Buffers made by the library go back through tarvik_free, while those from malloc in this
       function go through free. The two must not be mixed. */
    tarvik_free(tvk);
    free(arithmetic);
    free(twelve_bit);
    {
        void* out = NULL;
        size_t out_size = 0;
        /* Without a handle there is nowhere to store a result, so the return value alone has to
           report the error. */
        CHECK(tarvik_convert(NULL, jpeg.data, jpeg.size, &out, &out_size, NULL) == TARVIK_ERROR_ARGUMENT);
        CHECK(out == NULL);
        CHECK(tarvik_convert(h, jpeg.data, jpeg.size, NULL, &out_size, NULL) == TARVIK_ERROR_ARGUMENT);
        /* A null input with a nonzero length is a bad argument, unlike the empty input in the
           table, which has a valid pointer. */
        CHECK(tarvik_convert(h, NULL, 10, &out, &out_size, NULL) == TARVIK_ERROR_ARGUMENT);
        /* Asking about a null handle gives an error code and an empty string, not a null pointer,
           so the message can be read without a test. */
        CHECK(tarvik_last_result(NULL) == TARVIK_ERROR_ARGUMENT && *tarvik_last_message(NULL) == '\0');
    }
}

/* A warning stops a conversion by default and is only reported with
 * ignore_warnings; the result then restores to the same unusual bytes. */
static void test_warnings(tarvik_handle* h, buffer jpeg) {
    /* A well-formed segment with an unknown marker: FF F7, then the length 4, which counts its own
       two bytes plus the two payload bytes 'a' and 'b'. */
    static const unsigned char unknown_segment[] = {0xFF, 0xF7, 0x00, 0x04, 'a', 'b'};
    buffer odd;
    /* Searches from behind the start-of-image marker for FF DA, the start of scan. The segment
       goes just before it, where a decoder still expects header segments. */
    size_t sos = 2;
    void* out = NULL;
    void* back = NULL;
    size_t out_size = 0, back_size = 0;
    tarvik_options ignore = {1, 0, 0};
    while (sos + 1 < jpeg.size && !(jpeg.data[sos] == 0xFF && jpeg.data[sos + 1] == 0xDA)) ++sos;
    /* The new file is the bytes before sos, the 6 bytes of the segment, and then the rest from sos
       on. The three copies below follow that order. */
    odd.size = jpeg.size + sizeof unknown_segment;
    odd.data = malloc(odd.size);
    memcpy(odd.data, jpeg.data, sos);
    memcpy(odd.data + sos, unknown_segment, sizeof unknown_segment);
    memcpy(odd.data + sos + sizeof unknown_segment, jpeg.data + sos, jpeg.size - sos);

    CHECK(tarvik_compress(h, odd.data, odd.size, &out, &out_size, NULL) == TARVIK_WARNING);
    CHECK(out == NULL && out_size == 0);
    CHECK(tarvik_last_level(h) == 1);
    CHECK(strcmp(tarvik_last_message(h), "unknown marker found: FF F7") == 0);

    CHECK(tarvik_compress(h, odd.data, odd.size, &out, &out_size, &ignore) == TARVIK_OK);
    CHECK(tarvik_last_result(h) == TARVIK_OK);
    /* The result is now TARVIK_OK, yet the level stays 1 and the message stays too. A caller who
       ignores warnings has to ask for the level to learn that there was one. */
    CHECK(tarvik_last_level(h) == 1);
    CHECK(strcmp(tarvik_last_message(h), "unknown marker found: FF F7") == 0);
    /* Restoring meets the same marker: it too converts only with warnings ignored. */
    CHECK(tarvik_decompress(h, out, out_size, &back, &back_size, NULL) == TARVIK_WARNING);
    CHECK(back == NULL);
    CHECK(tarvik_decompress(h, out, out_size, &back, &back_size, &ignore) == TARVIK_OK);
    /* Compared with the altered file and not with the sample, so the unknown segment itself must
       survive the round trip. */
    CHECK(same_bytes(odd, back, back_size));
    CHECK(tarvik_last_level(h) == 1);
    tarvik_free(back);
    tarvik_free(out);
    free(odd.data);
}

/* File to file: the destination gets the whole output or stays as it was,
 * and nothing else is left in its folder. */
static void test_files(tarvik_handle* h, buffer jpeg) {
    /* dir is smaller than the paths so that each suffix fits. The longest,
       "/no/such/folder/out.tvk", has 23 characters: 399 + 23 and the closing zero make 423, below
       512. */
    char dir[400];
    char src[512], tvk[512], back[512], bad[512], keep[512], missing[512];
    buffer b;
    tarvik_options verify = {0, 0, 1};
    if (!make_temp_dir(dir, sizeof dir)) {
        /* A negated string literal is always 0, so this records a failure and prints the text as
           the reason. */
        CHECK(!"temporary folder");
        return;
    }
    snprintf(src, sizeof src, "%s/in.jpg", dir);
    snprintf(tvk, sizeof tvk, "%s/in.tvk", dir);
    snprintf(back, sizeof back, "%s/back.jpg", dir);
    snprintf(bad, sizeof bad, "%s/bad.jpg", dir);
    snprintf(keep, sizeof keep, "%s/keep.tvk", dir);
    /* The parent folders do not exist, so the path fails both as a source and as a destination. */
    snprintf(missing, sizeof missing, "%s/no/such/folder/out.tvk", dir);
    write_file(src, jpeg.data, jpeg.size);
    write_file(bad, jpeg.data, jpeg.size / 2);
    /* 12 is the length of the text without its closing zero. The file serves twice: as a
       destination that must survive, and as an input of neither kind. */
    write_file(keep, "old contents", 12);

    CHECK(tarvik_convert_file(h, src, tvk, &verify) == TARVIK_OK);
    CHECK(tarvik_convert_file(h, tvk, back, NULL) == TARVIK_OK);
#ifndef _WIN32
    {
        /* The output has the permissions of any new file, not a private temporary's. */
        struct stat st;
        /* umask can only be read by setting it, so a throwaway value is set and the old one put
           back at once. The mask belongs to the whole process, which is fine here because
           test_threads starts its threads later. */
        const mode_t mask = umask(022);
        umask(mask);
        /* With the common mask 022, for example, this expects 0666 & ~022 = 0644. */
        CHECK(stat(back, &st) == 0 && (st.st_mode & 0777) == (0666 & ~mask));
    }
#endif
    b = read_file(back);
    CHECK(same_bytes(jpeg, b.data, b.size));
    free(b.data);
    /* Replacing an existing file works. */
    CHECK(tarvik_convert_file(h, tvk, back, NULL) == TARVIK_OK);
    /* The five are in.jpg, in.tvk, back.jpg, bad.jpg and keep.tvk. Another file written by this
       test would change the count here and at the end. */
    CHECK(entries_in(dir) == 5);

    /* A failed conversion leaves the old destination as it was. */
    CHECK(tarvik_convert_file(h, bad, keep, NULL) == TARVIK_ERROR_CORRUPT);
    b = read_file(keep);
    CHECK(same_bytes(b, "old contents", 12));
    free(b.data);
    /* The source is the text file. This must fail on its contents, before the good in.tvk is
       replaced. */
    CHECK(tarvik_convert_file(h, keep, tvk, NULL) == TARVIK_ERROR_FORMAT);
    /* Here the failure comes late: the sample is compressed without its metadata and only the
       verification refuses it. The destination must be untouched even then. */
    CHECK(tarvik_convert_file(h, src, keep, &(tarvik_options){0, 1, 1}) == TARVIK_ERROR_VERIFY);
    b = read_file(keep);
    CHECK(same_bytes(b, "old contents", 12));
    free(b.data);
    CHECK(tarvik_convert_file(h, missing + 0, tvk, NULL) == TARVIK_ERROR_IO);
    CHECK(tarvik_convert_file(h, src, missing, NULL) == TARVIK_ERROR_IO);
    CHECK(tarvik_convert_file(h, NULL, tvk, NULL) == TARVIK_ERROR_ARGUMENT);
    /* An empty path is rejected as a bad argument, just like a null one, and not reported as an
       I/O error. */
    CHECK(tarvik_convert_file(h, src, "", NULL) == TARVIK_ERROR_ARGUMENT);
    /* No partial or temporary file anywhere. */
    CHECK(entries_in(dir) == 5);

    /* rmdir removes only an empty folder, so the five files have to go first. */
    unlink(src);
    unlink(tvk);
    unlink(back);
    unlink(bad);
    unlink(keep);
    rmdir(dir);
}

#ifndef _WIN32
/* Handles on several threads at once: each thread its own handle, every
 * result the same bytes as on one thread. */
typedef struct {
    /* jpeg and tvk point to memory shared by all workers, which only read it. */
    buffer jpeg;
    const void* tvk;
    size_t tvk_size;
    /* Written by the one worker that owns this struct, and read by the main thread only after
       joining that worker. */
    int mismatches;
} thread_work;

/* Thread body: 20 round trips on a handle of its own, each compared with the single-threaded
   result. It counts mismatches instead of using CHECK, whose counters are not protected. */
static void* convert_repeatedly(void* arg) {
    thread_work* w = arg;
    tarvik_handle* h = tarvik_create();
    int i;
    for (i = 0; i < 20; ++i) {
        void* out = NULL;
        void* back = NULL;
        size_t out_size = 0, back_size = 0;
        /* The order matters, since || stops at the first mismatch: out is compared only after a
           successful compression and only if the sizes agree. A bad round counts once, however
           much of it is wrong. */
        if (tarvik_compress(h, w->jpeg.data, w->jpeg.size, &out, &out_size, NULL) != TARVIK_OK ||
            out_size != w->tvk_size || memcmp(out, w->tvk, out_size) != 0 ||
            tarvik_decompress(h, out, out_size, &back, &back_size, NULL) != TARVIK_OK ||
            !same_bytes(w->jpeg, back, back_size))
            ++w->mismatches;
        tarvik_free(out);
        tarvik_free(back);
    }
    tarvik_destroy(h);
    return NULL;
}

/* Six workers with 20 rounds each make 120 round trips. The reference output is made first on the
   main thread and may be freed only after every join, because the workers compare against it. */
static void test_threads(tarvik_handle* h, buffer jpeg) {
    enum { THREADS = 6 };
    pthread_t threads[THREADS];
    thread_work work[THREADS];
    void* tvk = NULL;
    size_t tvk_size = 0;
    int i;
    CHECK(tarvik_compress(h, jpeg.data, jpeg.size, &tvk, &tvk_size, NULL) == TARVIK_OK);
    for (i = 0; i < THREADS; ++i) {
        work[i].jpeg = jpeg;
        work[i].tvk = tvk;
        work[i].tvk_size = tvk_size;
        work[i].mismatches = 0;
        CHECK(pthread_create(&threads[i], NULL, convert_repeatedly, &work[i]) == 0);
    }
    for (i = 0; i < THREADS; ++i) {
        pthread_join(threads[i], NULL);
        CHECK(work[i].mismatches == 0);
    }
    tarvik_free(tvk);
}
#endif

/* ---------------------------------------------------------------- additions */

/* A stream over a buffer, handed out piece by piece (odd sizes, to cross
 * every boundary), or failing after fail_after calls with fail_errno. */
typedef struct {
    /* The bytes are borrowed. read_piece only advances pos, so setting pos back to 0 replays the
       same stream. */
    const unsigned char* data;
    size_t size;
    size_t pos;
    size_t piece;
    /* Counted only while fail_after is 0 or more, because the test in read_piece stops before the
       increment otherwise. */
    int calls;
    int fail_after; /* < 0: never */
    int fail_errno;
} source;

/* Hands out the smallest of three amounts: what is left, the piece size and the room offered. At
   the end nothing is left, so it returns 0, which marks the end of the stream, while -1 marks a
   failure. */
static long read_piece(void* ctx, void* out, size_t size) {
    source* s = ctx;
    size_t n = s->size - s->pos;
    /* The count is compared before it goes up, so fail_after = 3 lets calls 0, 1 and 2 through and
       fails the fourth. */
    if (s->fail_after >= 0 && s->calls++ >= s->fail_after) {
        errno = s->fail_errno;
        return -1;
    }
    if (n > s->piece) n = s->piece;
    if (n > size) n = size;
    memcpy(out, s->data + s->pos, n);
    s->pos += n;
    return (long)n;
}

typedef struct {
    /* Grows with each write. The test that owns the sink releases it with free. */
    unsigned char* data;
    size_t size;
    int calls;
    int fail_after; /* < 0: never */
} sink;

/* Appends everything it is given. Its failure is a return of 0, less than the size asked for, and
   errno is left alone, which is how test_streams gets the case without an errno. calls counts only
   the writes that were accepted. */
static long write_all(void* ctx, const void* data, size_t size) {
    sink* k = ctx;
    if (k->fail_after >= 0 && k->calls >= k->fail_after) return 0;
    ++k->calls;
    k->data = realloc(k->data, k->size + size);
    memcpy(k->data + k->size, data, size);
    k->size += size;
    return (long)size;
}

/* Compares the facts read from a JPEG or TVK file with the expected ones. The struct is zeroed
   first so that a field left unset cannot hold a stray value that happens to match. */
static void expect_facts(const void* data, size_t size, int kind, unsigned width, unsigned height, int components,
                         int progressive, int has_check, unsigned long long jpeg_size) {
    tarvik_info info;
    memset(&info, 0, sizeof info);
    CHECK(tarvik_get_info(data, size, &info, sizeof info) == TARVIK_OK);
    CHECK(info.kind == kind);
    CHECK(info.width == width && info.height == height);
    CHECK(info.components == components);
    CHECK(info.progressive == progressive);
    CHECK(info.has_check == has_check);
    CHECK(info.jpeg_size == jpeg_size);
}

/* Turns the check option on for single compressions and off again right after, because the handle
   is shared with the tests that follow and they expect files without a tag. */
static void test_info(tarvik_handle* h, buffer jpeg, buffer progressive) {
    void* plain = NULL;
    void* tagged = NULL;
    size_t plain_size = 0, tagged_size = 0, n;
    tarvik_info info, first;
    /* answered_from is the shortest prefix that gave an answer, or -1 while none has. */
    int prefix_failures = 0, answered_from = -1;
    unsigned char* bad;

    CHECK(tarvik_compress(h, jpeg.data, jpeg.size, &plain, &plain_size, NULL) == TARVIK_OK);
    CHECK(tarvik_set_option(h, TARVIK_OPTION_CHECK, 1) == TARVIK_OK);
    CHECK(tarvik_compress(h, jpeg.data, jpeg.size, &tagged, &tagged_size, NULL) == TARVIK_OK);
    CHECK(tarvik_set_option(h, TARVIK_OPTION_CHECK, 0) == TARVIK_OK);
    CHECK(tagged_size > plain_size);

    /* A tagged file restores and verifies: the way back writes the tag again. */
    {
        void* back = NULL;
        size_t back_size = 0;
        tarvik_options verify = {0, 0, 1};
        CHECK(tarvik_decompress(h, tagged, tagged_size, &back, &back_size, &verify) == TARVIK_OK);
        CHECK(same_bytes(jpeg, back, back_size));
        tarvik_free(back);
    }
    /* The numbers describe one particular sample: 48 by 32 pixels, three components, not
       progressive. Another sample needs other numbers here. jpeg_size is 0 for a JPEG and for a
       TVK file without the tag. */
    expect_facts(jpeg.data, jpeg.size, TARVIK_KIND_JPEG, 48, 32, 3, 0, 0, 0);
    expect_facts(plain, plain_size, TARVIK_KIND_TVK, 48, 32, 3, 0, 0, 0);
    expect_facts(tagged, tagged_size, TARVIK_KIND_TVK, 48, 32, 3, 0, 1, jpeg.size);
    if (progressive.data) {
        void* tvk = NULL;
        size_t tvk_size = 0;
        memset(&first, 0, sizeof first);
        CHECK(tarvik_get_info(progressive.data, progressive.size, &first, sizeof first) == TARVIK_OK);
        CHECK(first.kind == TARVIK_KIND_JPEG && first.progressive == 1 && first.width > 0);
        CHECK(tarvik_compress(h, progressive.data, progressive.size, &tvk, &tvk_size, NULL) == TARVIK_OK);
        /* The expected values come from the JPEG's own facts, since the progressive file, unlike
           the sample, may have any size. Only the progressive flag is fixed at 1. */
        expect_facts(tvk, tvk_size, TARVIK_KIND_TVK, first.width, first.height, first.components, 1, 0, 0);
        tarvik_free(tvk);
    }

    /* Every prefix of a TVK file gives its facts or asks for more, never
     * other facts; the header alone is enough, far less than the file. */
    memset(&first, 0, sizeof first);
    CHECK(tarvik_get_info(tagged, tagged_size, &first, sizeof first) == TARVIK_OK);
    for (n = 0; n <= tagged_size; ++n) {
        int r;
        memset(&info, 0, sizeof info);
        r = tarvik_get_info(tagged, n, &info, sizeof info);
        if (r == TARVIK_OK) {
            /* Remembered once. From then on, a longer prefix that asks for more data counts as a
               failure. */
            if (answered_from < 0) answered_from = (int)n;
            /* Comparing whole structs works because both were zeroed before the call, so any
               padding bytes match as well. */
            if (memcmp(&info, &first, sizeof info) != 0) ++prefix_failures;
        } else if (r != TARVIK_ERROR_CORRUPT || answered_from >= 0) {
            ++prefix_failures;
        }
    }
    CHECK(prefix_failures == 0);
    CHECK(answered_from > 0 && (size_t)answered_from < tagged_size / 2);
    /* Prefixes of the JPEG are held to less than those of the TVK file: an answer or a request for
       more, with no comparison of the facts. Length 0 is included and must not count as a bad
       argument. */
    for (n = 0; n <= jpeg.size; ++n) {
        int r = tarvik_get_info(jpeg.data, n, &info, sizeof info);
        CHECK(r == TARVIK_OK || r == TARVIK_ERROR_CORRUPT);
    }

    /* Damage anywhere in the first bytes: an answer or a refusal, never a crash
     * (the ASan build runs this too). */
    bad = malloc(tagged_size);
    for (n = 0; n < tagged_size && n < 400; ++n) {
        int r;
        /* A fresh copy each time, so that only the byte at n is altered and damage does not pile
           up. */
        memcpy(bad, tagged, tagged_size);
        bad[n] ^= (unsigned char)(0x55 + n);
        r = tarvik_get_info(bad, tagged_size, &info, sizeof info);
        CHECK(r == TARVIK_OK || r == TARVIK_ERROR_CORRUPT || r == TARVIK_ERROR_UNSUPPORTED ||
              r == TARVIK_ERROR_FORMAT);
    }
    free(bad);

    /* An older, smaller struct: nothing is written past its size. */
    memset(&info, 0xAB, sizeof info);
    /* The size passed ends just before height, so only the fields up to width may be filled in. */
    CHECK(tarvik_get_info(jpeg.data, jpeg.size, &info, offsetof(tarvik_info, height)) == TARVIK_OK);
    CHECK(info.kind == TARVIK_KIND_JPEG && info.width == 48);
    /* These fields lie beyond the given size and must still hold the 0xAB filling in each byte. */
    CHECK(info.components == (int)0xABABABAB && info.jpeg_size == 0xABABABABABABABABull);

    /* Neither kind, another format version, no arguments. */
    CHECK(tarvik_get_info("GIF89a", 6, &info, sizeof info) == TARVIK_ERROR_FORMAT);
    bad = malloc(plain_size);
    memcpy(bad, plain, plain_size);
    bad[2] = 24;
    CHECK(tarvik_get_info(bad, plain_size, &info, sizeof info) == TARVIK_ERROR_UNSUPPORTED);
    free(bad);
    CHECK(tarvik_get_info(NULL, 10, &info, sizeof info) == TARVIK_ERROR_ARGUMENT);
    CHECK(tarvik_get_info(jpeg.data, jpeg.size, NULL, sizeof info) == TARVIK_ERROR_ARGUMENT);

    /* The bound holds where TVK files grow: metadata that cannot be predicted. */
    {
        /* The largest value a segment's 16-bit length can hold. It counts its own two bytes but
           not the marker, so the segment adds 2 + 65535 = 65537 bytes and carries 65533 bytes of
           payload. */
        const size_t com = 65535;
        unsigned char* noisy = malloc(jpeg.size + 2 + com);
        unsigned state = 12345;
        void* out = NULL;
        size_t out_size = 0, k;
        memcpy(noisy, jpeg.data, 2);
        /* FF FE opens a comment segment, placed right behind the start-of-image marker. The length
           follows with its high byte first. */
        noisy[2] = 0xFF;
        noisy[3] = 0xFE;
        noisy[4] = (unsigned char)(com >> 8);
        noisy[5] = (unsigned char)(com & 0xFF);
        /* The payload fills indexes 6 to 65538, so the rest of the sample continues at com + 4 =
           65539. */
        for (k = 6; k < com + 4; ++k) {
            /* A simple generator with a fixed seed: the bytes are hard to compress yet the same on
               each run. The high byte is used because the low bits of such a generator repeat
               quickly. */
            state = state * 1103515245u + 12345u;
            noisy[k] = (unsigned char)(state >> 24);
        }
        memcpy(noisy + com + 4, jpeg.data + 2, jpeg.size - 2);
        CHECK(tarvik_set_option(h, TARVIK_OPTION_CHECK, 1) == TARVIK_OK);
        CHECK(tarvik_compress(h, noisy, jpeg.size + 2 + com, &out, &out_size, NULL) == TARVIK_OK);
        CHECK(tarvik_set_option(h, TARVIK_OPTION_CHECK, 0) == TARVIK_OK);
        CHECK(out_size > jpeg.size + com); /* it grew */
        CHECK(out_size <= tarvik_compress_bound(jpeg.size + 2 + com));
        tarvik_free(out);
        free(noisy);
    }
    CHECK(tarvik_compress_bound(jpeg.size) >= tagged_size);
    CHECK(tarvik_compress_bound(jpeg.size) >= jpeg.size);
    /* An input of 2^31 bytes has no bound, and 0 is how the function says so. A caller must not
       take that 0 for a buffer size. */
    CHECK(tarvik_compress_bound((size_t)1 << 31) == 0);
    tarvik_free(plain);
    tarvik_free(tagged);
}

/* Settings made by key stay on a handle, so this test makes them on handles of its own and leaves
   the shared h as it was. */
static void test_options_by_key(tarvik_handle* h, buffer jpeg, buffer big) {
    tarvik_handle* k = tarvik_create();
    tarvik_options discard = {0, 1, 0};
    void* a = NULL;
    void* b = NULL;
    size_t a_size = 0, b_size = 0;
    /* Thread counts from 0 to 64 are accepted, checked at both ends, with -1 and 65 refused. The
       keys 0 and 99 are unknown. */
    static const struct {
        int option;
        long value;
        int result;
    } settings[] = {
        {TARVIK_OPTION_THREADS, 1, TARVIK_OK},          {TARVIK_OPTION_THREADS, 0, TARVIK_OK},
        {TARVIK_OPTION_THREADS, 64, TARVIK_OK},         {TARVIK_OPTION_THREADS, 65, TARVIK_ERROR_ARGUMENT},
        {TARVIK_OPTION_THREADS, -1, TARVIK_ERROR_ARGUMENT}, {TARVIK_OPTION_CHECK, 1, TARVIK_OK},
        {TARVIK_OPTION_IGNORE_WARNINGS, 1, TARVIK_OK},  {TARVIK_OPTION_DISCARD_METADATA, 1, TARVIK_OK},
        {TARVIK_OPTION_VERIFY, 1, TARVIK_OK},           {0, 1, TARVIK_ERROR_ARGUMENT},
        {99, 1, TARVIK_ERROR_ARGUMENT},
    };
    size_t i;
    /* The table holds plain integers so that it can include keys that do not exist, hence the
       cast. */
    for (i = 0; i < sizeof settings / sizeof settings[0]; ++i)
        CHECK(tarvik_set_option(k, (tarvik_option)settings[i].option, settings[i].value) == settings[i].result);
    CHECK(tarvik_set_option(NULL, TARVIK_OPTION_CHECK, 1) == TARVIK_ERROR_ARGUMENT);
    /* The table left verification, discarding and more switched on. A new handle starts without
       them, so the next comparison differs only in the number of threads. */
    tarvik_destroy(k);

    /* Threads change nothing in the output. */
    k = tarvik_create();
    CHECK(tarvik_compress(h, big.data, big.size, &a, &a_size, NULL) == TARVIK_OK);
    CHECK(tarvik_set_option(k, TARVIK_OPTION_THREADS, 4) == TARVIK_OK);
    CHECK(tarvik_compress(k, big.data, big.size, &b, &b_size, NULL) == TARVIK_OK);
    /* The pointers are tested before memcmp, so a failed compression shows as a failed check and
       not as a crash. */
    CHECK(a_size == b_size && a && b && memcmp(a, b, a_size) == 0);
    tarvik_free(a);
    tarvik_free(b);
    /* Discarding by key is discarding by the struct. */
    CHECK(tarvik_compress(h, jpeg.data, jpeg.size, &a, &a_size, &discard) == TARVIK_OK);
    CHECK(tarvik_set_option(k, TARVIK_OPTION_DISCARD_METADATA, 1) == TARVIK_OK);
    /* k still has four threads from above, so this output must match both across thread counts and
       across the two ways to discard. */
    CHECK(tarvik_compress(k, jpeg.data, jpeg.size, &b, &b_size, NULL) == TARVIK_OK);
    CHECK(a_size == b_size && a && b && memcmp(a, b, a_size) == 0);
    tarvik_free(a);
    tarvik_free(b);
    tarvik_destroy(k);

    /* The settings hold for file conversions too: the check by key tags the file. */
    {
        char dir[512], src[600], dst[600];
        buffer written;
        tarvik_info info;
        k = tarvik_create();
        /* Without a temporary folder this part is skipped and no failure is counted, unlike in
           test_files. */
        if (make_temp_dir(dir, sizeof dir)) {
            snprintf(src, sizeof src, "%s/a.jpg", dir);
            snprintf(dst, sizeof dst, "%s/a.tvk", dir);
            write_file(src, jpeg.data, jpeg.size);
            CHECK(tarvik_set_option(k, TARVIK_OPTION_CHECK, 1) == TARVIK_OK);
            CHECK(tarvik_set_option(k, TARVIK_OPTION_THREADS, 2) == TARVIK_OK);
            CHECK(tarvik_convert_file(k, src, dst, NULL) == TARVIK_OK);
            written = read_file(dst);
            memset(&info, 0, sizeof info);
            CHECK(tarvik_get_info(written.data, written.size, &info, sizeof info) == TARVIK_OK);
            CHECK(info.has_check == 1 && info.jpeg_size == jpeg.size);
            free(written.data);
            CHECK(tarvik_set_option(k, TARVIK_OPTION_VERIFY, 1) == TARVIK_OK);
            /* Restores over the original JPEG. A correct result leaves src with the same bytes as
               before, now written by the library. */
            CHECK(tarvik_convert_file(k, dst, src, NULL) == TARVIK_OK);
            written = read_file(src);
            CHECK(same_bytes(jpeg, written.data, written.size));
            free(written.data);
            unlink(src);
            unlink(dst);
            rmdir(dir);
        }
        tarvik_destroy(k);
    }
}

static void test_streams(tarvik_handle* h, buffer jpeg) {
    /* Pieces of 7 bytes force the library to call back many times and to put the input together
       itself. */
    source in = {jpeg.data, jpeg.size, 0, 7, 0, -1, 0};
    sink out = {NULL, 0, 0, -1};
    sink back = {NULL, 0, 0, -1};
    sink none = {NULL, 0, 0, -1};
    void* tvk = NULL;
    size_t tvk_size = 0;
    source tvk_in;
    static const char junk[] = "not an image at all";
    /* The size includes the closing zero, which does no harm as the input is meant to be unknown
       anyway. */
    source junk_in = {(const unsigned char*)junk, sizeof junk, 0, 4, 0, -1, 0};
    char dir[512], missing[600];

    CHECK(tarvik_compress(h, jpeg.data, jpeg.size, &tvk, &tvk_size, NULL) == TARVIK_OK);
    CHECK(tarvik_convert_stream(h, read_piece, &in, write_all, &out) == TARVIK_OK);
    /* Reading in small pieces must give exactly the bytes of the memory conversion. */
    CHECK(out.size == tvk_size && memcmp(out.data, tvk, tvk_size) == 0);
    /* Filled in here because the compressed bytes exist only now. fail_errno stays unset, as it is
       read only when a failure is asked for. */
    tvk_in.data = out.data;
    tvk_in.size = out.size;
    tvk_in.pos = 0;
    tvk_in.piece = 1000;
    tvk_in.calls = 0;
    tvk_in.fail_after = -1;
    CHECK(tarvik_convert_stream(h, read_piece, &tvk_in, write_all, &back) == TARVIK_OK);
    CHECK(same_bytes(jpeg, back.data, back.size));

    /* A failed conversion writes nothing. */
    CHECK(tarvik_convert_stream(h, read_piece, &junk_in, write_all, &none) == TARVIK_ERROR_FORMAT);
    /* The wrong format is no I/O failure, so the stored errno must be 0. */
    CHECK(none.calls == 0 && tarvik_last_errno(h) == 0);
    /* A failed read or write: TARVIK_ERROR_IO and the callback's errno, or EIO. */
    in.pos = 0;
    in.calls = 0;
    /* Three reads succeed and hand over at most 21 bytes. main insists on a sample of at least
       100, so the fourth call fails in the middle of the data and not at its end. */
    in.fail_after = 3;
    in.fail_errno = EPIPE;
    CHECK(tarvik_convert_stream(h, read_piece, &in, write_all, &none) == TARVIK_ERROR_IO);
    CHECK(tarvik_last_errno(h) == EPIPE && none.calls == 0);
    in.pos = 0;
    in.fail_after = -1;
    /* The very first write fails, while the reads work again. */
    none.fail_after = 0;
    /* Clears the EPIPE that the previous case left behind. write_all sets no errno, so the library
       must fall back on EIO. */
    errno = 0;
    CHECK(tarvik_convert_stream(h, read_piece, &in, write_all, &none) == TARVIK_ERROR_IO);
    CHECK(tarvik_last_errno(h) == EIO);
    CHECK(tarvik_convert_stream(h, NULL, &in, write_all, &none) == TARVIK_ERROR_ARGUMENT);
    /* A call refused for its arguments also clears the errno of the failure before it. */
    CHECK(tarvik_last_errno(h) == 0);

    /* A file that is not there: ENOENT. */
    if (make_temp_dir(dir, sizeof dir)) {
        snprintf(missing, sizeof missing, "%s/none.jpg", dir);
        CHECK(tarvik_convert_file(h, missing, missing, NULL) == TARVIK_ERROR_IO);
        CHECK(tarvik_last_errno(h) == ENOENT);
        /* Works only if the failed conversion left nothing in the folder. */
        rmdir(dir);
    }
    tarvik_free(tvk);
    free(out.data);
    free(back.data);
    free(none.data);
}

/* Returns 2 when it cannot start, 1 when a check failed and 0 otherwise. One handle serves nearly
   all tests in turn, so each one also shows that the handle stays usable after the failures of
   those before. */
int main(int argc, char** argv) {
    buffer jpeg;
    tarvik_handle* h;
    if (argc < 2) {
        fprintf(stderr, "usage: test_api SAMPLE.jpg\n");
        return 2;
    }
    jpeg = read_file(argv[1]);
    /* Also catches a file that could not be opened, which read_file reports as size 0. */
    if (jpeg.size < 100) {
        fprintf(stderr, "%s: no sample JPEG\n", argv[1]);
        return 2;
    }
    h = tarvik_create();
    CHECK(h != NULL);
    test_version_and_codes();
    test_round_trips(h, jpeg);
    test_failures(h, jpeg);
    test_warnings(h, jpeg);
    test_files(h, jpeg);
    {
        buffer progressive = {NULL, 0};
        if (argc > 2) progressive = read_file(argv[2]);
        test_info(h, jpeg, progressive);
        /* The progressive image is used for the thread comparison when there is one. Otherwise the
           sample takes its place, so this test always runs. */
        test_options_by_key(h, jpeg, progressive.data ? progressive : jpeg);
        test_streams(h, jpeg);
        free(progressive.data);
    }
#ifndef _WIN32
    test_threads(h, jpeg);
#endif
    tarvik_destroy(h);
    /* Destroying a null handle must do nothing. There is no result to check, so a crash would be
       the only sign of trouble. */
    tarvik_destroy(NULL);
    free(jpeg.data);
    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures ? 1 : 0;
}
