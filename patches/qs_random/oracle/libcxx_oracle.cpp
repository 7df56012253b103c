// Independent oracle for the draw and sort tests: LLVM's libc++ (built with
// clang++ -stdlib=libc++), whose uniform_int_distribution and std::sort follow
// the same algorithms. Reads commands on standard input:
//   draw <seed> <a> <b> <count>      -> the draws, then the generator's next output
//   sort <n> then n "key payload"    -> payloads in sorted order, then the
//   heap <n> then n "key payload"       comparison log as "x y" payload pairs
//   time <n> then n times            -> indices sorted by time, then the log
//   shuffle <seed> <n>               -> std::shuffle of 0..n-1, then the next output
//   sample <seed> <m> <k>            -> std::sample of k of 0..m-1, then the next output
//   merge <max> <n> then n keys      -> one id per key (reservoir of one per run
//                                       after std::sort, seed 5489), then std::sample
//                                       of at most max of them
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

int main() {
    std::string cmd;
    while (std::cin >> cmd) {
        if (cmd == "draw") {
            uint64_t seed, a, b, count;
            std::cin >> seed >> a >> b >> count;
            std::mt19937 g(static_cast<uint32_t>(seed));
            std::uniform_int_distribution<uint64_t> d(a, b);
            for (uint64_t i = 0; i < count; ++i) std::printf("%llu\n", (unsigned long long)d(g));
            std::printf("next %u\n", (unsigned)g());
        } else if (cmd == "sort" || cmd == "heap") {
            size_t n;
            std::cin >> n;
            std::vector<std::pair<uint64_t, uint64_t>> v(n);
            for (auto& p : v) std::cin >> p.first >> p.second;
            std::vector<std::pair<uint64_t, uint64_t>> log;
            auto less = [&](const std::pair<uint64_t, uint64_t>& x, const std::pair<uint64_t, uint64_t>& y) {
                log.emplace_back(x.second, y.second);
                return x.first < y.first;
            };
            if (cmd == "sort") {
                std::sort(v.begin(), v.end(), less);
            } else {
                std::make_heap(v.begin(), v.end(), less);
                std::sort_heap(v.begin(), v.end(), less);
            }
            for (auto& p : v) std::printf("%llu ", (unsigned long long)p.second);
            std::printf("\nlog %zu\n", log.size());
            for (auto& l : log) std::printf("%llu %llu\n", (unsigned long long)l.first, (unsigned long long)l.second);
        } else if (cmd == "time") {
            size_t n;
            std::cin >> n;
            std::vector<double> t(n);
            for (auto& x : t) std::cin >> x;
            std::vector<int32_t> idx(n);
            for (size_t i = 0; i < n; ++i) idx[i] = int32_t(i);
            std::vector<std::pair<int32_t, int32_t>> log;
            std::sort(idx.begin(), idx.end(), [&](int32_t a, int32_t b) {
                log.emplace_back(a, b);
                return t[size_t(a)] < t[size_t(b)];
            });
            for (auto i : idx) std::printf("%d ", i);
            std::printf("\nlog %zu\n", log.size());
            for (auto& l : log) std::printf("%d %d\n", l.first, l.second);
        } else if (cmd == "shuffle") {
            uint64_t seed;
            size_t n;
            std::cin >> seed >> n;
            std::mt19937 g(static_cast<uint32_t>(seed));
            std::vector<int32_t> v(n);
            for (size_t i = 0; i < n; ++i) v[i] = int32_t(i);
            std::shuffle(v.begin(), v.end(), g);
            for (auto x : v) std::printf("%d ", x);
            std::printf("\nnext %u\n", (unsigned)g());
        } else if (cmd == "sample") {
            uint64_t seed;
            size_t m, k;
            std::cin >> seed >> m >> k;
            std::mt19937 g(static_cast<uint32_t>(seed));
            std::vector<int32_t> v(m), out;
            for (size_t i = 0; i < m; ++i) v[i] = int32_t(i);
            std::sample(v.begin(), v.end(), std::back_inserter(out), std::ptrdiff_t(k), g);
            for (auto x : out) std::printf("%d ", x);
            std::printf("\nnext %u\n", (unsigned)g());
        } else if (cmd == "merge") {
            size_t maxPoints, n;
            std::cin >> maxPoints >> n;
            std::vector<std::pair<uint64_t, uint64_t>> v(n);
            for (size_t i = 0; i < n; ++i) {
                std::cin >> v[i].first;
                v[i].second = i;
            }
            std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            std::mt19937 g;
            std::vector<uint64_t> chosen;
            for (size_t i = 0; i < v.size();) {
                uint64_t choice = v[i].second;
                size_t j = i + 1;
                for (uint64_t k = 1; j < v.size() && v[j].first == v[i].first; ++j, ++k)
                    if (std::uniform_int_distribution<uint64_t>(0, k)(g) == 0) choice = v[j].second;
                chosen.push_back(choice);
                i = j;
            }
            std::vector<uint64_t> out;
            if (chosen.size() > maxPoints)
                std::sample(chosen.begin(), chosen.end(), std::back_inserter(out), std::ptrdiff_t(maxPoints), g);
            else
                out = chosen;
            for (auto x : out) std::printf("%llu ", (unsigned long long)x);
            std::printf("\n");
        }
        std::printf("end\n");
        std::fflush(stdout);
    }
    return 0;
}
