/*
 * An LRU cache under one mutex that holds replies of a single generation: the list keeps the order
 * of use, and the map finds a key's node in it. Find misses on any other generation; only Store
 * moves to a newer one, dropping what it held.
 */
#include "ReplyCache.h"

namespace qarn {

std::optional<ReplyCache::Entry> ReplyCache::Find(const std::string& key, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) {
        return std::nullopt;
    }
    const auto it = byKey_.find(key);
    if (it == byKey_.end()) {
        return std::nullopt;
    }
    // Splicing relinks the node without copying it, so the iterator in byKey_ stays valid.
    slots_.splice(slots_.begin(), slots_, it->second);
    return it->second->entry;
}

void ReplyCache::Store(const std::string& key, std::uint64_t generation, Entry entry) {
    const std::size_t size = key.size() + entry.body->size();
    // With maxBytes_ at 1000, an entry over 250 bytes is not kept.
    if (size > maxBytes_ / 4) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (generation != generation_) {
        if (generation < generation_) {
            return; // computed before the index changed
        }
        slots_.clear();
        byKey_.clear();
        bytes_ = 0;
        generation_ = generation;
    }
    if (const auto it = byKey_.find(key); it != byKey_.end()) {
        bytes_ -= it->second->key.size() + it->second->entry.body->size();
        slots_.erase(it->second);
        byKey_.erase(it);
    }
    while (!slots_.empty() && bytes_ + size > maxBytes_) {
        const Slot& last = slots_.back();
        bytes_ -= last.key.size() + last.entry.body->size();
        // Must come before pop_back, as last refers into that node.
        byKey_.erase(last.key);
        slots_.pop_back();
    }
    slots_.push_front(Slot{key, std::move(entry)});
    byKey_.emplace(key, slots_.begin());
    bytes_ += size;
}

} // namespace qarn
