/* A gdk-pixbuf loader for TVK files: the JPEG stream is restored in memory
 * and handed to gdk-pixbuf's JPEG loader, so that every program that opens
 * pictures through gdk-pixbuf (viewers, file-manager thumbnails) shows a TVK
 * file as the photo it holds. */
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <string.h>

#include "tarvik.h"

#ifndef G_MODULE_EXPORT
#define G_MODULE_EXPORT
#endif

typedef struct {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    GByteArray* data;
} TvkContext;

/* The caller's wish for a size (a thumbnailer's, say) goes on to the JPEG
 * loader, which then decodes at a reduced scale exactly as it would for the
 * JPEG file itself. */
static void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    TvkContext* context = data;
    int w = width, h = height;
    context->size_func(&w, &h, context->user_data);
    if (w > 0 && h > 0 && (w != width || h != height)) gdk_pixbuf_loader_set_size(loader, w, h);
}

/* Restores the JPEG stream and decodes it with the JPEG loader. */
static GdkPixbuf* decode_tvk(const guint8* data, gsize size, TvkContext* context, GError** error) {
    tarvik_handle* handle = tarvik_create();
    void* jpeg = NULL;
    size_t jpeg_size = 0;
    int result;
    GdkPixbufLoader* loader;
    GdkPixbuf* pixbuf = NULL;

    if (!handle) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory");
        return NULL;
    }
    result = tarvik_decompress(handle, data, size, &jpeg, &jpeg_size, NULL);
    if (result != TARVIK_OK) {
        g_set_error(error, GDK_PIXBUF_ERROR,
                    result == TARVIK_ERROR_MEMORY ? GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY
                                                  : GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                    "TVK file could not be restored: %s", tarvik_last_message(handle));
        tarvik_destroy(handle);
        return NULL;
    }
    tarvik_destroy(handle);

    loader = gdk_pixbuf_loader_new_with_type("jpeg", error);
    if (loader) {
        if (context && context->size_func)
            g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), context);
        if (gdk_pixbuf_loader_write(loader, jpeg, jpeg_size, error) && gdk_pixbuf_loader_close(loader, error)) {
            pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
            if (pixbuf) g_object_ref(pixbuf);
        } else {
            gdk_pixbuf_loader_close(loader, NULL);
        }
        g_object_unref(loader);
        if (!pixbuf && error && !*error)
            g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                                "the restored JPEG stream could not be decoded");
    }
    tarvik_free(jpeg);
    return pixbuf;
}

static gpointer tvk_begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                               GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError** error) {
    TvkContext* context = g_new0(TvkContext, 1);
    (void)error;
    context->size_func = size_func;
    context->prepared_func = prepared_func;
    context->updated_func = updated_func;
    context->user_data = user_data;
    context->data = g_byte_array_new();
    return context;
}

static gboolean tvk_load_increment(gpointer data, const guchar* buf, guint size, GError** error) {
    TvkContext* context = data;
    (void)error;
    g_byte_array_append(context->data, buf, size);
    return TRUE;
}

/* The whole file is needed before anything can be shown: the picture is
 * restored and handed over when loading stops. */
static gboolean tvk_stop_load(gpointer data, GError** error) {
    TvkContext* context = data;
    GdkPixbuf* pixbuf = decode_tvk(context->data->data, context->data->len, context, error);
    gboolean ok = pixbuf != NULL;
    if (pixbuf) {
        int width = gdk_pixbuf_get_width(pixbuf);
        int height = gdk_pixbuf_get_height(pixbuf);
        if (context->prepared_func) context->prepared_func(pixbuf, NULL, context->user_data);
        if (context->updated_func) context->updated_func(pixbuf, 0, 0, width, height, context->user_data);
        g_object_unref(pixbuf);
    }
    g_byte_array_unref(context->data);
    g_free(context);
    return ok;
}

static GdkPixbuf* tvk_load(FILE* f, GError** error) {
    GByteArray* bytes = g_byte_array_new();
    guint8 chunk[65536];
    size_t got;
    GdkPixbuf* pixbuf;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) g_byte_array_append(bytes, chunk, (guint)got);
    if (ferror(f)) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "the TVK file could not be read");
        g_byte_array_unref(bytes);
        return NULL;
    }
    pixbuf = decode_tvk(bytes->data, bytes->len, NULL, error);
    g_byte_array_unref(bytes);
    return pixbuf;
}

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
    module->load = tvk_load;
    module->begin_load = tvk_begin_load;
    module->stop_load = tvk_stop_load;
    module->load_increment = tvk_load_increment;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
    /* "JS" followed by the version byte, 0x19 or 0. */
    static GdkPixbufModulePattern signature[] = {
        {"JS\x19", "   ", 100},
        {"JSx", "  z", 100},
        {NULL, NULL, 0},
    };
    static gchar* mime_types[] = {"image/x-tvk", NULL};
    static gchar* extensions[] = {"tvk", NULL};
    info->name = "tvk";
    info->signature = signature;
    info->description = "TVK (losslessly recompressed JPEG)";
    info->mime_types = mime_types;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = "see the Tarvik project";
}
