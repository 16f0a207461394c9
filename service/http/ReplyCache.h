#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qarn {

// Sealed search replies by the sealed function name and search text they answer, for as long as the
// search index has not changed (its generation). Searches for hot words repeat often, and a reply of a
// thousand hits costs far more to write and seal than to send. Bounded by bytes; the least recently used go
// first.
class ReplyCache final {
public:
    struct Entry {
        std::shared_ptr<const std::string> body; // never null
        int hits = 0;
    };

    explicit ReplyCache(std::size_t maxBytes) : maxBytes_(maxBytes) {}

    std::optional<Entry> Find(const std::string& key, std::uint64_t generation);
    void Store(const std::string& key, std::uint64_t generation, Entry entry);

private:
    struct Slot {
        std::string key;
        Entry entry;
    };

    std::mutex mutex_;
    std::size_t maxBytes_;
    std::size_t bytes_ = 0;
    std::uint64_t generation_ = 0;
    std::list<Slot> slots_; // most recently used first
    std::unordered_map<std::string, std::list<Slot>::iterator> byKey_;
};

} // namespace qarn
