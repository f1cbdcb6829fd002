// Compresses and restores a JPEG through the installed library; exits 0
// when the restored bytes are the original ones. Its own function named
// convert shows that the library's internal names do not collide.
#include <tarvik.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

bool convert(int) { return true; }

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tarvik_handle* h = tarvik_create();
    void* tvk = nullptr;
    void* back = nullptr;
    size_t tvk_size = 0, back_size = 0;
    int r = tarvik_compress(h, jpeg.data(), jpeg.size(), &tvk, &tvk_size, nullptr);
    if (r == TARVIK_OK) r = tarvik_decompress(h, tvk, tvk_size, &back, &back_size, nullptr);
    const bool same = r == TARVIK_OK && convert(0) && back_size == jpeg.size() &&
                      std::memcmp(back, jpeg.data(), back_size) == 0;
    std::printf("%s: %s, %zu -> %zu bytes, %s\n", tarvik_version_string(), tarvik_result_text(r), jpeg.size(),
                tvk_size, same ? "identical" : "DIFFERENT");
    tarvik_free(tvk);
    tarvik_free(back);
    tarvik_destroy(h);
    return same ? 0 : 1;
}
