#pragma once
// The built libTalvex as the application loads it: opened with dlopen once
// per process, every function resolved by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/build_paths.h"

namespace quarlis::testing {

class TalvexLibrary {
public:
    static TalvexLibrary& get() {
        static TalvexLibrary t;
        return t;
    }
    // Null (and a test failure naming it) when the library lacks the name.
    template <typename F>
    F* fn(const char* name) {
        void* p = ::dlsym(lib_, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F*>(p);
    }

private:
    TalvexLibrary() {
        lib_ = ::dlopen(talvexLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib_) throw std::runtime_error(::dlerror());
    }
    void* lib_;
};

}  // namespace quarlis::testing
