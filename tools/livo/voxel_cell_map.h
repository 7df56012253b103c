#pragma once
// A hash map from integer voxel cells to owned values, flat in memory: one
// probe usually lands on the key itself, where a node-based map first reads a
// bucket and then a node elsewhere. Open addressing with linear probing;
// erased slots stay as markers until the next growth, so erasing while
// iterating visits every other entry exactly once. The order of iteration is
// unspecified.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace trelk {

template <typename Key, typename Value, typename Hash>
class FlatCellMap {
public:
    using key_type = Key;
    using mapped_type = Value;
    using value_type = std::pair<const Key, Value>;

private:
    struct Slot {
        std::optional<value_type> entry;
        bool erased = false;
    };

    template <bool Const>
    class Iter {
        using SlotPtr = std::conditional_t<Const, const Slot*, Slot*>;

    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = FlatCellMap::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;

        Iter() = default;
        Iter(SlotPtr at, SlotPtr end) : at_(at), end_(end) { skip(); }
        // An iterator converts to its const form.
        template <bool Other>
            requires(Const && !Other)
        Iter(const Iter<Other>& o) : at_(o.at_), end_(o.end_) {}

        reference operator*() const { return *at_->entry; }
        pointer operator->() const { return &*at_->entry; }
        Iter& operator++() {
            ++at_;
            skip();
            return *this;
        }
        Iter operator++(int) {
            Iter old = *this;
            ++*this;
            return old;
        }
        bool operator==(const Iter& o) const { return at_ == o.at_; }

    private:
        friend class FlatCellMap;
        friend class Iter<true>;
        void skip() {
            while (at_ != end_ && !at_->entry) ++at_;
        }
        SlotPtr at_ = nullptr;
        SlotPtr end_ = nullptr;
    };

public:
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    iterator begin() { return iterator(slots_.data(), slots_.data() + slots_.size()); }
    iterator end() { return iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size()); }
    const_iterator begin() const { return const_iterator(slots_.data(), slots_.data() + slots_.size()); }
    const_iterator end() const {
        return const_iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size());
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    iterator find(const Key& k) { return at(slotOf(k)); }
    const_iterator find(const Key& k) const { return at(slotOf(k)); }
    std::size_t count(const Key& k) const { return slotOf(k) == npos ? 0 : 1; }

    Value& at(const Key& k) {
        const std::size_t s = slotOf(k);
        if (s == npos) throw std::out_of_range("FlatCellMap::at");
        return slots_[s].entry->second;
    }
    const Value& at(const Key& k) const {
        const std::size_t s = slotOf(k);
        if (s == npos) throw std::out_of_range("FlatCellMap::at");
        return slots_[s].entry->second;
    }

    // Starts fetching the key's home slot, for a find shortly after.
    void prefetch(const Key& k) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[home(k)]);
    }

    // Inserts only when the key is absent; the bool tells whether it did.
    std::pair<iterator, bool> emplace(const Key& k, Value v) {
        if (const std::size_t s = slotOf(k); s != npos) return {at(s), false};
        if ((size_ + erased_ + 1) * 2 > slots_.size()) grow();
        std::size_t i = home(k);
        while (slots_[i].entry) i = (i + 1) & mask_;
        if (slots_[i].erased) {
            slots_[i].erased = false;
            --erased_;
        }
        slots_[i].entry.emplace(k, std::move(v));
        ++size_;
        return {at(i), true};
    }

    // Returns the iterator to the next entry.
    iterator erase(const_iterator pos) {
        Slot& s = slots_[std::size_t(pos.at_ - slots_.data())];
        s.entry.reset();
        s.erased = true;
        --size_;
        ++erased_;
        iterator next(&s, slots_.data() + slots_.size());
        return next;
    }

    void clear() {
        for (Slot& s : slots_) {
            s.entry.reset();
            s.erased = false;
        }
        size_ = 0;
        erased_ = 0;
    }

private:
    static constexpr std::size_t npos = std::size_t(-1);

    std::size_t home(const Key& k) const {
        // The cell hash keeps the coordinates' low bits; the multiply spreads
        // them over the bits the mask keeps.
        const uint64_t h = uint64_t(Hash{}(k)) * 0x9E3779B97F4A7C15ull;
        return std::size_t(h >> (64 - bits_));
    }

    std::size_t slotOf(const Key& k) const {
        if (slots_.empty()) return npos;
        for (std::size_t i = home(k);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.entry) {
                if (s.entry->first == k) return i;
            } else if (!s.erased) {
                return npos;
            }
        }
    }

    iterator at(std::size_t s) {
        if (s == npos) return end();
        return iterator(slots_.data() + s, slots_.data() + slots_.size());
    }
    const_iterator at(std::size_t s) const {
        if (s == npos) return end();
        return const_iterator(slots_.data() + s, slots_.data() + slots_.size());
    }

    // Doubles the table when it holds more live entries than markers, else
    // only sweeps the markers away.
    void grow() {
        std::size_t n = slots_.empty() ? 16 : slots_.size();
        if ((size_ + 1) * 4 > n) n *= 2;
        std::vector<Slot> old(n);
        old.swap(slots_);
        bits_ = 0;
        while ((std::size_t(1) << bits_) < n) ++bits_;
        mask_ = n - 1;
        erased_ = 0;
        for (Slot& s : old) {
            if (!s.entry) continue;
            std::size_t i = home(s.entry->first);
            while (slots_[i].entry) i = (i + 1) & mask_;
            slots_[i].entry.emplace(s.entry->first, std::move(s.entry->second));
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t erased_ = 0;
    std::size_t mask_ = 0;
    int bits_ = 0;
};

}  // namespace trelk
