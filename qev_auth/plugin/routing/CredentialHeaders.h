// What the host and the back end learn of the user: the facts of the credentials as
// back-end request headers and quality-of-service variables, and the identity headers a
// client sent, removed before any of them is set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/policy/zqauthzn.h"

struct ThreadHandle;
class PtrList;

// Reads subject 0 of the credentials: the principal into an empty principal buffer, the LDAP
// DN or authorization id (by Tessaly_User_Registry) into an empty name buffer, the group names
// appended (as malloc'd copies) to groups, and with exportHeaders every "tagvalue_X" attribute
// as the back-end header X (PROXY_X, replacing what the client sent). Any buffer may be null.
// 0, or the status of the attribute-list request.
uint32_t ExportCredentialAttributes(ThreadHandle* th, char* principal, size_t principalSize,
                                    char* name, size_t nameSize, PtrList* groups,
                                    azn_creds_h_t creds, int exportHeaders);

// Removes from the request forwarded to a back end every identity header the client sent
// under a name the plug-in or a trusted front server could fill in, whoever the user is: the
// names of Identity_Headers (base configuration), the header name of every "header" and
// "auth_header" single sign-on entry of the object space (an "auth_header" entry named
// Authorization or Proxy-Authorization only where the url's submit_sso names it, so that a
// user's own login header is not taken from back ends that do not expect it). Runs before
// anything sets such headers for the request; what is set later is the plug-in's. The number
// of headers removed.
int32_t StripIdentityHeaders(ThreadHandle* th, const char* url);

// When the host asks for it (QOS_CONTROL "yes"): sets QOSUSER and QOSGROUPS from the user and
// the credentials' groups. 1 when set, else 0.
int32_t SetQosVariables(ThreadHandle* th, const char* userName, const char* registryUser,
                        azn_creds_h_t creds);
