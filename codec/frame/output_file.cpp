#include "codec/frame/output_file.h"

#include "codec/frame/file_path.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr char kTag[] = ".tarvik-";  // between the final name and the random part
constexpr char kEnd[] = ".tmp";
constexpr size_t kRandomLength = 6;
// ".", the tag, the random part and the end, around the final name.
constexpr size_t kDecoration = 1 + (sizeof kTag - 1) + kRandomLength + (sizeof kEnd - 1);
constexpr size_t kNameMax = 255;  // bytes of one path component

// The temporary files that this process is writing, so that a signal can
// remove them. A file is entered before it is created and left after it has
// been renamed or removed; the lock also orders the final renames against
// abandon_outputs_and_exit, which takes it for good.
constexpr int kSlots = 2048;
std::mutex& registry_lock() {
    static std::mutex lock;
    return lock;
}
char* g_slots[kSlots];

int enter_slot(char* name) {
    for (int i = 0; i < kSlots; ++i)
        if (!g_slots[i]) {
            g_slots[i] = name;
            return i;
        }
    return -1;  // not entered: a signal would leave this one behind
}

void leave_slot(int& slot) {
    if (slot >= 0) g_slots[slot] = nullptr;
    slot = -1;
}

char* copy_text(const char* text) {
    const size_t n = std::strlen(text);
    auto* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\' || c == ':';
#else
    return c == '/';
#endif
}

// Six letters and digits that differ from call to call and process to process.
void random_part(char* out) {
    static std::atomic<uint64_t> counter{0};
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t x = counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
#ifdef _WIN32
    x ^= static_cast<uint64_t>(GetCurrentProcessId()) << 32;
#else
    x ^= static_cast<uint64_t>(getpid()) << 32;
#endif
    x ^= static_cast<uint64_t>(std::time(nullptr)) * 0xBF58476D1CE4E5B9ull;
    x ^= reinterpret_cast<uintptr_t>(&x);
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    for (size_t i = 0; i < kRandomLength; ++i) {
        out[i] = kChars[x % 36];
        x /= 36;
    }
}

// "<folder>/.<name>.tarvik-XXXXXX.tmp" for final, with the name cut (at a
// UTF-8 character boundary) so that the component stays within 255 bytes.
char* temporary_name_for(const char* final_path) {
    const size_t length = std::strlen(final_path);
    size_t base = length;
    while (base > 0 && !is_separator(final_path[base - 1])) --base;
    size_t name_length = length - base;
    if (name_length + kDecoration > kNameMax) {
        name_length = kNameMax - kDecoration;
        while (name_length > 0 && (static_cast<unsigned char>(final_path[base + name_length]) & 0xC0) == 0x80)
            --name_length;
    }
    auto* name = static_cast<char*>(std::malloc(base + name_length + kDecoration + 1));
    if (!name) return nullptr;
    char* p = name;
    std::memcpy(p, final_path, base);
    p += base;
    *p++ = '.';
    std::memcpy(p, final_path + base, name_length);
    p += name_length;
    std::memcpy(p, kTag, sizeof kTag - 1);
    p += sizeof kTag - 1;
    random_part(p);
    p += kRandomLength;
    std::memcpy(p, kEnd, sizeof kEnd);
    return name;
}

#ifdef _WIN32

// UTF-8 to UTF-16; an empty string when the text is not valid UTF-8.
std::wstring wide(const char* text) {
    std::wstring w;
    if (!tv_wide_name(text, w)) w.clear();
    return w;
}

void remove_file(const char* name) {
    const std::wstring w = wide(name);
    if (!w.empty()) DeleteFileW(w.c_str());
}

#else

void remove_file(const char* name) { ::unlink(name); }

// The process's umask, for outputs that copy no source's permission bits.
mode_t creation_mask() {
    static const mode_t mask = [] {
        if (FILE* f = std::fopen("/proc/self/status", "r")) {
            char line[256];
            unsigned value = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, f))
                found = std::sscanf(line, "Umask: %o", &value) == 1;
            std::fclose(f);
            if (found) return static_cast<mode_t>(value);
        }
        const mode_t m = ::umask(022);
        ::umask(m);
        return m;
    }();
    return mask;
}

