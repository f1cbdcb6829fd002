// tarvikfs ARCHIVE MOUNTPOINT: the folder tree ARCHIVE, read-only, with
// every TVK file shown as the JPEG file it restores to.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>

#include "batch/worker_count.h"
#include "codec/frame/codec.h"
#include "fs/archive_view.h"
#include "fs/log.h"
#include "fs/restore_cache.h"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using tarvikfs::ArchiveView;
using tarvikfs::OpenFile;

// Exit status for a bad command line or refused mount options; paths that cannot be opened and
// failed mounts give 1.
constexpr int kExitUsage = 2;
constexpr unsigned kMaxRestoringThreads = 256;

// Valid only on a thread that is serving a FUSE request, where the context's private_data is the
// view main gave to fuse_new and Init passed on.
ArchiveView* View() { return static_cast<ArchiveView*>(fuse_get_context()->private_data); }

void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    cfg->use_ino = 1;       // the archive's inode numbers (hard links stay hard links)
    cfg->readdir_ino = 1;
    // FUSE replaces private_data with what init returns, so the pointer is handed back; returning
    // null here would leave View() null in every later request.
    return fuse_get_context()->private_data;
}

// The fh field carries the OpenFile pointer that Open or Create put there. FUSE may pass a null fi
// for calls made by path alone, and the null result then tells the view to go by the path.
OpenFile* Handle(struct fuse_file_info* fi) { return fi ? reinterpret_cast<OpenFile*>(fi->fh) : nullptr; }

struct fuse_context* Caller() { return fuse_get_context(); }

int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    if (const OpenFile* file = Handle(fi)) {  // fstat: a restored file as opened, another as it is now
        // The session's descriptor goes before the file's own. With neither open (both negative)
        // the stat stored in the OpenFile answers instead.
        const int fd = file->session ? file->session->fd : file->fd;
        if (fd >= 0) return fstat(fd, st) == 0 ? 0 : -errno;
        *st = file->st;
        return 0;
    }
    return View()->GetAttr(path, st);
}

int ReadLink(const char* path, char* buf, size_t size) { return View()->ReadLink(path, buf, size); }

int Open(const char* path, struct fuse_file_info* fi) {
    std::unique_ptr<OpenFile> file;
    // FUSE calls these functions from C code, which an exception must not unwind through, so
    // running out of memory becomes an errno value. Results follow the FUSE rule: 0 or a count on
    // success, a negative errno on failure.
    try {
        if (const int rc = View()->Open(path, fi->flags, &file); rc != 0) return rc;
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    // Ownership leaves the unique_ptr here and rests with the kernel's file handle until Release
    // takes it back. On the error paths above nothing is released, so the unique_ptr frees
    // whatever was made.
    fi->fh = reinterpret_cast<uint64_t>(file.release());
    return 0;
}

int Create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    std::unique_ptr<OpenFile> file;
    try {
        // The caller's ids go along because this process may run as another user than the program
        // that creates the file.
        if (const int rc = View()->Create(path, mode, fi->flags, Caller()->uid, Caller()->gid, &file); rc != 0)
            return rc;
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    fi->fh = reinterpret_cast<uint64_t>(file.release());
    return 0;
}

int Read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    if (offset < 0) return -EINVAL;
    // The result is an int that holds either the byte count or a negative errno, so a request is
    // cut to INT_MAX bytes; a larger count would not fit.
    return View()->Read(Handle(fi), buf, std::min<size_t>(size, INT_MAX), offset);
}

int Write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    if (offset < 0) return -EINVAL;
    return View()->Write(Handle(fi), buf, std::min<size_t>(size, INT_MAX), offset);
}

