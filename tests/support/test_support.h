// Helpers shared by the tests: the corpus folder, reading files, temporary folders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tarvik_test {

// Builds under AddressSanitizer or ThreadSanitizer run about ten times
// slower: their corpus tests leave the files above this size to the
// optimised builds, which cover every file.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kInstrumented = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif
#else
constexpr bool kInstrumented = false;
#endif
constexpr std::uintmax_t kInstrumentedMaxSize = 1500000;

namespace fs = std::filesystem;

// Sets (value) or removes (null) a variable of this process's environment.
inline void set_environment(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
#endif
}

// The corpus folder: TARVIK_CORPUS, else the default next to the project.
inline fs::path corpus_dir() {
    const char* env = std::getenv("TARVIK_CORPUS");
    return fs::path(env && *env ? env : TARVIK_DEFAULT_CORPUS);
}

struct CorpusFile {
    fs::path path;
    std::string name;  // relative to the corpus folder
    bool reject;       // lies under reject/
};

// Every regular file below root except the corpus notes (README, MANIFEST
// at the top), sorted by name. The expectation follows from the folder
// layout alone: files under reject/ must be refused, all others restored
// byte for byte.
inline std::vector<CorpusFile> folder_files(const fs::path& root) {
    std::vector<CorpusFile> out;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec)) continue;
        fs::path rel = fs::relative(it->path(), root, ec);
        std::string fname = it->path().filename().string();
        if (rel.parent_path().empty() && (fname == "MANIFEST.tsv" || fname == "README.md")) continue;
        auto first = rel.begin();
        bool reject = first != rel.end() && first->string() == "reject";
        out.push_back({it->path(), rel.generic_string(), reject});
    }
    std::sort(out.begin(), out.end(), [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
    return out;
}

// The files of the corpus folder.
inline std::vector<CorpusFile> corpus_files() { return folder_files(corpus_dir()); }

inline std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        for (int i = 0; i < 100; ++i) {
            path_ = fs::temp_directory_path() / ("tarvik-test-" + std::to_string(rd()));
            std::error_code ec;
            if (fs::create_directory(path_, ec)) return;
        }
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

}  // namespace tarvik_test
