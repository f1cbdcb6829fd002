/*
 * Presents an archive folder tree in which TVK files appear as the JPEG files they restore to and
 * other entries appear as they are. Resolve maps a shown path to a real file through the folder
 * listings that GetFolder caches, and the file is then passed through or restored by way of the
 * RestoreCache. Facts about files are kept per FileKey, so a rewritten file is examined afresh.
 * Paths being written are answered from their sessions first. mutex_ guards the shared maps and is
 * released during disk reads and restores. The int methods return 0 or a negative errno.
 */
#include "fs/archive_view.h"

#include "codec/frame/codec.h"
#include "fs/log.h"
#include "intake/output_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tarvikfs {

namespace {

// A folder read less than this after its last change is read again at the
// next lookup: a change within one tick of the file system's clock leaves
// the folder's times as they were.
constexpr int64_t kClockTickMarginNs = 50'000'000;
// Facts of this many file versions at most; then they are learnt anew.
constexpr size_t kMaxFacts = 1'000'000;
// When the limit is reached the whole map is dropped; a caller still using a listing keeps it
// alive through its shared_ptr.
constexpr size_t kMaxFolders = 20'000;

int64_t Ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Wall-clock time is needed because the value is compared with file times; a monotonic clock has
// another origin.
int64_t NowNs() {
    struct timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return Ns(t);
}

// Device and inode reveal a replaced folder, the other fields added, removed or renamed entries.
// Rewriting a file in place changes none of these, which is why Resolve compares the file's own
// key as well.
bool SameFolderState(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && Ns(a.st_mtim) == Ns(b.st_mtim) &&
           Ns(a.st_ctim) == Ns(b.st_ctim) && a.st_size == b.st_size && a.st_nlink == b.st_nlink;
}

// A read of up to size bytes from the start, whatever the signals.
ssize_t ReadPrefix(int fd, uint8_t* buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        // Reading at explicit offsets leaves the descriptor's position alone. A file shorter than
        // size gives a short count, and an error gives -1 even after some bytes have arrived.
        const ssize_t n = pread(fd, buf + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

std::string Reason(int err) { return std::strerror(err); }

}  // namespace

OpenFile::~OpenFile() {
    if (fd >= 0) close(fd);  // a session's file is closed by the session's last handle
}

ArchiveView::ArchiveView(int root_fd, RestoreCache* cache) : root_fd_(root_fd), cache_(cache) {}

// The root is written as ".", and its entries get bare names, so a folder has one spelling as a
// key of folders_: "a/b", not "./a/b".
std::string ArchiveView::Join(const std::string& folder, const std::string& name) {
    return folder == "." ? name : folder + "/" + name;
}

void ArchiveView::ReportOnce(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Past 100000 lines the set is emptied, the newest line included, so memory stays bounded
        // at the price of some lines being logged again. Log runs after the lock is released.
        if (!reported_.insert(line).second) return;
        if (reported_.size() > 100000) reported_.clear();
    }
    Log(line);
}

// A file that cannot be read or has fewer than two bytes counts as no TVK file. One without a tag
// is still TVK, but with its size unknown.
ArchiveView::Facts ArchiveView::Sniff(int fd) {
    Facts facts;
    uint8_t prefix[kIntegrityPrefixBytes];
    const ssize_t n = ReadPrefix(fd, prefix, sizeof prefix);
    if (n < 2 || prefix[0] != 'J' || prefix[1] != 'S') return facts;
    facts.tvk = true;
    IntegrityFacts tag{};
    switch (read_integrity_facts(prefix, static_cast<size_t>(n), &tag)) {
    case INTEGRITY_TAGGED:
        facts.name_record = tag.name_record;
        // With an older tag size_known stays false, and GetAttr has to restore the file once to
        // learn its size.
        if (tag.version >= 2) {
            facts.size_known = true;
            facts.jpeg_size = tag.jpeg_size;
        }
        break;
    case INTEGRITY_DAMAGED:
        facts.failure = "damaged integrity tag";
        break;
    default:
        break;
    }
    return facts;
}

// The lock is not held while the file is read, so two threads may examine the same version at
// once; both then store their findings under the same key.
ArchiveView::Facts ArchiveView::FactsOf(const FileKey& key, int dir_fd, const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = facts_.find(key); it != facts_.end()) return it->second;
    }
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place, and O_NOFOLLOW
    // refuses a symbolic link; the S_ISREG test below sorts out other kinds.
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Facts{};  // unreadable: shown as it is, and opening it says why
    struct stat st {};
    Facts facts;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) facts = Sniff(fd);
    close(fd);
    // The facts are stored only if the opened file is the version asked for. Otherwise those of a
    // newer file would stay filed under the old key.
    if (FileKey::Of(st) != key) return facts;  // changed meanwhile: learnt again next time
    std::lock_guard<std::mutex> lock(mutex_);
    if (facts_.size() >= kMaxFacts) facts_.clear();
    facts_[key] = facts;
    return facts;
}

