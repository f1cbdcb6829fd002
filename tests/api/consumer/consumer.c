/* A C program outside the project, built with nothing but
 * `pkg-config --cflags --libs tarvik`: it learns a photo's size from its
 * first bytes, sets the threads and the check by key, and round-trips the
 * photo through read and write callbacks over files.
 *
 * usage: consumer PHOTO.jpg OUT.tvk
 * prints "WIDTHxHEIGHT components N, TVK SIZE bytes, check yes, restored identical" */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tarvik.h>

static long read_file(void* ctx, void* buffer, size_t size) {
    size_t got = fread(buffer, 1, size, (FILE*)ctx);
    return ferror((FILE*)ctx) ? -1 : (long)got;
}

static long write_file(void* ctx, const void* data, size_t size) {
    return (long)fwrite(data, 1, size, (FILE*)ctx);
}

typedef struct {
    unsigned char* data;
    size_t size;
} memory;

static long write_memory(void* ctx, const void* data, size_t size) {
    memory* m = ctx;
    unsigned char* grown = realloc(m->data, m->size + size);
    if (!grown) return -1;
    memcpy(grown + m->size, data, size);
    m->data = grown;
    m->size += size;
    return (long)size;
}

static int fail(const char* what, tarvik_handle* h, int r) {
    fprintf(stderr, "consumer: %s: %s (%s, errno %d)\n", what, tarvik_result_text(r), h ? tarvik_last_message(h) : "",
            h ? tarvik_last_errno(h) : 0);
    return 1;
}

int main(int argc, char** argv) {
    unsigned char head[65536];
    tarvik_info info, tvk_info;
    tarvik_handle* h;
    FILE* in;
    FILE* out;
    memory restored = {NULL, 0};
    size_t head_size, jpeg_size;
    unsigned char* jpeg;
    int r, same;

    if (argc < 3) return 2;
    in = fopen(argv[1], "rb");
    if (!in) return 2;
    head_size = fread(head, 1, sizeof head, in);
    memset(&info, 0, sizeof info);
    r = tarvik_get_info(head, head_size, &info, sizeof info);
    if (r != TARVIK_OK) return fail("info of the photo", NULL, r);

    h = tarvik_create();
    if (!h) return 1;
    if ((r = tarvik_set_option(h, TARVIK_OPTION_THREADS, 4)) != TARVIK_OK) return fail("threads", h, r);
    if ((r = tarvik_set_option(h, TARVIK_OPTION_CHECK, 1)) != TARVIK_OK) return fail("check", h, r);
    rewind(in);
    out = fopen(argv[2], "wb");
    if (!out) return 2;
    r = tarvik_convert_stream(h, read_file, in, write_file, out);
    fclose(out);
    if (r != TARVIK_OK) return fail("compressing", h, r);

    /* The TVK file's facts: its header alone, the check tag and the size it restores to. */
    out = fopen(argv[2], "rb");
    if (!out) return 2;
    head_size = fread(head, 1, sizeof head, out);
    memset(&tvk_info, 0, sizeof tvk_info);
    r = tarvik_get_info(head, head_size, &tvk_info, sizeof tvk_info);
    if (r != TARVIK_OK) return fail("info of the TVK file", NULL, r);
    rewind(out);
    r = tarvik_convert_stream(h, read_file, out, write_memory, &restored);
    fclose(out);
    if (r != TARVIK_OK) return fail("restoring", h, r);

    fseek(in, 0, SEEK_END);
    jpeg_size = (size_t)ftell(in);
    rewind(in);
    jpeg = malloc(jpeg_size ? jpeg_size : 1);
    same = jpeg && fread(jpeg, 1, jpeg_size, in) == jpeg_size && restored.size == jpeg_size &&
           memcmp(jpeg, restored.data, jpeg_size) == 0;
    fclose(in);
    printf("%ux%u components %d, TVK %ux%u, check %s, restores %llu bytes, restored %s\n", info.width, info.height,
           info.components, tvk_info.width, tvk_info.height, tvk_info.has_check ? "yes" : "no", tvk_info.jpeg_size,
           same ? "identical" : "DIFFERENT");
    free(jpeg);
    free(restored.data);
    tarvik_destroy(h);
    return same && tvk_info.width == info.width && tvk_info.height == info.height && tvk_info.has_check &&
                   tvk_info.jpeg_size == jpeg_size
               ? 0
               : 1;
}
