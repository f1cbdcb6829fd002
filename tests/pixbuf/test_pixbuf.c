/* Opens TVK files through gdk-pixbuf, with the TVK loader module named by
 * GDK_PIXBUF_MODULE_FILE, and compares their pixels with those of the JPEG
 * files they were made from, decoded by gdk-pixbuf's JPEG loader.
 *
 * usage: test_pixbuf SCRATCH_DIR FILE.jpg...
 * Each JPEG is compressed into SCRATCH_DIR/pictureN.tvk (N its argument
 * number) with the library first; the files are left there. A path that
 * does not exist is skipped; exit 77 when none exists. */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <string.h>

#include "tarvik.h"

/* Compresses each JPEG with the library and loads the result through gdk-pixbuf by two roads, as a
   whole file and in small pieces, wanting the JPEG's own pixels from both. main calls check_file
   for each existing path and check_damaged once, with the first of them. Both functions compress
   through a handle of their own and write into the scratch directory. A failed check does not stop
   the run: EXPECT adds to this shared count, which main turns into the exit status. */
static int failures = 0;

/* The condition is evaluated exactly once, so it may do real work, such as reading a file. The
   do/while wrapper makes the macro a single statement. */
#define EXPECT(cond, what)                                               \
    do {                                                                 \
        if (!(cond)) {                                                   \
            ++failures;                                                  \
            fprintf(stderr, "%s: check failed: %s (%s)\n", what, #cond, __func__); \
        }                                                                \
    } while (0)

/* A missing picture counts as different, so a failed load fails the comparison too. */
static int same_pixels(GdkPixbuf* a, GdkPixbuf* b) {
    int y, w, h, n, row;
    const guchar *pa, *pb;
    if (!a || !b) return 0;
    w = gdk_pixbuf_get_width(a);
    h = gdk_pixbuf_get_height(a);
    n = gdk_pixbuf_get_n_channels(a);
    if (w != gdk_pixbuf_get_width(b) || h != gdk_pixbuf_get_height(b) || n != gdk_pixbuf_get_n_channels(b) ||
        gdk_pixbuf_get_has_alpha(a) != gdk_pixbuf_get_has_alpha(b))
        return 0;
    pa = gdk_pixbuf_read_pixels(a);
    pb = gdk_pixbuf_read_pixels(b);
    /* Only the bytes that hold pixels are compared, because the padding up to the rowstride has no
       defined content. Five RGB pixels make 15 bytes; with a rowstride of 16 the last byte is left
       out. */
    row = w * n;
    for (y = 0; y < h; ++y)
        if (memcmp(pa + (gsize)y * gdk_pixbuf_get_rowstride(a), pb + (gsize)y * gdk_pixbuf_get_rowstride(b), row) !=
            0)
            return 0;
    return 1;
}

/* The incremental road (as viewers take it): a loader fed in small pieces. */
static GdkPixbuf* load_in_pieces(const guchar* data, gsize size, GError** error) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = NULL;
    gsize at = 0;
    gboolean ok = TRUE;
    while (ok && at < size) {
        /* The last piece takes what remains: 1000 bytes go in as 333, 333, 333 and 1. */
        gsize piece = size - at < 333 ? size - at : 333;
        ok = gdk_pixbuf_loader_write(loader, data + at, piece, error);
        at += piece;
    }
    /* A loader must be closed before its last reference goes. After a failed write the error may
       already be set, and GLib forbids setting it twice, so this close gets NULL. */
    if (ok) ok = gdk_pixbuf_loader_close(loader, error);
    else gdk_pixbuf_loader_close(loader, NULL);
    /* The picture counts only if the tvk loader made it; one decoded by another loader comes back
       as NULL. */
    if (ok && gdk_pixbuf_loader_get_format(loader) &&
        strcmp(gdk_pixbuf_format_get_name(gdk_pixbuf_loader_get_format(loader)), "tvk") == 0) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        /* The loader owns the pixbuf it hands out, so a reference is taken before the loader is
           released. The caller must unref the result. */
        if (pixbuf) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
}

