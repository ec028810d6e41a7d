// What the plug-in builds when the proxy host loads it, before any step runs. The message
// catalog is opened here, on the loading thread, so that the worker threads only ever read it.
#include "qev_auth/plugin/logging/MessageCatalog.h"

namespace {
struct LoadTimeObjects {
  LoadTimeObjects() { GlobalMessageCatalog(); }
};
const LoadTimeObjects g_loadTimeObjects;
}  // namespace
