// The writable mount (--writable): files written through it, and the
// changes of names, folders and attributes, done on the archive.
#include "codec/frame/codec.h"
#include "fs/archive_view.h"
#include "fs/log.h"
#include "intake/output_names.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

namespace tarvikfs {

namespace {

// CreateTemporary builds names from these three constants and IsTemporaryName recognises them by
// the same three, so they change together. A file "a.jpg" gets a name such as
// ".a.jpg.tarvikfs-Ab3xYz.tmp".
constexpr char kTempMark[] = ".tarvikfs-";
constexpr size_t kTempRandom = 6;
constexpr char kTempEnd[] = ".tmp";

// Each thread seeds its own generator, so calls need no lock. The letters only have to make a
// clash unlikely; O_EXCL in CreateTemporary is what rules it out.
std::string RandomLetters() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // sizeof counts the closing NUL, hence the minus one: the remainder runs from 0 to 61 over 62
    // characters.
    for (size_t i = 0; i < kTempRandom; ++i) out += letters[random() % (sizeof letters - 1)];
    return out;
}

// A new temporary file beside `name` in dir_fd: its name in *temp.
int CreateTemporary(int dir_fd, const std::string& name, mode_t mode, int flags, std::string* temp) {
    // Only a name that is already taken is worth another try. Success and every other error return
    // at once, with errno still as openat left it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        *temp = "." + name + kTempMark + RandomLetters() + kTempEnd;
        // The additions come to 21 bytes (1 + 10 + 6 + 4), so a name over 234 bytes would pass the
        // limit of 255. A name of 240 bytes would give 261; cut to its first 100 bytes it gives
        // 121.
        if (temp->size() > NAME_MAX) *temp = "." + name.substr(0, 100) + kTempMark + RandomLetters() + kTempEnd;
        // O_EXCL makes the check and the creation one step, so two writers cannot get the same
        // file. The umask cuts the mode here, which is why callers set it again with fchmod.
        const int fd = openat(dir_fd, temp->c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    // Callers answer with -errno, so it has to be set to a definite value when the attempts run
    // out.
    errno = EEXIST;
    return -1;
}

// Reads by position, so the descriptor's own offset stays where it was. The size is taken once at
// the start: bytes added later are not read.
bool ReadAll(int fd, std::vector<uint8_t>* out) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out->size()) {
        const ssize_t n = pread(fd, out->data() + got, out->size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // The file became shorter after fstat; the final resize drops the part that was not
        // filled.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out->resize(got);
    return true;
}

// Writes from the descriptor's current offset, which is the start for the freshly created files it
// is given here. On false, errno holds the reason.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, and callers would otherwise report a stale
            // value or even 0, which means success.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Closes its descriptor at the end of the scope, on each early return too. It cannot be copied,
// since two owners would close the same number twice. A session's descriptor is not kept in one,
// because it outlives the call that opens it.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// The fixed tail is 20 bytes, and a leading dot and at least one byte of name come before it, so
// the shortest match has 22 bytes. The six random characters are not looked at.
bool ArchiveView::IsTemporaryName(const std::string& name) {
    const size_t mark = sizeof kTempMark - 1, end = sizeof kTempEnd - 1;
    const size_t tail = mark + kTempRandom + end;
    return name.size() > tail + 1 && name[0] == '.' &&
           name.compare(name.size() - end, end, kTempEnd) == 0 &&
           name.compare(name.size() - tail, mark, kTempMark) == 0;
}

// "/2013/IMG_0001.JPG" gives "2013" and "IMG_0001.JPG"; "/a.jpg" gives "." and "a.jpg". The root
// gives "." and an empty name, which Create refuses.
void ArchiveView::SplitPath(const char* path, std::string* parent, std::string* name) {
    std::string p(path);
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    const size_t slash = p.rfind('/');
    *parent = slash == std::string::npos ? "." : p.substr(0, slash);
    *name = slash == std::string::npos ? p : p.substr(slash + 1);
}

// The path is compared as text, so it has to be spelled as it was when the session began.
std::shared_ptr<WriteSession> ArchiveView::FindSession(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(path);
    return it == sessions_.end() ? nullptr : it->second;
}

// The temporary file is made and filled without the view's mutex; only then does the session enter
// the map. On success the caller holds one reference, to be given back through Release.
int ArchiveView::StartSession(const std::string& path, const std::string& parent, const std::string& name,
                              mode_t mode, uid_t uid, gid_t gid, const std::string& replaces, const Bytes& initial,
                              std::shared_ptr<WriteSession>* out) {
    Fd dir(openat(root_fd_, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return -errno;
    auto session = std::make_shared<WriteSession>();
    session->path = path;
    session->parent = parent;
    session->name = name;
    session->fd = CreateTemporary(dir.get(), name, mode & 07777, O_RDWR, &session->temp);
    if (session->fd < 0) return -errno;
    if (geteuid() == 0 && fchown(session->fd, uid, gid) != 0) {
        // kept as root's: the mount's own owner
    }
    // Set after the change of owner, because Linux can clear the set-user-ID and set-group-ID bits
    // on a chown, and because the umask has cut the mode given at creation.
    if (fchmod(session->fd, mode & 07777) != 0) {
        // the umask's bits stay
    }
    session->replaces = replaces;
    // A null `initial` means a new file, which stays dirty so that even an empty one gets stored.
    // A file opened with its old content starts out unchanged, so closing it without a write
    // stores nothing.
    if (initial) {
        session->dirty = false;  // as it was, until written
        if (!WriteAll(session->fd, initial->data(), initial->size())) {
            // Kept before the clean-up, as unlinkat and close may overwrite errno.
            const int err = errno;
            unlinkat(dir.get(), session->temp.c_str(), 0);
            close(session->fd);
            return -err;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace looks up and inserts in one step under the lock, so of two openers of one path
    // exactly one gets its session into the map.
    auto [it, added] = sessions_.emplace(path, session);
    if (!added) {  // another opener started one meanwhile: take that one
        unlinkat(dir.get(), session->temp.c_str(), 0);
        close(session->fd);
        session = it->second;
    }
    // Counted under the same lock that found or added the session, so a Release running alongside
    // sees the new handle before it decides to erase.
    ++session->refs;
    *out = session;
    return 0;
}

// A name that already exists is opened instead, unless O_EXCL asks for a new file. For a new one
// just the temporary file appears in the archive; the final name comes with the first storing.
int ArchiveView::Create(const char* path, mode_t mode, int flags, uid_t uid, gid_t gid,
                        std::unique_ptr<OpenFile>* out) {
    if (!writable_) return -EROFS;
    struct stat st {};
    if (FindSession(path) || GetAttr(path, &st) == 0) {
        if (flags & O_EXCL) return -EEXIST;
        return Open(path, flags, out);
    }
    std::string parent, name;
    SplitPath(path, &parent, &name);
    // A file with a temporary name would be hidden from the view as soon as it was made.
    if (name.empty() || IsTemporaryName(name)) return -EINVAL;
    std::shared_ptr<WriteSession> session;
    if (const int rc = StartSession(path, parent, name, mode, uid, gid, {}, nullptr, &session); rc != 0) return rc;
    auto file = std::make_unique<OpenFile>();
    file->session = session;
    file->append = (flags & O_APPEND) != 0;
    *out = std::move(file);
    return 0;
}

// A session and a plain file are read through their descriptor; a restored JPEG has none and is
// served from memory.
int ArchiveView::Read(OpenFile* file, char* buf, size_t size, off_t offset) {
    const int fd = file->session ? file->session->fd : file->fd;
    if (fd >= 0) {
        for (;;) {
            const ssize_t n = pread(fd, buf, size, offset);
            if (n >= 0) return static_cast<int>(n);
            if (errno != EINTR) return -errno;
        }
    }
    const std::vector<uint8_t>& data = *file->data;
    if (static_cast<uint64_t>(offset) >= data.size()) return 0;
    // Cuts the read at the end of the data: with 1000 bytes, a read of 4096 at offset 900 copies
    // 100. The test above keeps the subtraction from wrapping round.
    const size_t n = std::min<size_t>(size, data.size() - static_cast<size_t>(offset));
    std::memcpy(buf, data.data() + offset, n);
    return static_cast<int>(n);
}

int ArchiveView::Write(OpenFile* file, const char* buf, size_t size, off_t offset) {
    if (!writable_) return -EROFS;
    int fd = file->fd;
    if (file->session) {
        fd = file->session->fd;
        file->session->dirty = true;
        // The session's descriptor is opened without O_APPEND, so the end is looked up for each
        // write and the given offset is ignored: with 500 bytes in the file, the next write lands
        // at 500.
        if (file->append) {
            struct stat st {};
            if (fstat(fd, &st) != 0) return -errno;
            offset = st.st_size;
        }
    }
    // A restored JPEG held in memory has neither a session nor a descriptor, so it cannot be
    // written to.
    if (fd < 0) return -EBADF;
    for (;;) {
        const ssize_t n = pwrite(fd, buf, size, offset);  // with O_APPEND the kernel appends
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return -errno;
    }
}

// Writes everything to a temporary file and renames it over `name`, so a reader finds the old
// content or the whole new one. Mode, times and, as root, owner come from `like`. The first error
// is kept and later steps are skipped.
int ArchiveView::StoreWhole(int dir_fd, const std::string& name, const uint8_t* data, size_t size,
                            const struct stat& like) {
    std::string temp;
    const int fd = CreateTemporary(dir_fd, name, like.st_mode & 07777, O_WRONLY, &temp);
    if (fd < 0) return -errno;
    int err = 0;
    if (!WriteAll(fd, data, size)) err = errno;
    if (!err && geteuid() == 0 && fchown(fd, like.st_uid, like.st_gid) != 0) {
        // the mount's owner keeps it
    }
    if (!err && fchmod(fd, like.st_mode & 07777) != 0) err = errno;
    const struct timespec times[2] = {like.st_atim, like.st_mtim};
    // The times follow the last write, which would otherwise move the modification time to now.
    if (!err && futimens(fd, times) != 0) err = errno;
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (!err && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    if (!err && renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) err = errno;
    if (err) {
        unlinkat(dir_fd, temp.c_str(), 0);
        return -err;
    }
    return 0;
}

// Turns the session's temporary file into a file of the archive, as a TVK file where that works
// and under the shown name otherwise. An error before the new file is in place leaves the session
// dirty, so the next close tries again.
int ArchiveView::Store(WriteSession& session) {
    // Several handles may close at the same time; the later one waits here and then finds nothing
    // left to store.
    std::lock_guard<std::mutex> lock(session.store_mutex);
    if (!session.dirty) return 0;
    Fd dir(openat(root_fd_, session.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return -errno;
    struct stat like {};
    std::vector<uint8_t> data;
    // The temporary file carries the mode, owner and times that the stored file is to have,
    // including changes made through ChMod or UTimeNs.
    if (fstat(session.fd, &like) != 0 || !ReadAll(session.fd, &data)) return -errno;
    const std::string where = session.parent == "." ? session.name : session.parent + "/" + session.name;
    std::string stored;
    // FF D8 is the marker that opens a JPEG. Anything else, or a file larger than INT32_MAX, goes
    // straight to storing as it is.
    if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8 && data.size() <= INT32_MAX) {
        ConversionOptions options;
        options.integrity_check = true;
        options.name_record = true;
        uint8_t* out = nullptr;
        int32_t out_size = 0;
        char message[512] = "";
        ConversionStatus status{};
        // The TVK form is used only when the conversion worked, its integrity tag was written and
        // the result verifies against the original bytes. If one of these fails, the JPEG itself
        // is stored.
        if (convert_memory(data.data(), data.size(), options, &out, &out_size, message, sizeof message, &status) &&
            status.tag == INTEGRITY_TAG_WRITTEN &&
            verify_conversion(data.data(), data.size(), out, out_size, options, message, sizeof message)) {
            const std::string tvk_name = tool_compressed_name(session.name);
            struct stat there {};
            // A file with the TVK name may be overwritten only if this session replaces it or
            // wrote it earlier. Otherwise `stored` stays empty and the plain storing below takes
            // over.
            const bool taken = fstatat(dir.get(), tvk_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                               tvk_name != session.replaces && tvk_name != session.stored;
            if (taken) {
                Log(where + ": stored as it is (" + tvk_name + " is another file of the archive)");
            } else if (const int rc = StoreWhole(dir.get(), tvk_name, out, static_cast<size_t>(out_size), like);
                       rc == 0) {
                stored = tvk_name;
                LogVerbose("stored: " + where + " as " + tvk_name);
            } else {
                // This return skips the common free further down.
                std::free(out);
                Log(where + ": cannot be stored: " + std::strerror(-rc));
                return rc;
            }
        } else {
            Log(where + ": stored as it is: " + (status.detail[0] ? status.detail : message));
        }
        std::free(out);
    }
    if (stored.empty()) {
        if (const int rc = StoreWhole(dir.get(), session.name, data.data(), data.size(), like); rc != 0) {
            Log(where + ": cannot be stored: " + std::strerror(-rc));
            return rc;
        }
        stored = session.name;
    }
    // What it replaces goes: the TVK file it was restored from, and what an
    // earlier storing of this session wrote under the other name.
    for (const std::string* old : {&session.replaces, &session.stored})
        if (!old->empty() && *old != stored) unlinkat(dir.get(), old->c_str(), 0);
    session.replaces.clear();
    // Remembered for the next storing: a session first stored as a TVK file and then rewritten as
    // text is stored under its shown name, and the TVK file is removed.
    session.stored = stored;
    session.dirty = false;
    // The rename and the removals are entries of the folder, so the folder has to be synced as
    // well to make them last.
    if (fsync(dir.get()) != 0) return -errno;
    return 0;
}

// Hands back the result of the storing, so the close can report it. A handle without a session has
// nothing to store.
int ArchiveView::Flush(OpenFile* file) {
    if (!file->session) return 0;
    return Store(*file->session);
}

// In a session this syncs the temporary file; the storing itself is left to Flush. A restored JPEG
// in memory has nothing to sync.
int ArchiveView::Fsync(OpenFile* file) {
    const int fd = file->session ? file->session->fd : file->fd;
    if (fd < 0) return 0;
    return fsync(fd) == 0 ? 0 : -errno;
}

// Gives back one handle; the last one stores what is still unsaved and ends the session.
void ArchiveView::Release(std::unique_ptr<OpenFile> file) {
    std::shared_ptr<WriteSession> session = std::move(file->session);
    file.reset();
    if (!session) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--session->refs > 0) return;
    }
    // Done without the view's mutex, so that a long conversion does not hold up other calls. That
    // is why the count is looked at again afterwards.
    if (session->dirty) Store(*session);  // a failure is in the log; the file's close has been answered
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session->refs > 0) return;  // reopened meanwhile
        sessions_.erase(session->path);
    }
    Fd dir(openat(root_fd_, session->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) unlinkat(dir.get(), session->temp.c_str(), 0);
    close(session->fd);
}

// With an open handle the new size is stored later, at the close. By path the file is opened, cut
// and stored within this call.
int ArchiveView::Truncate(const char* path, off_t size, OpenFile* file) {
    if (!writable_) return -EROFS;
    if (file && (file->session || file->fd >= 0)) {
        const int fd = file->session ? file->session->fd : file->fd;
        if (file->session) file->session->dirty = true;
        return ftruncate(fd, size) == 0 ? 0 : -errno;
    }
    std::unique_ptr<OpenFile> opened;
    if (const int rc = Open(path, O_WRONLY, &opened); rc != 0) return rc;
    const int fd = opened->session ? opened->session->fd : opened->fd;
    int rc = ftruncate(fd, size) == 0 ? 0 : -errno;
    if (opened->session) {
        opened->session->dirty = true;
        // Stored here and not left to Release, which returns nothing, so that the caller learns of
        // a failure.
        if (rc == 0) rc = Store(*opened->session);
    }
    Release(std::move(opened));
    return rc;
}

int ArchiveView::Unlink(const char* path) {
    if (!writable_) return -EROFS;
    Node node;
    if (const int rc = Resolve(path, &node); rc != 0) return rc;
    // The name used is the archive's own, so removing a shown JPEG removes the TVK file behind it.
    return unlinkat(root_fd_, node.rel.c_str(), 0) == 0 ? 0 : -errno;
}

int ArchiveView::MkDir(const char* path, mode_t mode, uid_t uid, gid_t gid) {
    if (!writable_) return -EROFS;
    std::string parent, name;
    SplitPath(path, &parent, &name);
    struct stat st {};
    // The shown name may belong to a TVK file stored under another name, which mkdirat would not
    // notice.
    if (GetAttr(path, &st) == 0) return -EEXIST;
    const std::string rel = parent == "." ? name : parent + "/" + name;
    if (mkdirat(root_fd_, rel.c_str(), mode) != 0) return -errno;
    if (geteuid() == 0 && fchownat(root_fd_, rel.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
        // the mount's owner keeps it
    }
    return 0;
}

int ArchiveView::RmDir(const char* path) {
    if (!writable_) return -EROFS;
    Node node;
    if (const int rc = Resolve(path, &node); rc != 0) return rc;
    // The system refuses a folder that is not empty, and hidden temporary files count, so a folder
    // that looks empty in the mount can still be refused.
    return unlinkat(root_fd_, node.rel.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

int ArchiveView::SymLink(const char* target, const char* path, uid_t uid, gid_t gid) {
    if (!writable_) return -EROFS;
    struct stat st {};
    if (GetAttr(path, &st) == 0) return -EEXIST;
    std::string parent, name;
    SplitPath(path, &parent, &name);
    const std::string rel = parent == "." ? name : parent + "/" + name;
    if (symlinkat(target, root_fd_, rel.c_str()) != 0) return -errno;
    // Without AT_SYMLINK_NOFOLLOW the owner of the link's target would be changed instead of the
    // link's.
    if (geteuid() == 0 && fchownat(root_fd_, rel.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
        // the mount's owner keeps it
    }
    return 0;
}

// Both names are those shown; Resolve finds the files behind them. The checks by shown name come
// first, since the kernel sees only the archive's names.
int ArchiveView::Rename(const char* from, const char* to, unsigned int flags) {
    if (!writable_) return -EROFS;
    // Exchanging two names (RENAME_EXCHANGE), for one, is refused here.
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
    Node source;
    if (const int rc = Resolve(from, &source); rc != 0) return rc;
    std::string parent, name;
    SplitPath(to, &parent, &name);
    Node target;
    const bool target_there = Resolve(to, &target) == 0;
    if (target_there && (flags & RENAME_NOREPLACE)) return -EEXIST;
    if (target_there && S_ISDIR(source.st.st_mode) && !S_ISDIR(target.st.st_mode)) return -ENOTDIR;
    std::string new_real = name;
    if (source.entry.tvk) {
        // A TVK file keeps showing under the new name only if its name
        // record holds; others are copied by the caller (mv does so).
        if (!source.entry.name_record) return -EXDEV;
        new_real = tool_compressed_name(name);
        // renameat would not catch this, as the TVK name differs from the folder's name and both
        // would then exist.
        if (target_there && S_ISDIR(target.st.st_mode)) return -EISDIR;
    }
    const std::string new_rel = parent == "." ? new_real : parent + "/" + new_real;
    // The rename comes before the removal below, so a failure leaves both files in place. Moving a
    // plain file onto a shown A.JPG that is kept as a TVK file creates A.JPG first, and then the
    // TVK file goes.
    if (renameat(root_fd_, source.rel.c_str(), root_fd_, new_rel.c_str()) != 0) return -errno;
    // The file that showed under the new name before is replaced: it goes
    // when it was another file of the archive than the one just renamed over.
    if (target_there && target.rel != new_rel && target.rel != source.rel && !S_ISDIR(target.st.st_mode))
        unlinkat(root_fd_, target.rel.c_str(), 0);
    return 0;
}

int ArchiveView::Link(const char* from, const char* to) {
    if (!writable_) return -EROFS;
    Node source;
    if (const int rc = Resolve(from, &source); rc != 0) return rc;
    struct stat st {};
    if (GetAttr(to, &st) == 0) return -EEXIST;
    std::string parent, name;
    SplitPath(to, &parent, &name);
    std::string new_real = name;
    // The same rule as in Rename: the second name can show correctly only if the name record
    // holds, and the link gets the TVK form of that name.
    if (source.entry.tvk) {
        if (!source.entry.name_record) return -EXDEV;
        new_real = tool_compressed_name(name);
    }
    const std::string new_rel = parent == "." ? new_real : parent + "/" + new_real;
    return linkat(root_fd_, source.rel.c_str(), root_fd_, new_rel.c_str(), 0) == 0 ? 0 : -errno;
}

// A handle's session is changed through its descriptor; by path, an open session comes first and
// then the archive's file.
int ArchiveView::ChMod(const char* path, mode_t mode, OpenFile* file) {
    if (!writable_) return -EROFS;
    if (file && file->session) return fchmod(file->session->fd, mode & 07777) == 0 ? 0 : -errno;
    if (auto session = FindSession(path)) {
        if (fchmod(session->fd, mode & 07777) != 0) return -errno;
        // An unchanged session will not be stored again by itself, so the archive's file is
        // changed below too; the temporary file already has the mode for a later storing.
        if (session->dirty) return 0;  // the storing takes it along
    }
    Node node;
    if (const int rc = Resolve(path, &node); rc != 0) return rc;
    return fchmodat(root_fd_, node.rel.c_str(), mode & 07777, 0) == 0 ? 0 : -errno;
}

// An id of -1 leaves that owner or group as it is, by the rule of the system calls used here.
int ArchiveView::ChOwn(const char* path, uid_t uid, gid_t gid, OpenFile* file) {
    if (!writable_) return -EROFS;
    if (file && file->session) return fchown(file->session->fd, uid, gid) == 0 ? 0 : -errno;
    Node node;
    if (const int rc = Resolve(path, &node); rc != 0) return rc;
    return fchownat(root_fd_, node.rel.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

// tv[0] is the access time and tv[1] the modification time. The special values UTIME_NOW and
// UTIME_OMIT work too, as the pair is passed on unchanged.
int ArchiveView::UTimeNs(const char* path, const struct timespec tv[2], OpenFile* file) {
    if (!writable_) return -EROFS;
    if (file && file->session) return futimens(file->session->fd, tv) == 0 ? 0 : -errno;
    if (auto session = FindSession(path)) {
        if (futimens(session->fd, tv) != 0) return -errno;
        // Store copies the times from the temporary file, so a dirty session needs no change in
        // the archive yet.
        if (session->dirty) return 0;
    }
    Node node;
    if (const int rc = Resolve(path, &node); rc != 0) return rc;
    return utimensat(root_fd_, node.rel.c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

}  // namespace tarvikfs
