// Loaded into the tool (LD_PRELOAD) by the tests of memory that runs out:
// every allocation of MORVANTE_TEST_FAIL_FROM bytes or more fails, as it
// does when the address space is used up, while the small ones the tool
// itself makes go on succeeding. So one file of a batch whose conversion
// needs large buffers runs out of memory, and the others do not.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t k, size_t n);
void *__libc_realloc(void *p, size_t n);
}

namespace {

size_t failFrom() {
    // getenv allocates nothing, so it may run inside the first malloc.
    static const size_t n = [] {
        const char *s = std::getenv("MORVANTE_TEST_FAIL_FROM");
        return s && *s ? size_t(std::strtoull(s, nullptr, 10)) : SIZE_MAX;
    }();
    return n;
}

bool refused(size_t n) {
    if (n < failFrom()) return false;
    errno = ENOMEM;
    return true;
}

} // namespace

extern "C" {

void *malloc(size_t n) {
    return refused(n) ? nullptr : __libc_malloc(n);
}

void *calloc(size_t k, size_t n) {
    if (n && k > SIZE_MAX / n) {
        errno = ENOMEM;
        return nullptr;
    }
    return refused(k * n) ? nullptr : __libc_calloc(k, n);
}

void *realloc(void *p, size_t n) {
    return refused(n) ? nullptr : __libc_realloc(p, n);
}

} // extern "C"
