#pragma once
// The cell tables of the wall measure: packed cell keys of three 21-bit
// fields, mapped to values or kept as a set.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/core/common/huge_pages.h"

namespace talvex::LivoBridge {

inline uint64_t pack(int64_t ix, int64_t iy, int64_t iz) {
    return (uint64_t(ix) & 0x1FFFFF) | ((uint64_t(iy) & 0x1FFFFF) << 21) | ((uint64_t(iz) & 0x1FFFFF) << 42);
}

// Open addressing from cell keys to values. A packed key never has bit 63
// set, so all ones marks an empty slot.
class CellTable {
public:
    explicit CellTable(size_t expected) {
        size_t cap = 16;
        while (cap < expected * 2) cap <<= 1;
        // Large sets are probed at random: huge pages spare most of the page walks.
        reserveLarge(keys_, cap);
        keys_.assign(cap, kEmpty);
        vals_.resize(cap);
        mask_ = cap - 1;
    }
    // The value slot of `key` and whether it was just added (value 0 then).
    std::pair<uint32_t*, bool> insert(uint64_t key) {
        if ((count_ + 1) * 2 > keys_.size()) grow();
        size_t i = slot(key);
        if (keys_[i] == key) return {&vals_[i], false};
        keys_[i] = key;
        ++count_;
        vals_[i] = 0;
        return {&vals_[i], true};
    }
    const uint32_t* find(uint64_t key) const {
        const size_t i = slot(key);
        return keys_[i] == key ? &vals_[i] : nullptr;
    }
    // Brings the start of `key`'s probe into the cache ahead of its insert.
    void prefetch(uint64_t key) const { __builtin_prefetch(&keys_[home(key)]); }

private:
    static constexpr uint64_t kEmpty = ~uint64_t(0);
    size_t home(uint64_t key) const { return size_t((key * 0x9E3779B97F4A7C15ull) >> 17) & mask_; }
    size_t slot(uint64_t key) const {
        size_t i = home(key);
        while (keys_[i] != kEmpty && keys_[i] != key) i = (i + 1) & mask_;
        return i;
    }
    void grow() {
        std::vector<uint64_t> keys = std::move(keys_);
        std::vector<uint32_t> vals = std::move(vals_);
        keys_ = {};
        reserveLarge(keys_, keys.size() * 2);
        keys_.assign(keys.size() * 2, kEmpty);
        vals_.assign(keys.size() * 2, 0);
        mask_ = keys_.size() - 1;
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] != kEmpty) {
                const size_t j = slot(keys[i]);
                keys_[j] = keys[i];
                vals_[j] = vals[i];
            }
    }
    std::vector<uint64_t> keys_;
    std::vector<uint32_t> vals_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

// A set of packed cell keys as bitmaps of 8x8x8 cells, one cache line each,
// reached through a table of blocks: the blocks of a walk's surfaces fit in
// the caches where a table of every cell did not. Keys equal after packing
// are the same cell here too.
class CellSet {
public:
    explicit CellSet(size_t expected) : blocks_(expected / 32) { bits_.reserve((expected / 32) * 8); }
    // Whether `key` was just added.
    bool insert(uint64_t key) {
        auto [id, added] = blocks_.insert(blockOf(key));
        if (added) {
            *id = uint32_t(bits_.size() / 8);
            bits_.resize(bits_.size() + 8, 0);
        }
        uint64_t& word = bits_[size_t(*id) * 8 + (bitOf(key) >> 6)];
        const uint64_t bit = uint64_t(1) << (bitOf(key) & 63);
        if (word & bit) return false;
        word |= bit;
        return true;
    }
    bool contains(uint64_t key) const {
        const uint32_t* id = blocks_.find(blockOf(key));
        return id && (bits_[size_t(*id) * 8 + (bitOf(key) >> 6)] >> (bitOf(key) & 63) & 1);
    }
    // Brings `key`'s bitmap word into the cache ahead of its insert, or the
    // block's slot when the block is new.
    void prefetch(uint64_t key) const {
        if (const uint32_t* id = blocks_.find(blockOf(key)))
            __builtin_prefetch(&bits_[size_t(*id) * 8 + (bitOf(key) >> 6)]);
        else
            blocks_.prefetch(blockOf(key));
    }

private:
    // The three 21-bit fields shifted down by 3 bits each, and their low bits.
    static uint64_t blockOf(uint64_t key) {
        return ((key >> 3) & 0x3FFFF) | (((key >> 24) & 0x3FFFF) << 18) | (((key >> 45) & 0x3FFFF) << 36);
    }
    static unsigned bitOf(uint64_t key) {
        return unsigned((key & 7) | (((key >> 21) & 7) << 3) | (((key >> 42) & 7) << 6));
    }
    CellTable blocks_;
    std::vector<uint64_t> bits_;
};

}  // namespace talvex::LivoBridge