int Flush(const char* path, struct fuse_file_info* fi) {
    (void)path;
    try {
        // FUSE calls this at each close of a descriptor, so a duplicated handle can be flushed
        // more than once before its one Release. An error returned here reaches the program's
        // close(), which one from Release does not.
        return View()->Flush(Handle(fi));
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

int Fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    (void)datasync;
    return View()->Fsync(Handle(fi));
}

int Release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    try {
        // Wrapping the handle in a unique_ptr takes back the ownership given up in Open or Create,
        // so the OpenFile is freed even if the view throws. The failure is dropped because FUSE
        // ignores the result of release.
        View()->Release(std::unique_ptr<OpenFile>(Handle(fi)));
    } catch (const std::bad_alloc&) {
    }
    fi->fh = 0;
    return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
            enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    std::vector<tarvikfs::ListedEntry> entries;
    try {
        // The whole listing is collected before anything is handed to the filler, so a failing
        // List gives an errno and not half a folder.
        if (const int rc = View()->List(path, &entries); rc != 0) return rc;
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    // Offset 0 in each filler call tells FUSE that the folder is given in one go; it then keeps
    // the entries itself and serves later parts of the listing, which is why the offset argument
    // can be ignored.
    filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& e : entries)
        if (filler(buf, e.name.c_str(), &e.st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    return 0;
}

int StatFs(const char* path, struct statvfs* st) {
    (void)path;
    return View()->StatFs(st);
}

// Without --writable the mount is read-only (-o ro): the kernel refuses
// every change before it reaches these, and the view answers EROFS too.
int MkNod(const char*, mode_t, dev_t) { return View()->Writable() ? -EPERM : -EROFS; }
int MkDir(const char* path, mode_t mode) { return View()->MkDir(path, mode, Caller()->uid, Caller()->gid); }
int Unlink(const char* path) { return View()->Unlink(path); }
int RmDir(const char* path) { return View()->RmDir(path); }
int SymLink(const char* target, const char* path) {
    return View()->SymLink(target, path, Caller()->uid, Caller()->gid);
}
int Rename(const char* from, const char* to, unsigned int flags) { return View()->Rename(from, to, flags); }
int Link(const char* from, const char* to) { return View()->Link(from, to); }
int ChMod(const char* path, mode_t mode, struct fuse_file_info* fi) { return View()->ChMod(path, mode, Handle(fi)); }
int ChOwn(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    return View()->ChOwn(path, uid, gid, Handle(fi));
}
int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    try {
        return View()->Truncate(path, size, Handle(fi));
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}
int UTimeNs(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    return View()->UTimeNs(path, tv, Handle(fi));
}

fuse_operations Operations() {
    // Value initialisation leaves operations that are not set below null, and FUSE treats those as
    // not implemented.
    fuse_operations ops{};
    ops.init = Init;
    ops.getattr = GetAttr;
    ops.readlink = ReadLink;
    ops.open = Open;
    ops.read = Read;
    ops.flush = Flush;
    ops.fsync = Fsync;
    ops.release = Release;
    ops.readdir = ReadDir;
    ops.statfs = StatFs;
    ops.create = Create;
    ops.mknod = MkNod;
    ops.mkdir = MkDir;
    ops.unlink = Unlink;
    ops.rmdir = RmDir;
    ops.symlink = SymLink;
    ops.rename = Rename;
    ops.link = Link;
    ops.chmod = ChMod;
    ops.chown = ChOwn;
    ops.truncate = Truncate;
    ops.write = Write;
    ops.utimens = UTimeNs;
    return ops;
}

// "256M", "1G", "65536", "512KiB": bytes, the suffixes in powers of 1024.
std::optional<uint64_t> ParseSize(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // Nineteen digits at most, since 9999999999999999999 still fits in 64 bits while a
    // twenty-digit number may not; strtoull therefore cannot overflow. Text without a leading
    // digit, such as "-1" or "M", is refused.
    if (i == 0 || i > 19) return std::nullopt;
    uint64_t value = std::strtoull(text.substr(0, i).c_str(), nullptr, 10);
    std::string suffix = text.substr(i);
    for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The shift stays 0 for a plain number. "512KiB" gives value 512, suffix "KIB", shift 10 and
    // rest "IB", so 524288 bytes.
    int shift = 0;
    if (!suffix.empty()) {
        switch (suffix[0]) {
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        case 'T': shift = 40; break;
        case 'B': if (suffix == "B") return value; return std::nullopt;
        default: return std::nullopt;
        }
        const std::string rest = suffix.substr(1);
        if (!rest.empty() && rest != "B" && rest != "IB") return std::nullopt;
    }
    // Refuses a value whose high bits the shift would push out: with T the largest accepted is
    // 16777215, because 16777216 shifted by 40 is 2 to the power 64.
    if (shift && value > (UINT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

// A value of a -o option list: commas and backslashes escaped.
std::string OptionValue(const std::string& s) {
    std::string out;
    for (char c : s) {
        // FUSE splits an option list at commas, so the folder "/data/a,b" has to be passed as
        // "/data/a\,b" to stay one value.
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

int Usage(const std::string& what) {
    std::fprintf(stderr, "tarvikfs: %s (see tarvikfs --help)\n", what.c_str());
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Shows the folder tree ARCHIVE at MOUNTPOINT, read-only, with every TVK file\n"
                 "appearing as the JPEG file it restores to. Unmount with fusermount3 -u MOUNTPOINT.",
                 "tarvikfs"};
    app.set_version_flag("-V,--version", std::string("tarvikfs ") + version_string());
    std::string archive, mountpoint, cache_text = "256M";
    bool foreground = false, verbose = false, debug = false, writable = false;
    unsigned threads = DefaultWorkerCount();
    std::vector<std::string> fuse_options;
    app.add_option("ARCHIVE", archive, "The folder tree to show")->required();
    app.add_option("MOUNTPOINT", mountpoint, "An empty folder to show it in")->required();
    app.add_flag("-f,--foreground", foreground, "Stay in the foreground (the log goes to standard error)");
    app.add_option("-j,--threads", threads, "Files restored at the same time (default: one per processor)")
        ->check(CLI::Range(1u, kMaxRestoringThreads));
    app.add_option("--cache-size", cache_text,
                   "Bytes of restored files kept in memory (suffixes K, M, G; default 256M)");
    // Each -o takes exactly one value, so "-o allow_other ARCHIVE MOUNTPOINT" does not swallow the
    // two folders, and repeated -o options add up instead of replacing one another.
    app.add_option("-o", fuse_options, "Mount options, as for mount(8) and FUSE (allow_other, ...)")
        ->allow_extra_args(false)
        ->take_all();
    app.add_flag("--writable", writable,
                 "Take writes: a JPEG file written is stored as a TVK file with the integrity tag when closed");
    app.add_flag("-v,--verbose", verbose, "Log each restoring and each file dropped from the cache");
    app.add_flag("-d,--debug", debug, "Log every FUSE request (implies -f)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return Usage(e.what());
    }
    // A size of 0 is accepted: restored files are then handed to their readers but not kept.
    const std::optional<uint64_t> cache_size = ParseSize(cache_text);
    if (!cache_size) return Usage("--cache-size: not a size: " + cache_text);
    // The request log goes to standard error, which going into the background would cut off.
    if (debug) foreground = true;
    tarvikfs::SetVerbose(verbose);

    // Resolved to an absolute path without symbolic links, both for the comparison with the mount
    // point below and because FUSE changes the working folder when it daemonizes.
    char* archive_real = realpath(archive.c_str(), nullptr);
    if (!archive_real) {
        std::fprintf(stderr, "tarvikfs: %s: %s\n", archive.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string archive_path = archive_real;
    std::free(archive_real);
    // Close-on-exec keeps the archive's descriptor out of the helper program that FUSE may start
    // to mount or unmount.
    const int root_fd = open(archive_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        std::fprintf(stderr, "tarvikfs: %s: %s\n", archive.c_str(), std::strerror(errno));
        return 1;
    }
    char* mount_real = realpath(mountpoint.c_str(), nullptr);
    if (!mount_real) {
        std::fprintf(stderr, "tarvikfs: %s: %s\n", mountpoint.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string mount_path = mount_real;
    std::free(mount_real);
    // A mount point inside the archive would show the mount inside itself,
    // without end, to every program that walks the tree. The archive's own
    // folder may be covered: the archive is read through root_fd, opened
    // before mounting, so the photos show as JPEG files where they lie.
    if (mount_path != archive_path && mount_path.rfind(archive_path == "/" ? "/" : archive_path + "/", 0) == 0) {
        // Reached for "/a/photos/mnt" in the archive "/a/photos", but not for "/a/photos2",
        // because the prefix compared ends in a slash. The root folder already ends in one, and a
        // second would match no path.
        std::fprintf(stderr, "tarvikfs: %s: the mount point is inside the archive %s\n", mountpoint.c_str(),
                     archive.c_str());
        return 1;
    }

    // Declared before the view, which holds a pointer to it, so that it is destroyed after the
    // view.
    tarvikfs::RestoreCache cache(*cache_size, threads);
    ArchiveView view(root_fd, &cache);
    view.SetWritable(writable);

    // The kernel asks again at every lookup, so that changes in the archive
    // are seen at once; then the user's options; read-only last, always
    // (unless --writable).
    std::vector<std::string> args = {argv[0], "-o", "entry_timeout=0,negative_timeout=0,attr_timeout=0"};
    for (const std::string& o : fuse_options) {
        args.push_back("-o");
        args.push_back(o);
    }
    args.push_back("-o");
    // With default_permissions the kernel checks owner and mode bits itself before a request gets
    // here.
    args.push_back(std::string(writable ? "rw" : "ro") + ",default_permissions,fsname=" + OptionValue(archive_path) +
                   ",subtype=tarvikfs");
    if (debug) args.push_back("-d");
    // These pointers lead into the strings of args, so args must neither grow nor change from here
    // on and must outlive fargs.
    std::vector<char*> arg_pointers;
    for (std::string& a : args) arg_pointers.push_back(a.data());
    struct fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(arg_pointers.size()), arg_pointers.data());

    const fuse_operations ops = Operations();
    struct fuse* fuse = fuse_new(&fargs, &ops, sizeof ops, &view);
    if (!fuse) {
        fuse_opt_free_args(&fargs);
        return Usage("the mount options were not accepted");
    }
    // Mounting happens before going into the background, so a failure still reaches the terminal
    // and the exit status.
    if (fuse_mount(fuse, mount_path.c_str()) != 0) {
        fuse_destroy(fuse);
        fuse_opt_free_args(&fargs);
        std::fprintf(stderr, "tarvikfs: %s: could not be mounted\n", mountpoint.c_str());
        return 1;
    }
    struct fuse_session* session = fuse_get_session(fuse);
    // Stays 1 unless the loop runs and ends well, so a failure to set the handlers or to daemonize
    // still goes through the unmounting below and is reported.
    int status = 1;
    if (fuse_set_signal_handlers(session) == 0) {  // SIGTERM, SIGINT and SIGHUP end the loop and unmount
        // Daemonizing forks, and only the calling thread lives on in the child, so it has to come
        // before the loop starts its threads. Standard error leads nowhere afterwards, hence the
        // switch to syslog next.
        if (fuse_daemonize(foreground ? 1 : 0) == 0) {
            if (!foreground) tarvikfs::LogToSyslog();
            tarvikfs::LogVerbose("showing " + archive_path + " at " + mount_path);
            struct fuse_loop_config* loop = fuse_loop_cfg_create();
            // Enough request threads for every restoring thread to be busy
            // while others serve reads from the cache.
            fuse_loop_cfg_set_max_threads(loop, std::max(10u, 2 * threads + 4));
            // With 8 restoring threads the pool grows to 20 and keeps 10 idle ones; with 16 it
            // grows to 36 and keeps 16.
            fuse_loop_cfg_set_idle_threads(loop, std::max(10u, threads));
            const int rc = fuse_loop_mt(fuse, loop);
            fuse_loop_cfg_destroy(loop);
            // Only a negative result is an error; a positive one names the signal that ended the
            // loop, which is a normal way to stop.
            status = rc < 0 ? 1 : 0;
        }
        // The handlers refer to the session, so they go before fuse_destroy frees it.
        fuse_remove_signal_handlers(session);
    }
    // Unmounting comes first, and root_fd is closed only once no request can still be reading
    // through it.
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    fuse_opt_free_args(&fargs);
    close(root_fd);
    return status;
}
