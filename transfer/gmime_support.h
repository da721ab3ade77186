#pragma once
// GMime set-up shared by the mail-file reader and writer. For this library's
// own sources: GMime is not on the include path of the layers above.
#include <gmime/gmime.h>

#include <mutex>

namespace zintar {

// GMime is initialised once per process, by whichever of reader and writer runs first.
inline void initGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// GObject references released at the end of a scope.
template <typename T>
struct GRef {
    T* p = nullptr;
    GRef() = default;
    explicit GRef(T* v) : p(v) {}
    ~GRef() {
        if (p) g_object_unref(p);
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    T* get() const { return p; }
};

}  // namespace zintar
