/*
 * Looks up message texts in an optional translated catalog, falling back to the caller's own text,
 * and holds a separate locale for dates. Opening takes that locale from the environment first,
 * then asks the backend for a catalog unless the NLS switch is set. A failed open leaves the
 * object usable, with lookups returning the defaults.
 */
#include "qev_auth/plugin/logging/MessageCatalog.h"

#include <cstdio>
#include <cstdlib>

#include "qev_auth/plugin/logging/WardexMessages.h"

namespace {

// Catalog flags: take the locale from LC_ALL / LC_MESSAGES (1), load every set at open (2).
constexpr int32_t kCatalogFlags = 1 | 2;

// An empty variable counts as unset: with LC_ALL="" and LANG="de_DE", and the category's variable
// unset, the result is "de_DE".
const char* EnvLocaleName(int category) {
  const char* names[] = {"LC_ALL", category == LC_TIME ? "LC_TIME" : "LC_MESSAGES", "LANG"};
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return "C";
}

}  // namespace

MessageCatalog::MessageCatalog(const CatalogBackend* backend)
    : catalogName_(kWardexCatalogName), backend_(backend) {
  open();
}

MessageCatalog::~MessageCatalog() {
  close();
  if (timeLocale_ != static_cast<locale_t>(0)) freelocale(timeLocale_);
}

void MessageCatalog::setLocale(const char* name) {
  const char* wanted = (name && *name) ? name : EnvLocaleName(LC_TIME);
  locale_t loc = newlocale(LC_TIME_MASK, wanted, static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) {
    wanted = "C";
    loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  }
  // If even "C" cannot be made, the earlier locale and its name stay as they were; the old one is
  // freed only once its replacement exists.
  if (loc == static_cast<locale_t>(0)) return;
  if (timeLocale_ != static_cast<locale_t>(0)) freelocale(timeLocale_);
  timeLocale_ = loc;
  std::snprintf(localeName_, sizeof localeName_, "%s", wanted);
}

void MessageCatalog::applyNlsSwitch() { nlsOff_ = std::getenv("QMPLUGINNLSOFF") != nullptr; }

void MessageCatalog::open() {
  // Raised here and in close(), so a reopen advances it by two and texts remembered under an
  // earlier value can be told apart.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  setLocale("");
  applyNlsSwitch();
  if (nlsOff_ || backend_ == nullptr) return;
  void* catalog = backend_->open(catalogName_, kCatalogFlags);
  if (catalog != nullptr) {
    catalog_ = catalog;
    opened_ = 1;
  }
}

const char* MessageCatalog::get(int32_t number, const char* defaultText) const {
  if (!opened_ || backend_ == nullptr) return defaultText;
  const char* text = backend_->get(catalog_, kWardexMessageSet, number, defaultText);
  return text ? text : defaultText;
}

void MessageCatalog::close() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  if (opened_ && backend_ != nullptr) backend_->close(catalog_);
  opened_ = 0;
  catalog_ = nullptr;
}

void MessageCatalog::reopenWith(const CatalogBackend* backend) {
  // Must precede the backend change, since the open handle belongs to the old backend.
  close();
  backend_ = backend;
  open();
}

MessageCatalog& GlobalMessageCatalog() {
  // Never destroyed: log calls from other objects' destructors at exit must still work.
  static MessageCatalog* catalog = new MessageCatalog();
  return *catalog;
}
