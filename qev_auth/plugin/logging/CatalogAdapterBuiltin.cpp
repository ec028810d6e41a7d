// The catalog backend used while the internationalisation library is not built in: no
// catalog is ever found, so every message keeps its built-in text.
#include "qev_auth/plugin/logging/MessageCatalog.h"

namespace {
void* OpenNone(const char*, int32_t) { return nullptr; }
const char* GetDefault(void*, int32_t, int32_t, const char* defaultText) { return defaultText; }
int32_t CloseNone(void*) { return -1; }
const CatalogBackend kBuiltinOnly = {&OpenNone, &GetDefault, &CloseNone};
}  // namespace

const CatalogBackend* DefaultCatalogBackend() { return &kBuiltinOnly; }
