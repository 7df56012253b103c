#pragma once
// What the generator writes with: the raw-message feed that write_bag.py turns
// into a bag with rosbag's own writer, that writer on a thread of its own, and
// a small JSON text writer whose numbers go through numfmt.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/numfmt.h"
#include "engine/core/common/subprocess.h"
#include "testing/scansim/messages.h"

namespace quarlis::scansim {

// The raw-message feed handed to write_bag.py.
class Feed {
public:
    explicit Feed(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
        if (f_) std::setvbuf(f_, nullptr, _IOFBF, 1 << 22);
    }
    ~Feed() { close(); }
    bool ok() const { return f_ && !failed_; }
    void bytes(const void* p, size_t n) {
        if (f_ && std::fwrite(p, 1, n, f_) != n) failed_ = true;
    }
    void u32(uint32_t v) { bytes(&v, 4); }
    void str(const std::string& s) {
        u32(uint32_t(s.size()));
        bytes(s.data(), s.size());
    }
    void message(uint32_t topic, int64_t recordNs, const std::string& data) {
        Stamp st = Stamp::fromNs(recordNs);
        u32(topic);
        u32(st.sec);
        u32(st.nsec);
        u32(uint32_t(data.size()));
        bytes(data.data(), data.size());
    }
    void flush() {
        if (f_ && std::fflush(f_) != 0) failed_ = true;
    }
    bool close() {
        if (f_) {
            if (std::fclose(f_) != 0) failed_ = true;
            f_ = nullptr;
        }
        return !failed_;
    }

private:
    std::FILE* f_;
    bool failed_ = false;
};

constexpr uint32_t kFeedEnd = 0xffffffffu;

// write_bag.py run on its own thread, reading the feed as it is written.
struct BagWriter {
    std::thread thread;
    talvex::ChildResult result;
    std::string errText;
    std::atomic<bool> finished{false};  // before the feed's end: it failed
    // chunkBytes > 0: rosbag's chunk threshold instead of its 768 KiB.
    void start(const std::string& feedPath, const std::string& bagPath, bool lz4, int64_t chunkBytes = 0);
    void join() {
        if (thread.joinable()) thread.join();
    }
    ~BagWriter() { join(); }
};

// A small JSON text writer whose numbers go through numfmt.
class JsonText {
public:
    JsonText& open(const std::string& key = "") { sep(key); text_ += "{"; first_ = true; ++depth_; return *this; }
    JsonText& close() {
        --depth_;
        text_ += '\n';
        text_.append(size_t(2 * depth_), ' ');
        text_ += '}';
        first_ = false;
        return *this;
    }
    JsonText& num(const std::string& key, double v) { sep(key); text_ += talvex::formatShortest(v); return *this; }
    JsonText& integer(const std::string& key, long long v) { sep(key); text_ += talvex::formatInt(v); return *this; }
    JsonText& boolean(const std::string& key, bool v) { sep(key); text_ += v ? "true" : "false"; return *this; }
    JsonText& str(const std::string& key, const std::string& v) { sep(key); text_ += "\"" + v + "\""; return *this; }
    JsonText& nums(const std::string& key, const std::vector<double>& v) {
        sep(key);
        text_ += "[";
        for (size_t i = 0; i < v.size(); ++i) text_ += (i ? ", " : "") + talvex::formatShortest(v[i]);
        text_ += "]";
        return *this;
    }
    JsonText& raw(const std::string& key, const std::string& v) { sep(key); text_ += v; return *this; }
    std::string text() const { return text_ + "\n"; }

private:
    void sep(const std::string& key) {
        if (depth_ > 0) {
            text_ += first_ ? "\n" : ",\n";
            text_ += std::string(size_t(2 * depth_), ' ');
        }
        first_ = false;
        if (!key.empty()) text_ += "\"" + key + "\": ";
    }
    std::string text_;
    int depth_ = 0;
    bool first_ = true;
};

}  // namespace quarlis::scansim