// Gives the open file fd the attributes of source: owner and group where
// permitted, permission bits never wider than the source's, and its times.
void copy_attributes(int fd, const char* source) {
    struct stat st {};
    if (!source || ::stat(source, &st) != 0) {
        (void)::fchmod(fd, 0666 & ~creation_mask());
        return;
    }
    mode_t mode = st.st_mode & 0777;
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // The file keeps this process's group: what the source granted its
        // own group must not go to another one.
        struct stat own {};
        if (::fstat(fd, &own) != 0 || own.st_gid != st.st_gid) mode &= ~static_cast<mode_t>(070);
    }
    (void)::fchmod(fd, mode);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(fd, times);
}

// Renames without replacing: renameat2 where the file system has it,
// otherwise a hard link (which fails on an existing name) and an unlink.
OutputStatus rename_no_replace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return OUTPUT_OK;
    if (errno == EEXIST) return OUTPUT_EXISTS;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return OUTPUT_RENAME_FAILED;
#endif
    if (::link(from, to) == 0) {
        ::unlink(from);
        return OUTPUT_OK;
    }
    if (errno == EEXIST) return OUTPUT_EXISTS;
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK)
        return OUTPUT_RENAME_FAILED;
    // A file system without hard links: the best left is a check right
    // before the rename.
    struct stat st {};
    if (::lstat(to, &st) == 0) return OUTPUT_EXISTS;
    return ::rename(from, to) == 0 ? OUTPUT_OK : OUTPUT_RENAME_FAILED;
}

#endif

#ifndef _WIN32
// A write lock over the whole file, on an open file description of its own
// (a duplicate of fd's), so that closing the stream before the rename does
// not drop it. -1 when none could be had: the file is then merely unmarked.
int hold_lock(int fd) {
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return -1;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
    if (::fcntl(dup, F_OFD_SETLK, &lock) == 0) return dup;
#else
    if (::fcntl(dup, F_SETLK, &lock) == 0) return dup;
#endif
    ::close(dup);
    return -1;
}

// The folder part of a path ("." for a bare name).
std::string folder_of(const char* path) {
    const std::string p = path;
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

bool sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}
#endif

void release_lock(int& fd) {
#ifndef _WIN32
    if (fd >= 0) ::close(fd);
#endif
    fd = -1;
}

}  // namespace

TemporaryStatus check_stale_temporary(const char* path, bool remove) {
#ifndef _WIN32
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return TEMP_FAILED;
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
    const int taken = ::fcntl(fd, F_OFD_SETLK, &lock);
#else
    const int taken = ::fcntl(fd, F_SETLK, &lock);
#endif
    if (taken != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EAGAIN || err == EACCES) return TEMP_HELD;
        errno = err;
        return TEMP_FAILED;
    }
    if (!remove) {
        ::close(fd);
        return TEMP_STALE;
    }
    // Held by this run now, so no writer can take it meanwhile.
    const int removed = ::unlink(path);
    const int err = errno;
    ::close(fd);
    errno = err;
    return removed == 0 ? TEMP_REMOVED : TEMP_FAILED;
#else
    if (!remove) return TEMP_STALE;
    return tv_remove(path) == 0 ? TEMP_REMOVED : TEMP_HELD;  // a file being written cannot be removed there
#endif
}

InputStamp stamp_of_open_file(FILE* file) {
    InputStamp stamp;
#ifndef _WIN32
    struct stat st {};
    if (!file || ::fstat(fileno(file), &st) != 0) return stamp;
    stamp.valid = true;
    stamp.device = static_cast<unsigned long long>(st.st_dev);
    stamp.inode = static_cast<unsigned long long>(st.st_ino);
    stamp.size = static_cast<long long>(st.st_size);
    stamp.mtime_s = st.st_mtim.tv_sec;
    stamp.mtime_ns = st.st_mtim.tv_nsec;
    stamp.ctime_s = st.st_ctim.tv_sec;
    stamp.ctime_ns = st.st_ctim.tv_nsec;
#else
    struct _stat64 st {};
    if (!file || _fstat64(_fileno(file), &st) != 0) return stamp;
    stamp.valid = true;
    stamp.size = st.st_size;
    stamp.mtime_s = st.st_mtime;
#endif
    return stamp;
}