// An empty failure means that size is valid. Only an existing entry is updated: if facts_ was
// cleared in the meantime, the result is dropped and learnt again later. A failure leaves a size
// known from the tag in place.
void ArchiveView::RememberSize(const FileKey& key, uint64_t size, const std::string& failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = facts_.find(key);
    if (it == facts_.end()) return;
    if (failure.empty()) {
        it->second.size_known = true;
        it->second.jpeg_size = size;
    } else {
        it->second.failure = failure;
    }
}

int ArchiveView::ReadFolder(const std::string& rel, std::shared_ptr<const Folder>* out) {
    // Taken before the folder is opened, so a change made during the reading is not older than
    // read_at_ns and GetFolder will not trust the listing. The fstat below precedes the reading
    // for the same reason.
    const int64_t read_at = NowNs();
    const int dir_fd = openat(root_fd_, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return -errno;
    auto folder = std::make_shared<Folder>();
    folder->read_at_ns = read_at;
    if (fstat(dir_fd, &folder->st) != 0) {
        const int err = errno;
        close(dir_fd);
        return -err;
    }
    // On success the stream owns dir_fd: closedir closes it, and a separate close would be wrong.
    // The descriptor still serves fstatat and FactsOf until then, so closedir waits until after
    // the loop.
    DIR* dir = fdopendir(dir_fd);
    if (!dir) {
        const int err = errno;
        close(dir_fd);
        return -err;
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 && !IsTemporaryName(e->d_name))
            names.emplace_back(e->d_name);
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is reset each round because the calls in the loop body may set it.
        errno = 0;
    }
    if (errno != 0) {
        const int err = errno;
        closedir(dir);
        return -err;
    }
    std::sort(names.begin(), names.end());  // name order: byte order
    std::vector<Shown> tvk;
    for (const std::string& name : names) {
        struct stat st {};
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        Shown entry{name, false, false, static_cast<mode_t>(st.st_mode & S_IFMT), FileKey::Of(st)};
        if (S_ISREG(st.st_mode)) {
            const Facts facts = FactsOf(entry.key, dir_fd, name);
            // TVK files are held back until all other names are in place, since their restored
            // names may clash with those.
            if (facts.tvk) {
                entry.tvk = true;
                entry.name_record = facts.name_record;
                tvk.push_back(entry);
                continue;
            }
        }
        folder->shown.emplace(name, entry);
    }
    closedir(dir);
    // The files of the archive keep their names; then the TVK files with the
    // name record, then the others, each group in name order.
    std::stable_sort(tvk.begin(), tvk.end(),
                     [](const Shown& a, const Shown& b) { return a.name_record && !b.name_record; });
    for (const Shown& entry : tvk) {
        const std::string shown = restored_name(entry.real, entry.name_record);
        if (shown.empty() || shown.find('/') != std::string::npos) continue;
        // emplace leaves an existing entry alone, so the order of insertion decides who gets a
        // name: an ordinary file, then a TVK file with the name record, then the first in byte
        // order.
        auto [it, added] = folder->shown.emplace(shown, entry);
        if (added) continue;
        const std::string where = rel == "." ? std::string() : rel + "/";
        if (it->second.tvk)
            ReportOnce("not shown: " + where + entry.real + " (" + where + it->second.real + " shows as " +
                       where + shown + ")");
        else
            ReportOnce("not shown: " + where + entry.real + " (" + where + shown + " is a file of the archive)");
    }
    *out = folder;
    return 0;
}

