// The access decision: the request's method and canonical URL become an operation on a
// protected object under the object space's branches, and the authorization service decides.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/policy/zqauthzn.h"

struct ThreadHandle;
class WardexOSCfgCls;

// Room of the protected object's name: at most kObjectNameMax - 1 characters.
constexpr size_t kObjectNameMax = 3072;

// The operation text of the method for a URL with or without a query, or null for a method
// that is refused. Methods compare byte for byte.
const char* OperationForMethod(const char* method, bool hasQuery);

// Builds the protected object's name for the url into name (kObjectNameMax bytes) with the
// sections and options of cfg: the section's branch, or the object-space root with the reverse or forward branch and the
// host, then the path, each piece joined with exactly one "/", ending before the query. The
// path is the one CheckAccess has prepared (see there). 0, or -1 when the name does not fit.
int BuildObjectName(WardexOSCfgCls& cfg, ThreadHandle* th, const char* url, const char* host,
                    const char* path, char* name);

// 200 permitted, 403 refused, 500 when the service gave no decision.
int32_t CheckAccess(ThreadHandle* th, azn_creds_h_t creds);
