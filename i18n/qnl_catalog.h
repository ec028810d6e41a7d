// Message catalogs: found through NLSPATH for the user's locale, cached process-wide, and
// looked up by set and message number with the caller's text as the fallback.
#pragma once

#include <cstddef>
#include <cstdint>

struct qnl_catalog_t;

// flags non-zero: LC_ALL and LC_MESSAGES choose the locale; bit 2: load every set at once.
qnl_catalog_t* qnl_catopen(const char* name, int32_t flags);
// The message text in the current code set, or def itself when there is none.
const char* qnl_catgets(qnl_catalog_t* catalog, int32_t set, int32_t number, const char* def);
// 0, or -1 when the catalog is null or not open. The catalog stays cached.
int32_t qnl_catclose(qnl_catalog_t* catalog);

int32_t qnl_default_locale(char* buf, size_t size);
int32_t qnl_locale_normalize(const char* name, char* buf, size_t size);
int32_t qnl_locale_fallback(const char* name, char* buf, size_t size);
const char* qnl_locale_from_langid(uint16_t langid);

// Through the cache: a cached catalog, or a newly read one that the cache then owns.
qnl_catalog_t* qnl_cat_load(const char* path, int32_t flags);

// For tests: each path the search tries, in order; and a cache reset.
typedef void (*qnl_cat_trace_fn)(const char* path, void* context);
void qnl_cat_set_trace(qnl_cat_trace_fn fn, void* context);
void qnl_cat_cache_reset();
