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

    void insert(std::string_view text, Value value) {
        const std::size_t hash = std::hash<std::string_view>{}(text);
        Shard& shard = shard_of(hash);
        std::unique_lock lock(shard.mutex);
        if (shard.bytes + text.size() > bytes_per_shard_) {
            shard.entries.clear();
            shard.bytes = 0;
        }
        if (shard.entries.try_emplace(Key{hash, std::string(text)}, std::move(value)).second) shard.bytes += text.size();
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
    const Shard& shard_of(std::size_t hash) const { return shards_[hash % kShards]; }

    std::size_t bytes_per_shard_;
    std::array<Shard, kShards> shards_;
};

}  // namespace mirrowlane
