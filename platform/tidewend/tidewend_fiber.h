#pragma once

#include <cstddef>
#include <cstdint>

// A request served on a stack of its own, so that while it waits for a back end the
// thread can serve other requests of its loop and come back to it when the answer is
// there. One thread runs a fiber at a time; a fiber may go on on another thread than the
// one it began on.
struct TwFiber;

// Whether this build can run fibers (x86-64 only).
bool TwFibersAvailable();

// A fiber with a stack of stackBytes (a guard page below it); null when memory cannot be
// had. fn(arg) runs on it at its first TwFiberResume.
TwFiber* TwFiberNew(size_t stackBytes, void (*fn)(void*), void* arg);
// Makes a fiber that finished ready to run fn(arg) again.
void TwFiberRestart(TwFiber* f, void (*fn)(void*), void* arg);
void TwFiberFree(TwFiber* f);

// Runs the fiber from where it was until it parks (TwFiberPark) or its function returns.
void TwFiberResume(TwFiber* f);
// From inside a fiber: back to whoever resumed it, until it is resumed again.
void TwFiberPark();
bool TwFiberDone(const TwFiber* f);

// The fiber this thread runs now, or null on the thread's own stack.
TwFiber* TwFiberCurrent();
// The id the platform's thread id stands for while f runs (unique among fibers of the
// process, never a kernel thread id).
uint32_t TwFiberId(const TwFiber* f);
