// The restored JPEG files, kept in memory up to a number of bytes, the least
// recently used going first. A file is restored once however many readers
// ask for it at the same time: the first one restores, the others wait for
// its result. At most a given number of restorings run at once.
#pragma once

#include "fs/file_key.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvikfs {

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

struct Restored {
    Bytes data;          // the JPEG file, or null on failure
    int error = 0;       // an errno value on failure (EIO for a damaged file)
    std::string reason;  // why it failed
};

class RestoreCache {
public:
    RestoreCache(uint64_t capacity_bytes, unsigned restoring_threads);
    RestoreCache(const RestoreCache&) = delete;
    RestoreCache& operator=(const RestoreCache&) = delete;

    // The restored file of that key: from the cache, from a restoring in
    // progress, or from restore() run now on this thread. `name` only
    // labels the log lines. Failures are not kept.
    Restored Get(const FileKey& key, const std::string& name, const std::function<Restored()>& restore);

    uint64_t held_bytes() const;
    uint64_t restorings() const;  // how many times restore() ran

private:
    struct Pending {
        std::condition_variable done_cv;
        bool done = false;
        Restored result;
    };
    struct Entry {
        FileKey key;
        std::string name;
        Bytes data;
    };
    void Keep(const FileKey& key, const std::string& name, const Bytes& data);  // with mutex_ held
    void AcquireSlot();
    void ReleaseSlot();

    const uint64_t capacity_;
    const unsigned slots_total_;
    mutable std::mutex mutex_;
    std::condition_variable slot_cv_;
    unsigned slots_busy_ = 0;
    uint64_t held_ = 0;
    uint64_t restorings_ = 0;
    std::list<Entry> lru_;  // most recently used first
    std::unordered_map<FileKey, std::list<Entry>::iterator, FileKeyHash> index_;
    std::unordered_map<FileKey, std::shared_ptr<Pending>, FileKeyHash> pending_;
};

}  // namespace tarvikfs
