// Private to i18n and its tools: the binary catalog file and its loaded form.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "i18n/qnl_codeset.h"

enum : uint32_t {
    QNL_CAT_HEADER_SIZE = 28,
    QNL_CAT_SET_SIZE = 28,
    QNL_CAT_MSG_SIZE = 12,
    QNL_CAT_VERSION = 1,
    QNL_CAT_PRELOAD = 2,
};
#define QNL_CAT_MAGIC "*velqar*"

struct qnl_cat_msg_t {
    uint32_t number;
    const char* text;  // converted, terminated, inside the set's block
};

struct qnl_cat_set_t {
    // The set record as the file holds it.
    uint32_t number;
    uint32_t next;
    uint32_t indexOffset;
    uint32_t textOffset;
    uint32_t textSize;
    uint32_t msgCount;
    // -1 until loaded, then 0; published with release so lookups need no lock afterwards.
    std::atomic<int32_t> state{-1};
    qnl_cat_msg_t* msgs = nullptr;
    uint32_t liveCount = 0;
    char* block = nullptr;
    size_t blockSize = 0;
};

struct qnl_catalog_t {
    int32_t flags = 0;
    int32_t fd = -1;  // -1 once closed after a preload
    int32_t setCount = 0;
    qnl_cat_set_t* sets = nullptr;
    uint64_t fileSize = 0;
    qnl_codeset_t* codeset = nullptr;  // texts are converted into it; null: the current one
    std::mutex loadLock;               // one set loader at a time
};

// Reads and checks a catalog file without the cache: every count, offset and the set chain
// against the file's size. Null for a bad file.
qnl_catalog_t* qnl_cat_read(const char* path, int32_t flags, qnl_codeset_t* codeset);
// 1 loaded, 0 read failure or damaged set, -1 no memory.
int32_t qnl_cat_load_set(qnl_catalog_t* catalog, qnl_cat_set_t* set);
qnl_cat_set_t* qnl_cat_find_set(qnl_catalog_t* catalog, int32_t number);
qnl_cat_msg_t* qnl_cat_find_message(qnl_cat_set_t* set, int32_t number);
void qnl_cat_free(qnl_catalog_t* catalog);