// anew skips the cache. read_now tells the caller whether the listing was read in this call, from
// which Resolve knows if another attempt can bring anything new.
int ArchiveView::GetFolder(const std::string& rel, bool anew, std::shared_ptr<const Folder>* out, bool* read_now) {
    if (read_now) *read_now = false;
    if (!anew) {
        struct stat st {};
        if (fstatat(root_fd_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
        if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = folders_.find(rel); it != folders_.end()) {
            const Folder& f = *it->second;
            // An unchanged state is not enough: the listing must also have been read more than 50
            // ms after the last change. A folder changed at 1.000 s and read at 1.030 s is read
            // again; one read at 1.060 s is reused.
            if (SameFolderState(f.st, st) && f.read_at_ns - Ns(st.st_mtim) > kClockTickMarginNs &&
                f.read_at_ns - Ns(st.st_ctim) > kClockTickMarginNs) {
                *out = it->second;
                return 0;
            }
        }
    }
    std::shared_ptr<const Folder> folder;
    // mutex_ must not be held here, because ReadFolder takes it itself through FactsOf and
    // ReportOnce.
    if (const int rc = ReadFolder(rel, &folder); rc != 0) return rc;
    if (read_now) *read_now = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (folders_.size() >= kMaxFolders) folders_.clear();
    folders_[rel] = folder;
    *out = folder;
    return 0;
}

// Only the last part of the path is translated, as folders are shown under their real names:
// "/a/b/c.jpg" is looked up as "c.jpg" in the listing of "a/b".
int ArchiveView::Resolve(const char* path, Node* node) {
    std::string p(path);
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    if (p.empty()) {
        node->rel = ".";
        node->parent = ".";
        node->shown = "/";
        node->entry = Shown{".", false, false, S_IFDIR, {}};
        if (fstatat(root_fd_, ".", &node->st, 0) != 0) return -errno;
        return 0;
    }
    const size_t slash = p.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : p.substr(0, slash);
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    // The first attempt may use a cached listing, the second forces a fresh one. Each continue
    // below requires that the listing was not read just now, so there is at most one repeat.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<const Folder> folder;
        bool read_now = false;
        if (const int rc = GetFolder(parent, attempt > 0, &folder, &read_now); rc != 0) return rc;
        auto it = folder->shown.find(name);
        if (it == folder->shown.end()) {
            // The folder is as it was read; only a file of that very name,
            // rewritten in place since (and so perhaps no TVK file any
            // more), makes it worth reading again.
            struct stat st {};
            if (!read_now && fstatat(root_fd_, Join(parent, name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
            return -ENOENT;
        }
        node->parent = parent;
        node->rel = Join(parent, it->second.real);
        node->shown = name;
        node->entry = it->second;
        if (fstatat(root_fd_, node->rel.c_str(), &node->st, AT_SYMLINK_NOFOLLOW) != 0) {
            // The cached listing names a file that has gone; another file may now stand behind the
            // same shown name.
            if (errno == ENOENT && !read_now) continue;
            return -errno;
        }
        const FileKey now = FileKey::Of(node->st);
        if (now == it->second.key) return 0;
        // The file was rewritten since the folder was read: is it still
        // what it was (a TVK file with or without the record, or another file)?
        bool tvk = false, record = false;
        if (S_ISREG(node->st.st_mode)) {
            const Facts facts = FactsOf(now, root_fd_, node->rel);
            tvk = facts.tvk;
            record = facts.name_record;
        }
        // The kind is unchanged, so the shown name still holds and only the key is renewed. This
        // touches the node's copy: the cached listing keeps the old key, and later lookups come
        // through here again, with FactsOf usually answering from memory.
        if ((node->st.st_mode & S_IFMT) == it->second.type && tvk == it->second.tvk &&
            record == it->second.name_record) {
            node->entry.key = now;
            return 0;
        }
        if (read_now) return -ENOENT;  // changing as we look; the next lookup tries again
    }
    return -ENOENT;
}

// Permissions, owner, times and inode number remain those of the TVK file; only the type and the
// size are replaced.
void ArchiveView::ShowAsJpeg(uint64_t size, struct stat* st) {
    st->st_mode = S_IFREG | (st->st_mode & 07777);
    st->st_size = static_cast<off_t>(size);
}

int ArchiveView::GetAttr(const char* path, struct stat* st) {
    // While a path is being written, its current size and times are those of the session's file,
    // not of the file in the archive.
    if (auto session = FindSession(path)) return fstat(session->fd, st) == 0 ? 0 : -errno;
    Node node;
    if (const int rc = Resolve(path, &node); rc != 0) return rc;
    *st = node.st;
    if (!node.entry.tvk) return 0;
    const Facts facts = FactsOf(node.entry.key, root_fd_, node.rel);
    uint64_t size = facts.jpeg_size;
    if (!facts.size_known && facts.failure.empty()) {
        // No record of the size: restore once (the cache keeps the bytes
        // for the reads that usually follow) and keep the size.
        Bytes data;
        struct stat restored {};
        // A failed restore is no error for the caller, so the entry stays visible. Restore records
        // the failure, which spares later calls another attempt unless memory was short.
        if (Restore(node, &data, &restored) == 0) size = data->size();
    }
    ShowAsJpeg(size, st);
    return 0;
}

// On success data holds the JPEG bytes and st the attributes to show; on failure both are left
// untouched.
int ArchiveView::Restore(const Node& node, Bytes* data, struct stat* st) {
    const int fd = openat(root_fd_, node.rel.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        Log(node.rel + ": cannot be opened: " + Reason(err));
        return -err;
    }
    struct stat tvk_st {};
    if (fstat(fd, &tvk_st) != 0 || !S_ISREG(tvk_st.st_mode)) {
        close(fd);
        return -EIO;
    }
    // The key, the facts and the bytes all come from this one descriptor, so they belong together
    // even if the path is given to another file meanwhile.
    const FileKey key = FileKey::Of(tvk_st);
    const Facts facts = Sniff(fd);
    // The function uses fd and the locals by reference, so it must have finished when Get returns;
    // fd is closed right after.
    Restored result = cache_->Get(key, node.rel, [&]() -> Restored {
        LogVerbose("restoring: " + node.rel);
        if (!facts.tvk) return Restored{nullptr, EIO, "not a TVK file any more"};
        if (!facts.failure.empty()) return Restored{nullptr, EIO, facts.failure};
        if (tvk_st.st_size > INT32_MAX) return Restored{nullptr, EFBIG, "input is too large"};
        std::vector<uint8_t> input(static_cast<size_t>(tvk_st.st_size));
        size_t got = 0;
        while (got < input.size()) {
            const ssize_t n = pread(fd, input.data() + got, input.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Restored{nullptr, EIO, "read error: " + Reason(errno)};
            // The buffer was sized by fstat. An early end must not pass, or the converter would
            // get a tail of zeros as file content.
            if (n == 0) return Restored{nullptr, EIO, "the file became shorter while it was read"};
            got += static_cast<size_t>(n);
        }
        ConversionOptions options;
        uint8_t* out = nullptr;
        int32_t out_size = 0;
        char message[512] = "";
        ConversionStatus status{};
        if (!convert_memory(input.data(), input.size(), options, &out, &out_size, message, sizeof message,
                            &status)) {
            std::free(out);
            const std::string why = status.detail[0] ? status.detail : message;
            // Lack of memory is recognised by the wording alone. If the converter's text changed,
            // the error would become EIO and be remembered as a lasting failure of this version.
            const int err = why.find("out of memory") != std::string::npos ? ENOMEM : EIO;
            return Restored{nullptr, err, why};
        }
        // If the tag records 5000 bytes and 4990 come out, the result is refused, so that a size
        // already shown by GetAttr agrees with the data read later.
        if (facts.size_known && static_cast<uint64_t>(out_size) != facts.jpeg_size) {
            std::free(out);
            return Restored{nullptr, EIO,
                            "restored " + std::to_string(out_size) + " bytes where the tag records " +
                                std::to_string(facts.jpeg_size)};
        }
        if (out_size < 2 || out[0] != 0xFF || out[1] != 0xD8) {
            std::free(out);
            return Restored{nullptr, EIO, "restoring gave no JPEG file"};
        }
        auto bytes = std::make_shared<std::vector<uint8_t>>(out, out + out_size);
        std::free(out);
        return Restored{std::move(bytes), 0, {}};
    });
    close(fd);
    if (!result.data) {
        Log(node.rel + ": cannot be restored: " + result.reason);
        // A file that cannot be restored keeps that answer for this version
        // (unless memory was short); its size then shows as 0.
        if (result.error != ENOMEM) RememberSize(key, 0, result.reason);
        // A result without data must never return 0, so a missing error code becomes EIO.
        return -(result.error ? result.error : EIO);
    }
    // This also serves files whose tag gives no size: the next GetAttr finds it in facts_.
    RememberSize(key, result.data->size(), {});
    *data = result.data;
    *st = tvk_st;
    ShowAsJpeg(result.data->size(), st);
    return 0;
}

int ArchiveView::List(const char* path, std::vector<ListedEntry>* out) {
    Node node;
    if (const int rc = Resolve(path, &node); rc != 0) return rc;
    if (!S_ISDIR(node.st.st_mode)) return -ENOTDIR;
    std::shared_ptr<const Folder> folder;
    // A listing is read afresh every time, and the result replaces the cached one for the lookups
    // that follow.
    if (const int rc = GetFolder(node.rel, true, &folder, nullptr); rc != 0) return rc;
    out->clear();
    out->reserve(folder->shown.size());
    for (const auto& [name, entry] : folder->shown) {
        ListedEntry listed{name, {}};
        // Only the inode number and the file type are filled in. The size is left at 0, as finding
        // it could mean restoring each TVK file of the folder.
        listed.st.st_ino = static_cast<ino_t>(entry.key.ino);
        listed.st.st_mode = entry.tvk ? S_IFREG : entry.type;
        out->push_back(std::move(listed));
    }
    // Files being written that were not stored yet.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [shown_path, session] : sessions_) {
        // A session that replaces a file already shown would otherwise be listed twice.
        if (session->parent != node.rel || folder->shown.count(session->name)) continue;
        ListedEntry listed{session->name, {}};
        listed.st.st_mode = S_IFREG;
        out->push_back(std::move(listed));
    }
    return 0;
}

// There are three ways to open: join the running session, start one for a TVK file to be changed,
// or hand out an ordinary file or restored bytes.
int ArchiveView::Open(const char* path, int flags, std::unique_ptr<OpenFile>* out) {
    // O_TRUNC counts as writing even with O_RDONLY, so it is refused on a read-only view.
    const bool writing = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
    if (writing && !writable_) return -EROFS;
    auto file = std::make_unique<OpenFile>();
    file->append = (flags & O_APPEND) != 0;
    if (auto session = FindSession(path)) {  // being written: every opener shares it
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++session->refs;
        }
        file->session = session;
        if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
            if (ftruncate(session->fd, 0) != 0) {
                const int err = errno;
                // Gives back the reference taken above.
                Release(std::move(file));
                return -err;
            }
            session->dirty = true;
        }
        *out = std::move(file);
        return 0;
    }
    Node node;
    if (const int rc = Resolve(path, &node); rc != 0) return rc;
    if (writing && node.entry.tvk) {
        // A restored file to write into: the restored bytes (unless
        // truncated) go into a session that replaces the TVK file when stored.
        Bytes restored;
        struct stat st {};
        if (!(flags & O_TRUNC)) {
            // With O_TRUNC the old content is not needed, so even a TVK file that cannot be
            // restored can be overwritten.
            if (const int rc = Restore(node, &restored, &st); rc != 0) return rc == -ENOMEM ? rc : -EIO;
        }
        std::shared_ptr<WriteSession> session;
        if (const int rc = StartSession(path, node.parent, node.shown, node.st.st_mode & 07777, node.st.st_uid,
                                        node.st.st_gid, node.entry.real, restored, &session);
            rc != 0)
            return rc;
        // Truncation is a change in itself: the session is marked even if no write follows.
        if (flags & O_TRUNC) session->dirty = true;
        file->session = session;
        *out = std::move(file);
        return 0;
    }
    if (!node.entry.tvk) {
        // Only the flags that matter for an existing file are passed on; a reader gets plain
        // O_RDONLY.
        const int pass = writing ? (flags & (O_ACCMODE | O_TRUNC | O_APPEND)) : O_RDONLY;
        file->fd = openat(root_fd_, node.rel.c_str(), pass | O_NOFOLLOW | O_CLOEXEC | (flags & O_NONBLOCK));
        if (file->fd < 0) return -errno;
        // errno is read before the destructor of file closes the descriptor.
        if (fstat(file->fd, &file->st) != 0) return -errno;
    } else {
        // The handle shares ownership of the restored bytes, so its reads do not depend on later
        // changes to the archive file. Errors other than lack of memory all become EIO.
        if (const int rc = Restore(node, &file->data, &file->st); rc != 0) return rc == -ENOMEM ? rc : -EIO;
    }
    *out = std::move(file);
    return 0;
}

int ArchiveView::ReadLink(const char* path, char* buf, size_t size) {
    // Without this test size - 1 would wrap round. readlinkat adds no terminator, so one byte is
    // kept for it, and a longer target is cut off.
    if (size == 0) return -EINVAL;
    Node node;
    if (const int rc = Resolve(path, &node); rc != 0) return rc;
    const ssize_t n = readlinkat(root_fd_, node.rel.c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

// The figures are those of the file system below, so used space reflects the files as stored, not
// as shown.
int ArchiveView::StatFs(struct statvfs* st) { return fstatvfs(root_fd_, st) == 0 ? 0 : -errno; }

}  // namespace tarvikfs
