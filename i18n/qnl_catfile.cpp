// The binary catalog file: checked loading, sets loaded once under a lock, and the searches.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "i18n/qnl_catfile.h"
#include "i18n/qnl_conv.h"

namespace {

// Reads a catalog file of big-endian 32-bit fields into a table of set records, then loads the
// messages of a set on demand. qnl_cat_read checks the header and the set chain and keeps the
// descriptor open unless it preloads. qnl_cat_find_set starts qnl_cat_load_set for a set not
// loaded yet; that converts the texts from UTF-8 and publishes them through the set's state, after
// which qnl_cat_find_message searches without a lock. Message texts point into their set's block,
// so they last until qnl_cat_free.
uint32_t Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The descriptor is shared by every thread that loads a set, so reads never move a position.
bool ReadAt(int fd, uint64_t off, void* buf, size_t n) {
    // pread may return fewer bytes than asked, so the loop goes on from what it has. A return of 0
    // means the file ended early and counts as failure.
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, static_cast<uint8_t*>(buf) + got, n - got,
                                static_cast<off_t>(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Subtracts instead of adding, so off + len cannot overflow. With size 100, offset 90 and length
// 10 pass and length 11 fails; offset 100 passes only with length 0.
bool Inside(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

// The array came from new[] and the block from malloc, so each needs its own release. Both are
// null for a set that never loaded, which both calls accept.
void FreeSetData(qnl_cat_set_t* s) {
    delete[] s->msgs;
    std::free(s->block);
    s->msgs = nullptr;
    s->block = nullptr;
}

}  // namespace

qnl_catalog_t* qnl_cat_read(const char* path, int32_t flags, qnl_codeset_t* codeset) {
    if (!path) return nullptr;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the S_ISREG test below
    // then rejects it.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    uint8_t h[QNL_CAT_HEADER_SIZE];
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ReadAt(fd, 0, h, sizeof h) ||
        std::memcmp(h, QNL_CAT_MAGIC, 8) != 0 || Be32(h + 8) != QNL_CAT_VERSION) {
        close(fd);
        return nullptr;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    // A count above INT32_MAX turns negative here and is refused by the count <= 0 test.
    const int32_t count = static_cast<int32_t>(Be32(h + 20));
    // Every record takes 28 bytes of the file, which bounds both the count and the walk.
    const uint64_t maxRecords = fileSize / QNL_CAT_SET_SIZE;
    // Checked before the array is allocated: a 280-byte file can claim at most 10 sets.
    if (count <= 0 || static_cast<uint64_t>(count) > maxRecords) {
        close(fd);
        return nullptr;
    }
    qnl_catalog_t* cat = new (std::nothrow) qnl_catalog_t;
    if (!cat) {
        close(fd);
        return nullptr;
    }
    // From here the catalog owns the descriptor, so later failures go through qnl_cat_free instead
    // of closing it directly.
    cat->flags = flags;
    cat->fd = fd;
    cat->fileSize = fileSize;
    cat->codeset = codeset;
    cat->sets = new (std::nothrow) qnl_cat_set_t[static_cast<size_t>(count)];
    if (!cat->sets) {
        qnl_cat_free(cat);
        return nullptr;
    }
    uint64_t off = Be32(h + 24);
    uint64_t walked = 0;
    bool ok = true;
    // The header's count covers live sets only; deleted records are walked but do not raise
    // setCount.
    while (ok && cat->setCount < count) {
        uint8_t r[QNL_CAT_SET_SIZE];
        // Deleted records count as steps too, so a ring made only of them still ends: in a
        // 280-byte file the eleventh step fails.
        if (++walked > maxRecords || !Inside(off, QNL_CAT_SET_SIZE, fileSize) ||
            !ReadAt(fd, off, r, sizeof r)) {
            ok = false;  // a chain that loops, leaves the file or ends before the count
            break;
        }
        // Moved on before the deleted test, so that continue goes to the next record.
        off = Be32(r + 4);
        if (Be32(r + 24) != 0) continue;  // deleted
        qnl_cat_set_t& s = cat->sets[cat->setCount];
        s.number = Be32(r);
        s.next = Be32(r + 4);
        s.indexOffset = Be32(r + 8);
        s.textOffset = Be32(r + 12);
        s.textSize = Be32(r + 16);
        s.msgCount = Be32(r + 20);
        // The searches bisect, so live sets must ascend; the blocks must lie in the file.
        if ((cat->setCount > 0 && s.number <= cat->sets[cat->setCount - 1].number) ||
            s.number > INT32_MAX ||
            !Inside(s.indexOffset, static_cast<uint64_t>(s.msgCount) * QNL_CAT_MSG_SIZE, fileSize) ||
            !Inside(s.textOffset, s.textSize, fileSize)) {
            ok = false;
            break;
        }
        ++cat->setCount;
    }
    // A preload is all or nothing: one set that is damaged or finds no memory fails the whole
    // catalog.
    if (ok && (flags & QNL_CAT_PRELOAD)) {
        for (int32_t i = 0; ok && i < cat->setCount; ++i) {
            ok = qnl_cat_load_set(cat, &cat->sets[i]) == 1;
        }
        if (ok) {
            // No set needs the file any more, and -1 stops qnl_cat_free from closing the
            // descriptor twice.
            close(cat->fd);
            cat->fd = -1;
        }
    }
    if (!ok) {
        qnl_cat_free(cat);
        return nullptr;
    }
    return cat;
}

// Works in local buffers and touches the set only after everything succeeded. A failed load
// therefore leaves state at -1, and the next lookup tries again.
int32_t qnl_cat_load_set(qnl_catalog_t* cat, qnl_cat_set_t* s) {
    if (!cat || !s) return 0;
    std::lock_guard<std::mutex> lock(cat->loadLock);
    // Tested again under the lock, since another thread may have loaded the set while this one
    // waited. A second load would replace arrays that readers already use.
    if (s->state.load(std::memory_order_acquire) == 0) return 1;
    if (cat->fd < 0) return 0;
    // One spare zero byte past the block, so no text read can run beyond it.
    std::vector<char> text;
    std::vector<uint8_t> index;
    std::vector<uint32_t> offsets;
    std::vector<char> out;
    qnl_cat_msg_t* msgs = nullptr;
    try {
        text.assign(static_cast<size_t>(s->textSize) + 1, '\0');
        index.resize(static_cast<size_t>(s->msgCount) * QNL_CAT_MSG_SIZE);
        // The last allocation in this block, so the handler has nothing to delete. Until the set
        // takes it over, each failure exit below must delete it.
        msgs = new qnl_cat_msg_t[s->msgCount ? s->msgCount : 1];
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (!ReadAt(cat->fd, s->textOffset, text.data(), s->textSize) ||
        !ReadAt(cat->fd, s->indexOffset, index.data(), index.size())) {
        delete[] msgs;
        return 0;
    }
    uint32_t live = 0;
    bool ok = true;
    try {
        for (uint32_t i = 0; ok && i < s->msgCount; ++i) {
            const uint8_t* r = index.data() + static_cast<size_t>(i) * QNL_CAT_MSG_SIZE;
            // Deleted entries are skipped without advancing live, so msgs stays free of gaps.
            if (Be32(r + 8) != 0) continue;
            const uint32_t number = Be32(r), toff = Be32(r + 4);
            // Numbers must ascend without duplicates because the search bisects. The offset test
            // runs before the subtraction, which would otherwise wrap, and memchr proves that the
            // strlen below stops inside the text.
            if (number < 1 || number > INT32_MAX || (live && number <= msgs[live - 1].number) ||
                toff >= s->textSize || !std::memchr(&text[toff], '\0', s->textSize - toff)) {
                ok = false;
                break;
            }
            // Converted texts are appended whole and terminated; a text that needs more room
            // than a first guess is converted again with more, never cut.
            const size_t len = std::strlen(&text[toff]);
            // A 10-byte text starts with room for 21 bytes and doubles while the converter reports
            // a full buffer. Once a pass has had more than 704 bytes, here 1344, its result is
            // taken and the loop ends.
            size_t room = 2 * len + 1;
            for (;;) {
                const size_t at = out.size();
                out.resize(at + room);
                int32_t status = 0;
                const int32_t n = qnl_from_utf8_ex(cat->codeset, &text[toff], -1, &out[at],
                                                   static_cast<int32_t>(room), &status);
                if (status != QNL_CONV_FULL || room > 64 * len + 64) {
                    out.resize(at + static_cast<size_t>(n));
                    // For a length of -1 the returned count includes the terminating zero. With n
                    // == 0 the last byte, if there is one, belongs to the text before, so this
                    // text gets its own zero.
                    if (n == 0 || out.back() != '\0') out.push_back('\0');
                    // An offset rather than a pointer, because a later resize may move the buffer.
                    offsets.push_back(static_cast<uint32_t>(at));
                    break;
                }
                out.resize(at);
                room *= 2;
            }
            msgs[live].number = number;
            ++live;
        }
    } catch (const std::bad_alloc&) {
        delete[] msgs;
        return -1;
    }
    if (!ok) {
        delete[] msgs;
        return 0;
    }
    // malloc(0) may return null, which would make a set without live messages look like lack of
    // memory.
    char* block = static_cast<char*>(std::malloc(out.size() ? out.size() : 1));
    if (!block) {
        delete[] msgs;
        return -1;
    }
    if (!out.empty()) std::memcpy(block, out.data(), out.size());
    for (uint32_t i = 0; i < live; ++i) msgs[i].text = block + offsets[i];
    s->msgs = msgs;
    s->liveCount = live;
    s->block = block;
    s->blockSize = out.size();
    // Must stay the last store: a reader that sees 0 with acquire also sees the four fields above.
    s->state.store(0, std::memory_order_release);
    return 1;
}

qnl_cat_set_t* qnl_cat_find_set(qnl_catalog_t* cat, int32_t number) {
    if (!cat || number < 0 || cat->setCount <= 0) return nullptr;
    const uint32_t n = static_cast<uint32_t>(number);
    qnl_cat_set_t* found = nullptr;
    // Dense numbering hits at once; otherwise bisect the ascending set numbers.
    if (number < cat->setCount && cat->sets[number].number == n) {
        found = &cat->sets[number];
    } else {
        // The bounds are signed because hi reaches -1 when the number lies below the first set.
        int32_t lo = 0, hi = cat->setCount - 1;
        while (lo <= hi) {
            const int32_t mid = lo + (hi - lo) / 2;
            if (cat->sets[mid].number == n) {
                found = &cat->sets[mid];
                break;
            }
            if (cat->sets[mid].number < n) lo = mid + 1;
            else hi = mid - 1;
        }
    }
    if (found && found->state.load(std::memory_order_acquire) != 0) {
        qnl_cat_load_set(cat, found);  // a set that stays unloaded makes the message search fail
    }
    return found;
}

// Null for a set that is null or not loaded, and for an unknown number; qnl_cat_find_set must have
// loaded the set first.
qnl_cat_msg_t* qnl_cat_find_message(qnl_cat_set_t* s, int32_t number) {
    if (!s || number < 1 || s->state.load(std::memory_order_acquire) != 0) return nullptr;
    const uint32_t n = static_cast<uint32_t>(number);
    // Without gaps, message n sits at index n - 1. For messages 1, 2 and 4, number 4 exceeds the
    // live count of 3 and is found by bisecting.
    if (n <= s->liveCount && s->msgs[n - 1].number == n) return &s->msgs[n - 1];
    uint32_t lo = 0, hi = s->liveCount;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (s->msgs[mid].number == n) return &s->msgs[mid];
        if (s->msgs[mid].number < n) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
}

// Also takes the half-built catalogs of qnl_cat_read: setCount covers just the accepted records,
// and the descriptor may already be closed.
void qnl_cat_free(qnl_catalog_t* cat) {
    if (!cat) return;
    if (cat->fd >= 0) close(cat->fd);
    if (cat->sets) {
        for (int32_t i = 0; i < cat->setCount; ++i) FreeSetData(&cat->sets[i]);
        delete[] cat->sets;
    }
    delete cat;
}
