// The allocation layer behind the global and the local heap.
//
// The buffers and records that the format code sizes from what a file says
// (format records, conversion buffers, INFO lists and texts, playback
// buffers) come from here, so that a test can make the Nth allocation fail
// and reach each "no memory" path, and can count the blocks still held to
// find leaks. The newer objects (parsed files, byte sources and sinks, the
// sample writer's buffers, handles) use the C++ allocator; each catches
// std::bad_alloc where it could be thrown and fails as "not enough memory".
#pragma once

#include <cstddef>
#include <cstdint>

// Global heap: buffers and records of any size. fZero fills the block with
// zeros. Returns null when no memory can be had (or a fault is injected).
void *GlobalAllocPtr(size_t cb, bool fZero);
void GlobalFreePtr(void *p);

// Local heap: the library's small records (INFO entries). Always zero-filled.
void *LocalAllocPtr(size_t cb);
void LocalFreePtr(void *p);

// Fault injection and accounting, for tests.
// memFailNth(n): the nth allocation from now on fails (1 = the next one), and
// only that one. 0 turns the fault off.
void memFailNth(uint32_t n);
// memFailFrom(n): the nth allocation from now and every later one fail.
void memFailFrom(uint32_t n);
// Number of allocations made since the counter was last reset.
uint32_t memAllocCount();
void memResetCount();
// Blocks currently held, global and local together.
int64_t memOutstanding();
// Sees every block handed out (its size and whether it was zero-filled), for
// tests that check how the library sizes its buffers.
using MemAllocHook = void (*)(void *pUser, const void *p, size_t cb, bool fZero);
void memSetAllocHook(MemAllocHook pfn, void *pUser);
