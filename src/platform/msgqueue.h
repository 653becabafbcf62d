// Message queues: one per thread, as a windowing system keeps them.
//
// Devices post their notifications to the queue of the thread that opened
// them, from whatever thread they run on; that thread takes them out with
// GetMessage or PeekMessage and hands each to DispatchMessage, which calls
// the handler registered for its message number. So every handler runs on
// the thread that owns the queue, never on a device's own thread.
//
// The quit message is not queued like the others: PostQuitMessage raises a
// flag that GetMessage and PeekMessage report only once the queue holds no
// other message, so everything posted before it is still seen.
#pragma once

#include "platform/types.h"

#include <cstdint>
#include <memory>

using WPARAM = uintptr_t;
using LPARAM = uintptr_t;

struct MSG {
    HWND hwnd;        // the window the message was posted to (0 for none)
    uint32_t message; // the message number
    WPARAM wParam;
    LPARAM lParam;
};

constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_USER = 0x0400;

// PeekMessage: whether the message is taken out of the queue.
constexpr uint32_t PM_NOREMOVE = 0x0000;
constexpr uint32_t PM_REMOVE = 0x0001;

// A message handler; its result is DispatchMessage's.
using MSGPROC = intptr_t (*)(const MSG *lpMsg);

// Waits for the next message of the calling thread. Returns false for the
// quit message (the message is then WM_QUIT with the exit code in wParam),
// true for any other.
bool GetMessage(MSG *lpMsg);
// Like GetMessage, but gives up after dwTimeout milliseconds: -1 when the
// time ran out (lpMsg untouched), 0 for the quit message, 1 for any other.
int MsgWaitMessage(MSG *lpMsg, uint32_t dwTimeout);
// Takes (PM_REMOVE) or looks at the next message without waiting; false when
// there is none. The quit message is reported as WM_QUIT like any other.
bool PeekMessage(MSG *lpMsg, uint32_t wRemoveMsg);
// Kept for the shape of a message loop: there are no key messages to turn
// into characters, so it changes nothing and returns false.
bool TranslateMessage(const MSG *lpMsg);
// Calls the handler registered for the message's number; 0 when there is
// none (the message is dropped).
intptr_t DispatchMessage(const MSG *lpMsg);

// Registers the handler of one message number (null removes it).
void msgSetHandler(uint32_t message, MSGPROC pfn);

// Posts the quit message to the calling thread's queue.
void PostQuitMessage(int32_t nExitCode);

// A reference to one thread's queue that other threads may post through.
class MsgQueue;
using MsgQueueRef = std::shared_ptr<MsgQueue>;

// The calling thread's queue (made on first use).
MsgQueueRef msgThreadQueue();
// Posts to a queue from any thread; false when the queue is gone.
bool msgPost(const MsgQueueRef &queue, const MSG &msg);
// Removes every message of the queue for which match returns true; returns
// how many were removed. Used when the sender of notifications goes away.
size_t msgPurge(const MsgQueueRef &queue, bool (*match)(const MSG &msg, uintptr_t ctx),
                uintptr_t ctx);
// The quit message posted to a queue from another thread.
void msgPostQuit(const MsgQueueRef &queue, int32_t nExitCode);
// Messages waiting in the calling thread's queue (the quit flag excluded).
size_t msgPending();
// A descriptor of the calling thread's queue that polls readable exactly
// while a message (the quit message included) waits in it, so that a loop
// that waits on descriptors of its own can wait on the messages too; it
// lives as long as the queue. -1 when none can be had.
int msgWaitDescriptor();
