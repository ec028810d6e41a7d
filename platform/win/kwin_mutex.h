// Named recursive mutexes, local to the process (one process hosts the plug-in).
#pragma once

struct KwinMutex;

// Creates the mutex, or opens it when that name exists; nullptr name gives an unnamed one.
// Names compare case-sensitively, as kernel object names do.
KwinMutex* KwinCreateMutex(const char* name);
// nullptr when no mutex of that name exists.
KwinMutex* KwinOpenMutex(const char* name);
// Waits without a time limit; the owning thread may wait again (recursive).
bool KwinWaitMutex(KwinMutex* m);
// False when the calling thread does not own the mutex.
bool KwinReleaseMutex(KwinMutex* m);
// Handles are reference-counted; the last close frees the mutex and its name.
void KwinCloseMutex(KwinMutex* m);
