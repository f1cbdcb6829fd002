// The archive as the mount shows it: every TVK file as the JPEG file it
// restores to, under its restored name, with that file's size and the TVK
// file's times and permission bits; everything else as it is. Paths are
// those of the mount ("/", "/2013/IMG_0001.JPG"). Every call looks at the
// archive anew, so files added, removed or replaced there are seen at once;
// what was learnt about one version of a file (whether it is a TVK file,
// its tag, its restored size) is kept under that version's key.
#pragma once

#include "fs/file_key.h"
#include "fs/restore_cache.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvikfs {

// A file being written through a writable mount: its bytes go into a
// temporary file beside their final place (hidden from the view) and are
// stored at each close, whole: a JPEG file as a TVK file with the integrity
// tag and its name record, anything else as it is.
struct WriteSession {
    std::string path;      // as shown ("/2013/IMG_0001.JPG"): the key of the session
    std::string parent;    // the folder, relative to the archive's folder
    std::string name;      // the shown name
    std::string temp;      // the temporary file's name in that folder
    std::string replaces;  // the file of the archive it replaces when stored (a TVK file), or empty
    std::string stored;    // what the last storing wrote, or empty
    int fd = -1;
    std::atomic<bool> dirty{true};  // written since it was last stored (a new file is, from the start)
    int refs = 0;          // open handles; guarded by the view's mutex
    std::mutex store_mutex;
};

// An open file: a file of the archive read as it is, a restored JPEG, or a
// file being written.
struct OpenFile {
    int fd = -1;
    Bytes data;
    std::shared_ptr<WriteSession> session;
    bool append = false;
    struct stat st {};
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();
};

struct ListedEntry {
    std::string name;
    struct stat st;  // as GetAttr gives it, except the size of TVK files
};

class ArchiveView {
public:
    // root_fd: the archive's folder, kept open by the caller.
    ArchiveView(int root_fd, RestoreCache* cache);

    // Each returns 0 or a negative errno value.
    int GetAttr(const char* path, struct stat* st);
    int List(const char* path, std::vector<ListedEntry>* out);
    int Open(const char* path, int flags, std::unique_ptr<OpenFile>* out);
    int ReadLink(const char* path, char* buf, size_t size);
    int StatFs(struct statvfs* st);
    int Read(OpenFile* file, char* buf, size_t size, off_t offset);

    // --writable. Without it every change answers EROFS. uid and gid: the
    // caller's, given to new files and folders when running as root.
    void SetWritable(bool on) { writable_ = on; }
    bool Writable() const { return writable_; }
    int Create(const char* path, mode_t mode, int flags, uid_t uid, gid_t gid, std::unique_ptr<OpenFile>* out);
    int Write(OpenFile* file, const char* buf, size_t size, off_t offset);
    int Flush(OpenFile* file);
    int Fsync(OpenFile* file);
    void Release(std::unique_ptr<OpenFile> file);
    int Truncate(const char* path, off_t size, OpenFile* file);
    int Unlink(const char* path);
    int MkDir(const char* path, mode_t mode, uid_t uid, gid_t gid);
    int RmDir(const char* path);
    int Rename(const char* from, const char* to, unsigned int flags);
    int Link(const char* from, const char* to);
    int SymLink(const char* target, const char* path, uid_t uid, gid_t gid);
    int ChMod(const char* path, mode_t mode, OpenFile* file);
    int ChOwn(const char* path, uid_t uid, gid_t gid, OpenFile* file);
    int UTimeNs(const char* path, const struct timespec tv[2], OpenFile* file);

    // The temporary files of writing sessions: ".NAME.tarvikfs-XXXXXX.tmp".
    static bool IsTemporaryName(const std::string& name);

private:
    // What the first bytes of one version of a file say.
    struct Facts {
        bool tvk = false;           // begins with the TVK signature
        bool name_record = false;   // the tag says: the name is the JPEG's with ".tvk" appended
        bool size_known = false;    // jpeg_size holds the restored size
        uint64_t jpeg_size = 0;
        std::string failure;        // restoring failed (the reason); the size is then unknown
    };
    struct Shown {
        std::string real;           // the name in the archive's folder
        bool tvk = false;
        bool name_record = false;
        mode_t type = 0;            // S_IFMT bits as the folder had them
        FileKey key;
    };
    struct Folder {
        struct stat st {};          // of the folder when it was read
        int64_t read_at_ns = 0;     // when it was read (wall clock)
        std::map<std::string, Shown> shown;  // by shown name
    };
    struct Node {
        std::string parent;         // the folder, relative to the archive's folder
        std::string rel;            // relative to the archive's folder; "." for the root
        std::string shown;          // the last component as shown
        Shown entry;
        struct stat st {};          // of the file in the archive, just now
    };

    static std::string Join(const std::string& folder, const std::string& name);
    int ReadFolder(const std::string& rel, std::shared_ptr<const Folder>* out);
    // The folder as last read, or read now (always when anew; *read_now then set).
    int GetFolder(const std::string& rel, bool anew, std::shared_ptr<const Folder>* out, bool* read_now);
    int Resolve(const char* path, Node* node);
    // name: relative to dir_fd (the folder being read, or the archive's).
    Facts FactsOf(const FileKey& key, int dir_fd, const std::string& name);
    Facts Sniff(int fd);
    void RememberSize(const FileKey& key, uint64_t size, const std::string& failure);
    int Restore(const Node& node, Bytes* data, struct stat* st);
    static void ShowAsJpeg(uint64_t size, struct stat* st);
    void ReportOnce(const std::string& line);
    static void SplitPath(const char* path, std::string* parent, std::string* name);
    std::shared_ptr<WriteSession> FindSession(const std::string& path);
    // A new session (or the one another opener started meanwhile), its
    // temporary file holding `initial` (when given) before anyone sees it.
    int StartSession(const std::string& path, const std::string& parent, const std::string& name, mode_t mode,
                     uid_t uid, gid_t gid, const std::string& replaces, const Bytes& initial,
                     std::shared_ptr<WriteSession>* out);
    int Store(WriteSession& session);
    int StoreWhole(int dir_fd, const std::string& name, const uint8_t* data, size_t size, const struct stat& like);

    const int root_fd_;
    RestoreCache* const cache_;
    std::mutex mutex_;
    std::unordered_map<FileKey, Facts, FileKeyHash> facts_;
    std::unordered_map<std::string, std::shared_ptr<const Folder>> folders_;
    std::set<std::string> reported_;
    std::map<std::string, std::shared_ptr<WriteSession>> sessions_;  // by shown path
    bool writable_ = false;
};

}  // namespace tarvikfs