static void check_file(const char* scratch, const char* jpeg_path, int index) {
    gchar* jpeg = NULL;
    gsize jpeg_size = 0;
    void* tvk = NULL;
    size_t tvk_size = 0;
    tarvik_handle* h = tarvik_create();
    gchar* name = g_strdup_printf("%s/picture%d.tvk", scratch, index);
    GError* error = NULL;
    GdkPixbuf *original, *restored, *pieces;
    GdkPixbufFormat* format;
    int w = 0, hgt = 0;

    EXPECT(g_file_get_contents(jpeg_path, &jpeg, &jpeg_size, NULL), jpeg_path);
    EXPECT(tarvik_compress(h, jpeg, jpeg_size, &tvk, &tvk_size, NULL) == TARVIK_OK, jpeg_path);
    EXPECT(g_file_set_contents(name, tvk, (gssize)tvk_size, NULL), jpeg_path);

    original = gdk_pixbuf_new_from_file(jpeg_path, NULL);
    restored = gdk_pixbuf_new_from_file(name, &error);
    if (error) fprintf(stderr, "%s: %s\n", name, error->message);
    /* Resets error to NULL, as it must be before load_in_pieces can use it again. */
    g_clear_error(&error);
    EXPECT(original != NULL && restored != NULL, jpeg_path);
    EXPECT(same_pixels(original, restored), jpeg_path);

    /* The size starts as 0 by 0, so if the file is not recognised the size check below fails as
       well. The format belongs to gdk-pixbuf and is not freed, unlike the list of MIME types. */
    format = gdk_pixbuf_get_file_info(name, &w, &hgt);
    EXPECT(format && strcmp(gdk_pixbuf_format_get_name(format), "tvk") == 0, jpeg_path);
    if (format) {
        gchar** types = gdk_pixbuf_format_get_mime_types(format);
        EXPECT(types && types[0] && strcmp(types[0], "image/x-tvk") == 0, jpeg_path);
        g_strfreev(types);
    }
    EXPECT(original && w == gdk_pixbuf_get_width(original) && hgt == gdk_pixbuf_get_height(original), jpeg_path);

    pieces = load_in_pieces(tvk, tvk_size, &error);
    if (error) fprintf(stderr, "%s (in pieces): %s\n", name, error->message);
    g_clear_error(&error);
    EXPECT(same_pixels(original, pieces), jpeg_path);

    if (original) g_object_unref(original);
    if (restored) g_object_unref(restored);
    if (pieces) g_object_unref(pieces);
    g_free(name);
    /* Each buffer goes back to its own allocator: tvk to the library, name and jpeg to GLib. */
    tarvik_free(tvk);
    tarvik_destroy(h);
    g_free(jpeg);
}

/* A damaged TVK file is an error with a message, never a picture or a crash. */
static void check_damaged(const char* scratch, const char* jpeg_path) {
    gchar* jpeg = NULL;
    gsize jpeg_size = 0;
    void* tvk = NULL;
    size_t tvk_size = 0;
    tarvik_handle* h = tarvik_create();
    gchar* name = g_strdup_printf("%s/damaged.tvk", scratch);
    GError* error = NULL;
    GdkPixbuf* pixbuf;
    if (!g_file_get_contents(jpeg_path, &jpeg, &jpeg_size, NULL) ||
        tarvik_compress(h, jpeg, jpeg_size, &tvk, &tvk_size, NULL) != TARVIK_OK) {
        EXPECT(0, jpeg_path);
        return;
    }
    /* Keeps the front half only: of 1001 bytes, 500 are written. */
    g_file_set_contents(name, tvk, (gssize)(tvk_size / 2), NULL);
    pixbuf = gdk_pixbuf_new_from_file(name, &error);
    EXPECT(pixbuf == NULL, "damaged");
    /* The text shows that the TVK loader itself refused the file; an error from elsewhere, such as
       an unreadable file, would not pass. */
    EXPECT(error != NULL && strstr(error->message, "TVK file could not be restored") != NULL, "damaged");
    if (pixbuf) g_object_unref(pixbuf);
    g_clear_error(&error);
    g_unlink(name);
    g_free(name);
    tarvik_free(tvk);
    tarvik_destroy(h);
    g_free(jpeg);
}

int main(int argc, char** argv) {
    int i, checked = 0;
    if (argc < 3) {
        fprintf(stderr, "usage: test_pixbuf SCRATCH_DIR FILE.jpg...\n");
        return 2;
    }
    for (i = 2; i < argc; ++i) {
        if (!g_file_test(argv[i], G_FILE_TEST_IS_REGULAR)) {
            fprintf(stderr, "skipped (missing): %s\n", argv[i]);
            continue;
        }
        /* The first JPEG, argv[2], gets number 1. A skipped path still uses up its number: if the
           first of three is missing, the others become picture2 and picture3. */
        check_file(argv[1], argv[i], i - 1);
        if (checked++ == 0) check_damaged(argv[1], argv[i]);
    }
    if (checked == 0) return 77;
    printf("%d files checked, %d failed checks\n", checked, failures);
    /* The count itself is not returned, since an exit status keeps only its low eight bits and 256
       failures would read as success. */
    return failures ? 1 : 0;
}
