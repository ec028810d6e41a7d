// The two token cookies that servers of one cookie domain share a login with: "VexaToken"
// (the plug-in's Vexa token module) and "ZQ-ID" (the cross-domain token library), each with
// its timer cookie ("Wardex-CredTimer1", "Wardex-CredTimer2") that keeps a new token from
// being made on every request.
//
// Mode 1 reads the token of the request and writes its user into the 256-byte user buffer;
// mode 2 makes a token for the user in the buffer, sets it in the browser (unless serverOnly)
// and forwards it to the back end. Both return 0 when done and 1 when not; any other mode
// returns 1 at once.
//
// A token is taken only when it decodes with the configured key, is neither expired nor
// dated beyond what this server would make, and names a usable user. In mode 2 the browser's
// own token is passed on in place of a new one only when, on top of that, it names the user
// being submitted. Tokens never reach the log: only their length and a digest prefix do.
#pragma once

struct ThreadHandle;

constexpr const char* kVexaTokenCookie = "VexaToken";
constexpr const char* kVexaTimerCookie = "Wardex-CredTimer1";
constexpr const char* kPalisarTokenCookie = "ZQ-ID";
constexpr const char* kPalisarTimerCookie = "Wardex-CredTimer2";

int HandleVexaCookie(ThreadHandle* th, char* user, const char* secondName, int mode,
                     int serverOnly);
int HandlePalisarCookie(ThreadHandle* th, char* user, int mode, int serverOnly);