RemoveStatus remove_input_after_output(const char* input_path, const InputStamp& stamp, const char* output_path) {
    if (!stamp.valid) return REMOVE_CHANGED;
#ifndef _WIN32
    if (!sync_folder(folder_of(output_path))) return REMOVE_SYNC_FAILED;
    struct stat st {};
    if (::lstat(input_path, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_dev) != stamp.device ||
        static_cast<unsigned long long>(st.st_ino) != stamp.inode || st.st_size != stamp.size ||
        st.st_mtim.tv_sec != stamp.mtime_s || st.st_mtim.tv_nsec != stamp.mtime_ns ||
        st.st_ctim.tv_sec != stamp.ctime_s || st.st_ctim.tv_nsec != stamp.ctime_ns)
        return REMOVE_CHANGED;
    if (::unlink(input_path) != 0) return REMOVE_FAILED;
    (void)sync_folder(folder_of(input_path));
    return REMOVE_OK;
#else
    (void)output_path;
    std::wstring wide_name;
    struct _stat64 st {};
    if (!tv_wide_name(input_path, wide_name) || _wstat64(wide_name.c_str(), &st) != 0 || st.st_size != stamp.size ||
        st.st_mtime != stamp.mtime_s)
        return REMOVE_CHANGED;
    return tv_remove(input_path) == 0 ? REMOVE_OK : REMOVE_FAILED;
#endif
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const char* final_path) {
    discard();
    if (!final_path || !*final_path) return false;
    final_name = copy_text(final_path);
    if (!final_name) {
        errno = ENOMEM;
        return false;
    }
#ifndef _WIN32
    struct stat st {};
    if (::lstat(final_path, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        // A device or a pipe is written as it is; without a reader a pipe
        // fails at once rather than blocking.
        const int fd = ::open(final_path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            file = ::fdopen(fd, "wb");
            if (!file) ::close(fd);
        }
        return file != nullptr;
    }
#endif
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        std::free(temporary_name);
        temporary_name = temporary_name_for(final_path);
        if (!temporary_name) {
            errno = ENOMEM;
            return false;
        }
        std::lock_guard<std::mutex> hold(registry_lock());
        int error = 0;
#ifdef _WIN32
        const std::wstring w = wide(temporary_name);
        if (w.empty()) break;
        HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            error = (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) ? EEXIST : EIO;
        } else {
            const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
            if (fd < 0) {
                CloseHandle(h);
                DeleteFileW(w.c_str());
                break;
            }
            file = _fdopen(fd, "wb");
            if (!file) {
                _close(fd);
                DeleteFileW(w.c_str());
                break;
            }
        }
#else
        const int fd = ::open(temporary_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error = errno;
        } else {
            file = ::fdopen(fd, "wb");
            if (!file) {
                ::close(fd);
                ::unlink(temporary_name);
                break;
            }
        }
#endif
        if (file) {
            slot = enter_slot(temporary_name);
#ifndef _WIN32
            lock_fd = hold_lock(fileno(file));
#endif
        } else if (error != EEXIST) {
            break;
        }
    }
    if (!file) {
        std::free(temporary_name);
        temporary_name = nullptr;
        std::free(final_name);
        final_name = nullptr;
    }
    return file != nullptr;
}

OutputStatus OutputFile::commit(const char* attributes_from, bool replace) {
    if (!file) return OUTPUT_OPEN_FAILED;
    bool written = std::fflush(file) == 0 && !std::ferror(file);
    if (!temporary_name) {
        // A device or a pipe: nothing to sync, rename or remove.
        written = std::fclose(file) == 0 && written;
        file = nullptr;
        discard();
        return written ? OUTPUT_OK : OUTPUT_WRITE_FAILED;
    }
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (written && attributes_from) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        const std::wstring source = wide(attributes_from);
        if (!source.empty() && GetFileAttributesExW(source.c_str(), GetFileExInfoStandard, &data))
            SetFileTime(h, nullptr, &data.ftLastAccessTime, &data.ftLastWriteTime);
    }
    written = written && FlushFileBuffers(h);
