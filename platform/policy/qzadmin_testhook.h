/* Test hooks of the administration library, so that tests can drive its failure paths and
 * see what a client asked of it. All of them are off unless a test turns them on:
 *
 *   QZADMIN_FAULTS="op pattern [silent];..."  calls of op (login, logout, objectspace_create,
 *        create, get, settype, delete, list) whose path (for login: the administrator id)
 *        matches the pattern ('*' and '?') fail; "silent" fails them without any message.
 *   QZADMIN_JOURNAL=file       one line "op path type result" is appended per call.
 *   QZADMIN_TICKET_SECONDS=n   a context stops working n seconds after its log-in, as an
 *        expired session ticket does; the clock is the one set below. */
#ifndef PLATFORM_POLICY_QZADMIN_TESTHOOK_H
#define PLATFORM_POLICY_QZADMIN_TESTHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the clock of the ticket lifetime (seconds since 1970); null restores time(). */
void qzadmin_testhook_set_clock(long long (*now)(void));

#ifdef __cplusplus
}

namespace qzadmin_hook {

enum Fault { kNoFault = 0, kFault = 1, kSilentFault = 2 };

// The fault QZADMIN_FAULTS asks for on this call.
Fault FaultFor(const char *op, const char *path);
// Appends the call to the journal when one is asked for.
void Journal(const char *op, const char *path, int type, int result);
long long Now();
// The ticket lifetime in seconds; 0 for none.
long long TicketSeconds();

}  // namespace qzadmin_hook
#endif

#endif
