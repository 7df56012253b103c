#pragma once
// A map from voxel keys to values for the odometry's maps, which look up
// every point of every sweep several times: the values side by side, an
// open-addressing table of their keys and positions beside them (linear probing, kept
// at most half full), so that a look-up costs one or two cache lines instead
// of a walk through nodes. Values move when the map grows or drops some:
// pointers into it hold only while nothing is inserted or dropped.
#include <cstdint>
#include <utility>
#include <vector>

namespace varu {

template <class Value>
class VoxelFlatMap {
public:
    size_t size() const { return keys_.size(); }

    Value* find(uint64_t key) {
        const int32_t at = position(key);
        return at < 0 ? nullptr : &values_[size_t(at)];
    }
    const Value* find(uint64_t key) const {
        const int32_t at = position(key);
        return at < 0 ? nullptr : &values_[size_t(at)];
    }

    // The key's value, a default one added when the key is new.
    Value& operator[](uint64_t key) {
        if (2 * (keys_.size() + 1) > slots_.size()) rehash(slots_.empty() ? 64 : 2 * slots_.size());
        size_t s = slot(key);
        for (; slots_[s].at >= 0; s = (s + 1) & (slots_.size() - 1))
            if (slots_[s].key == key) return values_[size_t(slots_[s].at)];
        slots_[s] = {key, int32_t(keys_.size())};
        keys_.push_back(key);
        values_.emplace_back();
        return values_.back();
    }

    // Every value, in no particular order.
    std::vector<Value>& values() { return values_; }
    const std::vector<Value>& values() const { return values_; }

    // Drops the values `drop` holds true for; the others keep their order.
    template <class Pred>
    void erase_if(Pred drop) {
        size_t kept = 0;
        for (size_t i = 0; i < values_.size(); ++i) {
            if (drop(values_[i])) continue;
            if (kept != i) {
                keys_[kept] = keys_[i];
                values_[kept] = std::move(values_[i]);
            }
            ++kept;
        }
        if (kept == keys_.size()) return;
        keys_.resize(kept);
        values_.erase(values_.begin() + long(kept), values_.end());
        rehash(slots_.size());
    }

private:
    static uint64_t mix(uint64_t k) {
        // splitmix64's finaliser: neighbouring voxels land far apart.
        k ^= k >> 30;
        k *= 0xbf58476d1ce4e5b9ULL;
        k ^= k >> 27;
        k *= 0x94d049bb133111ebULL;
        return k ^ (k >> 31);
    }
    size_t slot(uint64_t key) const { return size_t(mix(key)) & (slots_.size() - 1); }

    int32_t position(uint64_t key) const {
        if (slots_.empty()) return -1;
        for (size_t s = slot(key); slots_[s].at >= 0; s = (s + 1) & (slots_.size() - 1))
            if (slots_[s].key == key) return slots_[s].at;
        return -1;
    }

    void rehash(size_t count) {
        slots_.assign(count, Slot{});
        for (size_t i = 0; i < keys_.size(); ++i) {
            size_t s = slot(keys_[i]);
            while (slots_[s].at >= 0) s = (s + 1) & (count - 1);
            slots_[s] = {keys_[i], int32_t(i)};
        }
    }

    struct Slot {
        uint64_t key = 0;
        int32_t at = -1;  // position in keys_ and values_, -1 when free
    };
    std::vector<Slot> slots_;
    std::vector<uint64_t> keys_;
    std::vector<Value> values_;
};

}  // namespace varu
