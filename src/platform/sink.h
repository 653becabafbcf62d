// Where a written file's bytes go when it is not a file on disk: a growing
// block of memory handed to the caller at the end, or a caller's callbacks.
// A file on disk goes through the destination rules (files.h) instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // Writes n bytes at offset (a later write may go back over earlier
    // bytes, as a size fixed up at the end does); false on an error, with
    // the reason set.
    virtual bool writeAt(uint64_t offset, const void *p, size_t n) = 0;
};

using ByteSinkRef = std::shared_ptr<ByteSink>;

// Memory that grows as it is written, taken by the caller with take().
class MemorySink final : public ByteSink {
  public:
    ~MemorySink() override;
    bool writeAt(uint64_t offset, const void *p, size_t n) override;
    // The bytes written, from malloc (the caller frees them with free), and
    // their count; the sink is empty afterwards. Null for no bytes.
    void *take(uint64_t *pcb);

  private:
    uint8_t *p_ = nullptr;
    size_t cb_ = 0;  // bytes written, up to the furthest one
    size_t cap_ = 0; // bytes held
};

// A caller's write callback; pfnWriteAt returns n, or -1.
struct ByteSinkCallbacks {
    int64_t (*pfnWriteAt)(void *pUser, uint64_t offset, const void *p, size_t n);
    void *pUser;
};
ByteSinkRef byteSinkFromCallbacks(const ByteSinkCallbacks &cb);
