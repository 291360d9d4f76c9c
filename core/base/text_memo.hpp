#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/parallel.hpp"

namespace mirrowlane {

// Values remembered by the exact text they were computed from, for work that a save repeats on
// texts that mostly did not change. Sharded, and read under shared locks, so that many threads
// can look up at once; a shard that grows past its share of `max_bytes` of keys starts over.
template <class Value>
class TextMemo {
public:
    explicit TextMemo(std::size_t max_bytes) : bytes_per_shard_(max_bytes / kShards) {}

    std::optional<Value> find(std::string_view text) const {
        const Probe probe{std::hash<std::string_view>{}(text), text};
        const Shard& shard = shard_of(probe.hash);
        std::shared_lock lock(shard.mutex);
        if (auto found = shard.entries.find(probe); found != shard.entries.end()) return found->second;
        return std::nullopt;
    }

    // Takes the text over: a caller done with its text hands it in without a copy.
    void insert(std::string text, Value value) {
        const std::size_t hash = std::hash<std::string_view>{}(text);
        Shard& shard = shard_of(hash);
        std::unique_lock lock(shard.mutex);
        add(shard, Key{hash, std::move(text)}, std::move(value));
    }

    // Many entries at once, as a whole map's cards come: hashed on several threads, then each
    // shard locked once for all of its entries, where inserting them one by one from several
    // threads would have the threads queue for the same locks. A few, as one card's edit brings,
    // go in one by one on this thread: handing them to others would cost more than they do.
    void insert_all(std::vector<std::pair<std::string, Value>> entries) {
        if (entries.size() <= kFewEntries) {
            for (auto& [text, value] : entries) insert(std::move(text), std::move(value));
            return;
        }
        std::vector<std::size_t> hashes(entries.size());
        parallel_for(entries.size(), 256, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) hashes[i] = std::hash<std::string_view>{}(entries[i].first);
        });
        std::array<std::vector<std::size_t>, kShards> by_shard;
        for (std::size_t i = 0; i < entries.size(); ++i) by_shard[hashes[i] % kShards].push_back(i);
        parallel_for(kShards, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t s = begin; s < end; ++s) {
                if (by_shard[s].empty()) continue;
                std::unique_lock lock(shards_[s].mutex);
                for (std::size_t i : by_shard[s])
                    add(shards_[s], Key{hashes[i], std::move(entries[i].first)}, std::move(entries[i].second));
            }
        });
    }

    void clear() {
        for (Shard& shard : shards_) {
            std::unique_lock lock(shard.mutex);
            shard.entries.clear();
            shard.bytes = 0;
        }
    }

private:
    static constexpr std::size_t kShards = 64;
    static constexpr std::size_t kFewEntries = 16;
    // Keys keep their hash, so a text is hashed once per look-up, not again inside the map.
    struct Key {
        std::size_t hash;
        std::string text;
    };
    struct Probe {
        std::size_t hash;
        std::string_view text;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(const Key& key) const { return key.hash; }
        std::size_t operator()(const Probe& probe) const { return probe.hash; }
    };
    struct Equal {
        using is_transparent = void;
        static Probe view(const Key& key) { return {key.hash, key.text}; }
        static Probe view(const Probe& probe) { return probe; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            const Probe x = view(a), y = view(b);
            return x.hash == y.hash && x.text == y.text;
        }
    };
    // Each on its own cache lines, so threads reading different shards do not contend.
    struct alignas(64) Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<Key, Value, Hash, Equal> entries;
        std::size_t bytes = 0;
    };
    Shard& shard_of(std::size_t hash) { return shards_[hash % kShards]; }
    // With the shard's lock held.
    void add(Shard& shard, Key key, Value value) {
        if (shard.bytes + key.text.size() > bytes_per_shard_) {
            shard.entries.clear();
            shard.bytes = 0;
        }
        const std::size_t size = key.text.size();
        if (shard.entries.try_emplace(std::move(key), std::move(value)).second) shard.bytes += size;
    }
    const Shard& shard_of(std::size_t hash) const { return shards_[hash % kShards]; }

    std::size_t bytes_per_shard_;
    std::array<Shard, kShards> shards_;
};

}  // namespace mirrowlane
