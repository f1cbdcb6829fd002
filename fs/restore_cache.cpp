/*
 * Answers a request from the kept files, from a restoring another thread has begun, or by running
 * the callback. One mutex guards all the shared state, but the callback runs without it, so hits
 * are served meanwhile.
 */
#include "fs/restore_cache.h"

#include "fs/log.h"

namespace tarvikfs {

// At least one slot, since with none AcquireSlot would wait forever.
RestoreCache::RestoreCache(uint64_t capacity_bytes, unsigned restoring_threads)
    : capacity_(capacity_bytes), slots_total_(restoring_threads ? restoring_threads : 1) {}

uint64_t RestoreCache::held_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

uint64_t RestoreCache::restorings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return restorings_;
}

void RestoreCache::AcquireSlot() {
    std::unique_lock<std::mutex> lock(mutex_);
    slot_cv_.wait(lock, [this] { return slots_busy_ < slots_total_; });
    ++slots_busy_;
    ++restorings_;
}

void RestoreCache::ReleaseSlot() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --slots_busy_;
    }
    slot_cv_.notify_one();
}

Restored RestoreCache::Get(const FileKey& key, const std::string& name,
                           const std::function<Restored()>& restore) {
    std::shared_ptr<Pending> pending;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (auto hit = index_.find(key); hit != index_.end()) {
            // Moving the node leaves the iterator in index_ valid.
            lru_.splice(lru_.begin(), lru_, hit->second);
            return Restored{hit->second->data, 0, {}};
        }
        if (auto running = pending_.find(key); running != pending_.end()) {
            // This copy keeps the Pending alive after the restoring thread erases it from the map.
            std::shared_ptr<Pending> p = running->second;
            p->done_cv.wait(lock, [&] { return p->done; });
            return p->result;
        }
        pending = std::make_shared<Pending>();
        pending_.emplace(key, pending);
    }
    Restored result;
    AcquireSlot();
    try {
        result = restore();
    } catch (const std::bad_alloc&) {
        result = Restored{nullptr, ENOMEM, "out of memory error"};
    }
    ReleaseSlot();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Erasing, keeping and publishing share one lock, so a newcomer finds a kept file either
        // pending or cached and does not restore it again.
        pending_.erase(key);
        if (result.data) Keep(key, name, result.data);
        pending->result = result;
        pending->done = true;
    }
    pending->done_cv.notify_all();
    return result;
}

void RestoreCache::Keep(const FileKey& key, const std::string& name, const Bytes& data) {
    const uint64_t size = data->size();
    // Checked first, or one oversized file would empty the cache for nothing.
    if (size > capacity_) {
        LogVerbose("not cached (" + std::to_string(size) + " bytes, more than the cache holds): " + name);
        return;
    }
    while (held_ + size > capacity_ && !lru_.empty()) {
        Entry& old = lru_.back();
        LogVerbose("evicted: " + old.name);
        // Eviction drops only the cache's reference; readers still holding the bytes keep them.
        // The node goes last because old refers into it.
        held_ -= old.data->size();
        index_.erase(old.key);
        lru_.pop_back();
    }
    lru_.push_front(Entry{key, name, data});
    index_[key] = lru_.begin();
    held_ += size;
}

}  // namespace tarvikfs
