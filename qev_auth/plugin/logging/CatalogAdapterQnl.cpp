// The catalog backend over the internationalisation library's message catalogs.
#include "i18n/qnl_catalog.h"
#include "qev_auth/plugin/logging/MessageCatalog.h"

namespace {
void* Open(const char* name, int32_t flags) { return qnl_catopen(name, flags); }
// The handle is the pointer that Open returned, passed back untyped. The cast holds only for
// handles of this backend, so a catalog must be read and closed through the backend that opened
// it.
const char* Get(void* catalog, int32_t set, int32_t number, const char* defaultText) {
  return qnl_catgets(static_cast<qnl_catalog_t*>(catalog), set, number, defaultText);
}
int32_t Close(void* catalog) { return qnl_catclose(static_cast<qnl_catalog_t*>(catalog)); }
const CatalogBackend kQnlCatalogs = {&Open, &Get, &Close};
}  // namespace

const CatalogBackend* DefaultCatalogBackend() { return &kQnlCatalogs; }
