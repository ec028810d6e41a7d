// Named manual-reset events that cross processes.
//
// The event is an abstract-namespace UNIX datagram socket named after it: the process that
// creates it owns the name until it closes it or dies (even by SIGKILL), so "the event exists"
// means "its owner runs", and a second owner is refused. Setting the event sends a datagram;
// the owner accepts it only from its own uid or root, since anyone may send to such a name.
#pragma once

#include <cstdint>

#include "platform/win/kwin_status.h"

struct KwinEvent;

// Creates the event, unsignalled. KWIN_ERR_ALREADY_EXISTS when another owner holds the name;
// KWIN_ERR_INVALID_PARAMETER for an empty or over-long name (at most 100 bytes).
int32_t KwinCreateEvent(const char* name, KwinEvent** out);
// Opens an event that another process (or this one) created: KWIN_ERR_NOT_FOUND when none.
int32_t KwinOpenEvent(const char* name, KwinEvent** out);
// Signals an opened event. Signalling a created event sets it directly.
int32_t KwinSetEvent(KwinEvent* e);
// Owner only. KWIN_OK once signalled (it stays signalled: manual reset), KWIN_ERR_TIMEOUT when
// timeoutMs passes first; 0 only looks. Datagrams from other users are dropped unseen.
int32_t KwinWaitEvent(KwinEvent* e, uint32_t timeoutMs);
void KwinCloseEvent(KwinEvent* e);
