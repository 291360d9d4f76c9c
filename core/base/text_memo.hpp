#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mirrowlane {

// Values remembered by the exact text they were computed from, for work that a save repeats on
// texts that mostly did not change. Sharded so that many threads can look up at once; a shard
// that grows past its share of `max_bytes` of keys starts over.
template <class Value>
class TextMemo {
public:
    explicit TextMemo(std::size_t max_bytes) : bytes_per_shard_(max_bytes / kShards) {}

    std::optional<Value> find(std::string_view text) {
        Shard& shard = shard_of(text);
        std::lock_guard lock(shard.mutex);
        if (auto found = shard.entries.find(text); found != shard.entries.end()) return found->second;
        return std::nullopt;
    }

    void insert(std::string_view text, Value value) {
        Shard& shard = shard_of(text);
        std::lock_guard lock(shard.mutex);
        if (shard.bytes + text.size() > bytes_per_shard_) {
            shard.entries.clear();
            shard.bytes = 0;
        }
        if (shard.entries.try_emplace(std::string(text), std::move(value)).second) shard.bytes += text.size();
    }

    void clear() {
        for (Shard& shard : shards_) {
            std::lock_guard lock(shard.mutex);
            shard.entries.clear();
            shard.bytes = 0;
        }
    }

private:
    static constexpr std::size_t kShards = 16;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, Value, Hash, std::equal_to<>> entries;
        std::size_t bytes = 0;
    };
    Shard& shard_of(std::string_view text) { return shards_[Hash{}(text) % kShards]; }

    std::size_t bytes_per_shard_;
    std::array<Shard, kShards> shards_;
};

}  // namespace mirrowlane