#else
    const int fd = fileno(file);
    if (written) copy_attributes(fd, attributes_from);
    // EINVAL: a file system that has nothing to sync.
    written = written && (::fsync(fd) == 0 || errno == EINVAL);
#endif
    written = std::fclose(file) == 0 && written;
    file = nullptr;
    if (!written) {
        discard();
        return OUTPUT_WRITE_FAILED;
    }

    OutputStatus status;
    {
        std::lock_guard<std::mutex> hold(registry_lock());
#ifdef _WIN32
        const std::wstring from = wide(temporary_name), to = wide(final_name);
        DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
        if (!to.empty() && MoveFileExW(from.c_str(), to.c_str(), flags)) {
            status = OUTPUT_OK;
        } else {
            const DWORD e = GetLastError();
            status = (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) ? OUTPUT_EXISTS : OUTPUT_RENAME_FAILED;
        }
#else
        if (replace)
            status = ::rename(temporary_name, final_name) == 0 ? OUTPUT_OK : OUTPUT_RENAME_FAILED;
        else
            status = rename_no_replace(temporary_name, final_name);
#endif
        if (status == OUTPUT_OK) {
            leave_slot(slot);
            release_lock(lock_fd);
        }
    }
    if (status == OUTPUT_OK) {
        std::free(temporary_name);
        temporary_name = nullptr;
    }
    discard();
    return status;
}

void OutputFile::discard() {
    if (file) std::fclose(file);
    file = nullptr;
    if (temporary_name) {
        std::lock_guard<std::mutex> hold(registry_lock());
        remove_file(temporary_name);
        leave_slot(slot);
    }
    release_lock(lock_fd);
    std::free(temporary_name);
    temporary_name = nullptr;
    std::free(final_name);
    final_name = nullptr;
}

OutputStatus write_whole_file(const char* final_path, const void* data, size_t size,
                              const char* attributes_from, bool replace) {
    OutputFile out;
    if (!out.open(final_path)) return errno == ENOMEM ? OUTPUT_NO_MEMORY : OUTPUT_OPEN_FAILED;
    if (size > 0 && std::fwrite(data, 1, size, out.stream()) != size) {
        out.discard();
        return OUTPUT_WRITE_FAILED;
    }
    return out.commit(attributes_from, replace);
}

bool is_temporary_output_name(const char* file_name) {
    if (!file_name || file_name[0] != '.') return false;
    const size_t n = std::strlen(file_name);
    if (n < kDecoration) return false;
    const char* tail = file_name + n - (kDecoration - 1);
    if (std::memcmp(tail, kTag, sizeof kTag - 1) != 0) return false;
    if (std::memcmp(file_name + n - (sizeof kEnd - 1), kEnd, sizeof kEnd - 1) != 0) return false;
    for (size_t i = 0; i < kRandomLength; ++i) {
        const char c = tail[sizeof kTag - 1 + i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

void abandon_outputs_and_exit(int status) {
    // Taken and never given back: no worker creates or renames an output
    // after this point.
    registry_lock().lock();
    for (char* name : g_slots)
        if (name) remove_file(name);
    std::fflush(stderr);
    std::_Exit(status);
}

MessageCode output_status_code(OutputStatus status) {
    switch (status) {
        case OUTPUT_OK: return MessageCode::None;
        case OUTPUT_OPEN_FAILED: return MessageCode::OutputOpen;
        case OUTPUT_NO_MEMORY: return MessageCode::OutOfMemory;
        case OUTPUT_WRITE_FAILED: return MessageCode::WriteError;
        case OUTPUT_EXISTS: return MessageCode::OutputExists;
        case OUTPUT_RENAME_FAILED: return MessageCode::OutputRename;
    }
    return MessageCode::None;
}

const char* output_status_message(OutputStatus status) { return messages::text(output_status_code(status)); }
