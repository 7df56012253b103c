/*
 * Sorts a random access range in place with a caller's comparator. sort works out a depth budget
 * and hands over to introsort, which sends short ranges to fixed networks or insertion sorts and
 * splits longer ones around a pivot until they are short. When the budget runs out, heapSort
 * finishes that range. The steps rely on each other: the pivot choice leaves elements that stop
 * the unbounded partition scans, and each pivot put in place stops the unguarded insertion sort to
 * its right.
 */
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

// A fixed introsort: which elements are compared and swapped, in which order,
// is part of the contract, so that ties come out in the same order with every
// standard library.
namespace qs_random::tri {

namespace detail {

// Orders three elements with at most three comparisons and two swaps. With 3, 1, 2 the first test
// finds 1 < 3, the second finds 2 not below 1, so x and y swap to 1, 3, 2 and the last test swaps
// again to 1, 2, 3.
template <typename It, typename Less>
inline void sort3(It x, It y, It z, Less& less) {
    using std::swap;
    if (!less(*y, *x)) {
        if (!less(*z, *y)) return;
        swap(*y, *z);
        if (less(*y, *x)) swap(*x, *y);
        return;
    }
    // Here z < y < x, so swapping the two ends sorts all three.
    if (less(*z, *y)) {
        swap(*x, *z);
        return;
    }
    swap(*x, *y);
    if (less(*z, *y)) swap(*y, *z);
}

template <typename It, typename Less>
inline void insertionGuarded(It first, It last, Less& less) {
    if (first == last) return;
    for (It i = first + 1; i != last; ++i) {
        It j = i - 1;
        // Elements already in place cost one comparison and no move; an equal one stays behind its
        // neighbour.
        if (less(*i, *j)) {
            auto t = std::move(*i);
            It k = j;
            j = i;
            do {
                *j = std::move(*k);
                // j is the hole. It is tested against first before k steps back, so k cannot leave
                // the range.
                j = k;
            } while (j != first && less(t, *--k));
            *j = std::move(t);
        }
    }
}

// The element before `first` is not greater than any in the range, so the
// shift stops before it without testing against `first`.
template <typename It, typename Less>
inline void insertionUnguarded(It first, It last, Less& less) {
    // An empty range must leave here, since first + 1 would lie past last.
    if (first == last) return;
    for (It i = first + 1; i != last; ++i) {
        It j = i - 1;
        if (less(*i, *j)) {
            auto t = std::move(*i);
            It k = j;
            j = i;
            do {
                *j = std::move(*k);
                j = k;
            } while (less(t, *--k));
            *j = std::move(t);
        }
    }
}

// Restores the max-heap below start in a heap of n elements, moving a hole down instead of
// swapping.
template <typename It, typename Less>
inline void siftDown(It first, Less& less, std::ptrdiff_t n, It start) {
    std::ptrdiff_t child = start - first;
    // (n - 2) / 2 is the index of the last parent: 4 when n is 10. The n < 2 test comes first
    // because for n = 1 the division gives 0 and the root would pass as a parent.
    if (n < 2 || (n - 2) / 2 < child) return;
    child = 2 * child + 1;
    It ci = first + child;
    // The right child exists only while child + 1 < n.
    if (child + 1 < n && less(*ci, *(ci + 1))) {
        ++ci;
        ++child;
    }
    // Only a strictly smaller child stops the sift; an equal one still moves up.
    if (less(*ci, *start)) return;
    auto top = std::move(*start);
    do {
        *start = std::move(*ci);
        start = ci;
        if ((n - 2) / 2 < child) break;
        child = 2 * child + 1;
        ci = first + child;
        if (child + 1 < n && less(*ci, *(ci + 1))) {
            ++ci;
            ++child;
        }
    } while (!less(*ci, top));
    *start = std::move(top);
}

template <typename It, typename Less>
inline void heapSort(It first, It last, Less& less) {
    const std::ptrdiff_t n = last - first;
    // Builds the heap from the last parent back to the root, so both subtrees of a node are heaps
    // before it is sifted.
    if (n > 1)
        for (std::ptrdiff_t start = (n - 2) / 2; start >= 0; --start) siftDown(first, less, n, first + start);
    // Each round puts the largest of the first m elements into slot m - 1, then the heap is one
    // shorter.
    for (std::ptrdiff_t m = n; m > 1; --m) {
        auto top = std::move(*first);
        // Floyd: move the hole to a leaf, then sift the last element up.
        It hole = first;
        std::ptrdiff_t h = 0;
        for (;;) {
            std::ptrdiff_t c = 2 * h + 1;
            It ci = first + c;
            if (c + 1 < m && less(*ci, *(ci + 1))) {
                ++ci;
                ++c;
            }
            *hole = std::move(*ci);
            hole = ci;
            h = c;
            // Past the last parent the hole is a leaf. With m = 5 the last parent is 1, so a hole
            // at 2 ends the descent.
            if (h > (m - 2) / 2) break;
        }
        It lastIt = first + (m - 1);
        // When the hole ended in the last slot, the maximum belongs right there and nothing needs
        // sifting up.
        if (hole == lastIt) {
            *hole = std::move(top);
        } else {
            *hole = std::move(*lastIt);
            *lastIt = std::move(top);
            std::ptrdiff_t len = (hole - first) + 1;
            if (len > 1) {
                // len was index + 1, so this is the parent's index: a hole at 4 gives (5 - 2) / 2
                // = 1.
                len = (len - 2) / 2;
                It parent = first + len;
                if (less(*parent, *hole)) {
                    auto t = std::move(*hole);
                    do {
                        *hole = std::move(*parent);
                        hole = parent;
                        // At the root there is no parent left; going on would compare the root
                        // with itself.
                        if (len == 0) break;
                        len = (len - 1) / 2;
                        parent = first + len;
                    } while (less(*parent, t));
                    *hole = std::move(t);
                }
            }
        }
    }
}

// Puts elements below the pivot on its left and the rest, equal ones included, on its right.
// Returns the pivot's final place and whether no swap was needed. 3 1 4 2 swaps 4 and 2, then the
// pivot trades places with that 2: 2 1 3 4, with p at index 2 and false.
template <typename It, typename Less>
inline std::pair<It, bool> partitionEqualsRight(It first, It last, Less& less) {
    using std::swap;
    auto pivot = std::move(*first);
    It i = first;
    // Runs without a bound because the pivot choice in introsort left an element not less than the
    // pivot further right.
    while (less(*++i, pivot)) {
    }
    It j = last;
    // If the first scan passed nothing smaller, no element is known to stop the one from the
    // right, so it needs the i < j bound.
    if (i == first + 1) {
        while (i < j && !less(*--j, pivot)) {
        }
    } else {
        while (!less(*--j, pivot)) {
        }
    }
    const bool already = i >= j;
    while (i < j) {
        swap(*i, *j);
        while (less(*++i, pivot)) {
        }
        while (!less(*--j, pivot)) {
        }
    }
    It p = i - 1;
    if (p != first) *first = std::move(*p);
    *p = std::move(pivot);
    return {p, already};
}

// Used when the pivot equals the element before the range, hence the range's minimum. Equal
// elements gather on the left, already final, and the start of the greater ones is returned. 2 2 5
// 2 becomes 2 2 2 5 and returns index 3; if all are equal, it returns last.
template <typename It, typename Less>
inline It partitionEqualsLeft(It first, It last, Less& less) {
    using std::swap;
    auto pivot = std::move(*first);
    It i = first;
    // A last element greater than the pivot stops the scan by itself; otherwise the scan checks
    // last.
    if (less(pivot, *(last - 1))) {
        while (!less(pivot, *++i)) {
        }
    } else {
        while (++i < last && !less(pivot, *i)) {
        }
    }
    It j = last;
    if (i < last) {
        while (less(pivot, *--j)) {
        }
    }
    while (i < j) {
        swap(*i, *j);
        while (!less(pivot, *++i)) {
        }
        while (less(pivot, *--j)) {
        }
    }
    It p = i - 1;
    if (p != first) *first = std::move(*p);
    *p = std::move(pivot);
    return i;
}

}  // namespace detail

// Sorts the first three, then sinks x4 to the left until its neighbour is not greater.
template <typename It, typename Less>
inline void tri4(It x1, It x2, It x3, It x4, Less& less) {
    using std::swap;
    detail::sort3(x1, x2, x3, less);
    if (less(*x4, *x3)) {
        swap(*x3, *x4);
        if (less(*x3, *x2)) {
            swap(*x2, *x3);
            if (less(*x2, *x1)) swap(*x1, *x2);
        }
    }
}

template <typename It, typename Less>
inline void tri5(It x1, It x2, It x3, It x4, It x5, Less& less) {
    using std::swap;
    tri4(x1, x2, x3, x4, less);
    if (less(*x5, *x4)) {
        swap(*x4, *x5);
        if (less(*x4, *x3)) {
            swap(*x3, *x4);
            if (less(*x3, *x2)) {
                swap(*x2, *x3);
                if (less(*x2, *x1)) swap(*x1, *x2);
            }
        }
    }
}

// Sorts short runs fully; on longer ones gives up after 8 moved elements and
// returns whether the range ended up sorted.
template <typename It, typename Less>
inline bool insertion_incomplete(It first, It last, Less& less) {
    using std::swap;
    switch (last - first) {
    case 0:
    case 1: return true;
    case 2:
        if (less(*(last - 1), *first)) swap(*first, *(last - 1));
        return true;
    case 3: detail::sort3(first, first + 1, last - 1, less); return true;
    case 4: tri4(first, first + 1, first + 2, last - 1, less); return true;
    case 5: tri5(first, first + 1, first + 2, first + 3, last - 1, less); return true;
    }
    It j = first + 2;
    detail::sort3(first, first + 1, j, less);
    const unsigned limit = 8;
    unsigned moves = 0;
    for (It i = j + 1; i != last; ++i) {
        if (less(*i, *j)) {
            auto t = std::move(*i);
            It k = j;
            j = i;
            do {
                *j = std::move(*k);
                j = k;
            } while (j != first && less(t, *--k));
            *j = std::move(t);
            // After the eighth move the answer is true only if i was the last element. The moved
            // element is already back in its slot, so a false return still leaves the same
            // elements, partly reordered.
            if (++moves == limit) return ++i == last;
        }
        // j served as the hole above; it must point again at the end of the sorted prefix.
        j = i;
    }
    return true;
}

// Recurses into the left part and loops on the right one. When leftmost is false, *(first - 1)
// exists and is not greater than anything in the range.
template <typename It, typename Less>
void introsort(It first, It last, Less& less, std::ptrdiff_t depth, bool leftmost) {
    using std::swap;
    constexpr std::ptrdiff_t kInsertionLimit = 24;
    constexpr std::ptrdiff_t kNintherThreshold = 128;
    for (;;) {
        const std::ptrdiff_t len = last - first;
        switch (len) {
        case 0:
        case 1: return;
        case 2:
            if (less(*(last - 1), *first)) swap(*first, *(last - 1));
            return;
        case 3: detail::sort3(first, first + 1, last - 1, less); return;
        case 4: tri4(first, first + 1, first + 2, last - 1, less); return;
        case 5: tri5(first, first + 1, first + 2, first + 3, last - 1, less); return;
        }
        if (len < kInsertionLimit) {
            if (leftmost) detail::insertionGuarded(first, last, less);
            else detail::insertionUnguarded(first, last, less);
            return;
        }
        if (depth == 0) {
            detail::heapSort(first, last, less);
            return;
        }
        const std::ptrdiff_t half = len / 2;
        if (len > kNintherThreshold) {
            detail::sort3(first, first + half, last - 1, less);
            detail::sort3(first + 1, first + (half - 1), last - 2, less);
            detail::sort3(first + 2, first + (half + 1), last - 3, less);
            detail::sort3(first + (half - 1), first + half, first + (half + 1), less);
            // Both partition functions take the pivot from *first, so the median of the three
            // medians goes there.
            swap(*first, *(first + half));
        } else {
            // sort3 leaves the median in its second argument, which is why first is passed in the
            // middle: 9, 5, 7 at first, middle and last put 7 at first.
            detail::sort3(first + half, first, last - 1, less);
        }
        --depth;
        // Nothing here is below the predecessor, so a pivot not above it must equal it. Splitting
        // off the equal elements keeps ranges with many duplicates from dividing badly.
        if (!leftmost && !less(*(first - 1), *first)) {
            first = detail::partitionEqualsLeft(first, last, less);
            continue;
        }
        auto [p, already] = detail::partitionEqualsRight(first, last, less);
        if (already) {
            // A partition without swaps hints at nearly sorted input, so both sides get a cheap
            // attempt. Only a side that did not finish goes on.
            const bool leftOk = insertion_incomplete(first, p, less);
            if (insertion_incomplete(p + 1, last, less)) {
                if (leftOk) return;
                last = p;
                continue;
            }
            if (leftOk) {
                first = p + 1;
                continue;
            }
        }
        introsort(first, p, less, depth, leftmost);
        // From now on the pivot at p sits just before the range. It is cleared only after the
        // recursion, whose range still begins at the old first.
        leftmost = false;
        first = p + 1;
    }
}

// 2 * floor(log2 n) for n >= 2, else 0: the depth budget callers pass.
inline std::ptrdiff_t depthBudget(std::ptrdiff_t n) {
    if (n < 2) return 0;
    // For n = 1000, 512 fits and 1024 does not, so lg ends at 9 and the budget is 18.
    std::ptrdiff_t lg = 0;
    while ((std::ptrdiff_t(1) << (lg + 1)) <= n) ++lg;
    return 2 * lg;
}

// The whole-range call with the budget and leftmost set.
template <typename It, typename Less>
void sort(It first, It last, Less less) {
    introsort(first, last, less, depthBudget(last - first), true);
}

}  // namespace qs_random::tri
