// The conversion interface: whole buffers, allocating forms and the resumable steps, all
// dispatching by code-set type.
#include "i18n/qnl_conv.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "i18n/qnl_steps.h"
#include "i18n/qnl_ucs2.h"

namespace {

// Converts text between a local code set and UTF-8 or UCS-2 with the converters registered for the
// code set's type, or those of OS for an unknown type. Whole-buffer calls run through RunBuffer on
// a private copy of the code-set object, and the allocating calls add a buffer through RunAlloc.
// The step calls hand the caller's own object to RunStep, so state kept in it lasts from one call
// to the next. A null code set stands for the current one.
const qnl_converters& ConvertersOf(const qnl_codeset_t* cs) {
    const qnl_converters* c = qnl_converters_for_type(cs->type);
    return c ? *c : *qnl_converters_for_type(QNL_CS_OS);
}

qnl_codeset_t* Resolve(qnl_codeset_t* cs) { return cs ? cs : qnl_codeset_current(); }

// Runs one step and moves the caller's pointers and counts past what was used: of 10 input units
// with 7 consumed, *inCount becomes 3 and *in advances by 7. Counts are in units of the pointer's
// type, so 16-bit units for UCS-2.
template <typename InT, typename OutT, typename Fn>
int32_t RunStep(Fn fn, qnl_codeset_t* cs, const InT** in, uint32_t* inCount, OutT** out,
                uint32_t* outCount) {
    OutT* o = (out && outCount) ? *out : nullptr;
    OutT* oEnd = o ? o + *outCount : nullptr;
    const InT* p = (in && inCount) ? *in : nullptr;
    // No input means the end of the text: the converter gets a null input pointer and may still
    // write what its state requires.
    if (!p) {
        const InT* none = nullptr;
        const int32_t r = fn(cs, &none, nullptr, &o, oEnd);
        if (out && outCount) {
            *outCount -= static_cast<uint32_t>(o - *out);
            *out = o;
        }
        return r;
    }
    const InT* start = p;
    OutT* oStart = o;
    const int32_t r = fn(cs, &p, p + *inCount, &o, oEnd);
    *inCount -= static_cast<uint32_t>(p - start);
    *in = p;
    if (out && outCount) {
        *outCount -= static_cast<uint32_t>(o - oStart);
        *out = o;
    }
    return r;
}

// Both overloads count units without the terminator, bytes here and 16-bit units below.
size_t MeasureTerminated(const uint8_t* in) { return std::strlen(reinterpret_cast<const char*>(in)); }
size_t MeasureTerminated(const uint16_t* in) { return qnl_ucs2_strlen(in); }

// Towards the local code set the encoder state is cleared and flushed; from it, the decoder's.
template <typename InT, typename OutT, typename Fn>
int32_t RunBuffer(Fn fn, bool towardsLocal, qnl_codeset_t* cs, const InT* in, int32_t len,
                  OutT* out, int32_t size, int32_t* status) {
    // Set before the early return, so the caller never reads an old status.
    if (status) *status = QNL_CONV_DONE;
    if (size <= 0 || !out) return 0;
    // The copy keeps the caller's object unchanged, so whole-buffer calls neither disturb a step
    // conversion under way on it nor each other. It shares the table and must not be closed.
    qnl_codeset_t copy = *Resolve(cs);
    copy.substituted = 0;
    if (towardsLocal) {
        copy.encState = 0;
    } else {
        copy.decState = 0;
    }
    // A negative length means zero-terminated input, and the output is then terminated as well.
    // With size 10 the converter may fill 9 units; the zero takes the tenth and is included in the
    // returned count. With an explicit length no zero is added.
    const bool terminated = len < 0;
    size_t n = 0;
    if (in) n = terminated ? MeasureTerminated(in) : static_cast<size_t>(len);
    OutT* o = out;
    OutT* oEnd = out + size - (terminated ? 1 : 0);
    int32_t r = QNL_CONV_DONE;
    if (in) {
        const InT* p = in;
        r = fn(&copy, &p, in + n, &o, oEnd);
    }
    if (towardsLocal) {
        const InT* none = nullptr;
        const int32_t f = fn(&copy, &none, nullptr, &o, oEnd);
        // A problem in the conversion itself outranks the result of the flush.
        if (r == QNL_CONV_DONE) r = f;
    }
    // Always fits, because oEnd was set one unit short for terminated input.
    if (terminated) *o++ = 0;
    if (status) *status = r | (copy.substituted ? QNL_CONV_SUBSTITUTED : 0);
    return static_cast<int32_t>(o - out);
}

// Allocates for factor output bytes per input byte plus one: 10 input bytes give a size of 21 with
// factor 2 and 31 with factor 3. The length must be explicit; a negative one returns null. The
// caller releases the result with qnl_free.
template <typename Fn>
char* RunAlloc(Fn fn, int32_t factor, qnl_codeset_t* cs, const char* in, int32_t len,
               int32_t* written, int32_t* status) {
    if (written) *written = 0;
    if (status) *status = QNL_CONV_DONE;
    if (len < 0 || (len > 0 && !in)) return nullptr;
    const size_t size = static_cast<size_t>(factor) * static_cast<size_t>(len) + 1;
    // RunBuffer takes the size as int32_t. With factor 3 the longest input is 715827882 bytes,
    // which gives exactly INT32_MAX.
    if (size > static_cast<size_t>(INT32_MAX)) return nullptr;
    // One byte more than the conversion may fill, so the output is always followed by a zero.
    char* buf = static_cast<char*>(std::calloc(size + 1, 1));
    if (!buf) return nullptr;
    // The factor also tells the direction: 2 is passed only for conversions from UTF-8. Changing
    // that factor without this test would drop the flush of the encoder state.
    const int32_t n = RunBuffer(fn, factor == 2, cs, reinterpret_cast<const uint8_t*>(in), len,
                                reinterpret_cast<uint8_t*>(buf), static_cast<int32_t>(size),
                                status);
    if (written) *written = n;
    return buf;
}

// These four wrappers give RunStep and RunBuffer one plain function per direction and look up the
// converter table at each call.
int32_t ToUcs2(qnl_codeset_t* cs, const uint8_t** in, const uint8_t* end, uint16_t** out,
               uint16_t* outEnd) {
    return ConvertersOf(cs).toUcs2(cs, in, end, out, outEnd);
}
int32_t FromUcs2(qnl_codeset_t* cs, const uint16_t** in, const uint16_t* end, uint8_t** out,
                 uint8_t* outEnd) {
    return ConvertersOf(cs).fromUcs2(cs, in, end, out, outEnd);
}
int32_t ToUtf8(qnl_codeset_t* cs, const uint8_t** in, const uint8_t* end, uint8_t** out,
               uint8_t* outEnd) {
    return ConvertersOf(cs).toUtf8(cs, in, end, out, outEnd);
}
int32_t FromUtf8(qnl_codeset_t* cs, const uint8_t** in, const uint8_t* end, uint8_t** out,
                 uint8_t* outEnd) {
    return ConvertersOf(cs).fromUtf8(cs, in, end, out, outEnd);
}

// The converters work on unsigned bytes, so values from 0x80 up do not turn negative where char is
// signed.
const uint8_t* Bytes(const char* p) { return reinterpret_cast<const uint8_t*>(p); }
uint8_t* Bytes(char* p) { return reinterpret_cast<uint8_t*>(p); }

}  // namespace

// Returns the number of bytes written, including the terminator when len is negative. A null out
// or a size of 0 or less gives 0.
int32_t qnl_to_utf8_ex(qnl_codeset_t* cs, const char* in, int32_t len, char* out, int32_t size,
                       int32_t* status) {
    return RunBuffer(ToUtf8, false, cs, Bytes(in), len, Bytes(out), size, status);
}
int32_t qnl_from_utf8_ex(qnl_codeset_t* cs, const char* in, int32_t len, char* out,
                         int32_t size, int32_t* status) {
    return RunBuffer(FromUtf8, true, cs, Bytes(in), len, Bytes(out), size, status);
}
// Here len counts bytes, while size and the result count 16-bit units.
int32_t qnl_to_ucs2_ex(qnl_codeset_t* cs, const char* in, int32_t len, uint16_t* out,
                       int32_t size, int32_t* status) {
    return RunBuffer(ToUcs2, false, cs, Bytes(in), len, out, size, status);
}
// Here len counts 16-bit units, while size and the result count bytes.
int32_t qnl_from_ucs2_ex(qnl_codeset_t* cs, const uint16_t* in, int32_t len, char* out,
                         int32_t size, int32_t* status) {
    return RunBuffer(FromUcs2, true, cs, in, len, Bytes(out), size, status);
}

// The short forms drop the status, so a full buffer or substituted characters go unnoticed;
// callers that need to know use the _ex forms.
int32_t qnl_to_utf8(qnl_codeset_t* cs, const char* in, int32_t len, char* out, int32_t size) {
    return qnl_to_utf8_ex(cs, in, len, out, size, nullptr);
}
int32_t qnl_from_utf8(qnl_codeset_t* cs, const char* in, int32_t len, char* out, int32_t size) {
    return qnl_from_utf8_ex(cs, in, len, out, size, nullptr);
}
int32_t qnl_to_ucs2(qnl_codeset_t* cs, const char* in, int32_t len, uint16_t* out, int32_t size) {
    return qnl_to_ucs2_ex(cs, in, len, out, size, nullptr);
}
int32_t qnl_from_ucs2(qnl_codeset_t* cs, const uint16_t* in, int32_t len, char* out,
                      int32_t size) {
    return qnl_from_ucs2_ex(cs, in, len, out, size, nullptr);
}

// Null means a bad length, a null input with a length above 0, a size beyond INT32_MAX or no
// memory. An empty input gives an allocated buffer, not null.
char* qnl_from_utf8_alloc_ex(qnl_codeset_t* cs, const char* in, int32_t len, int32_t* written,
                             int32_t* status) {
    return RunAlloc(FromUtf8, 2, cs, in, len, written, status);
}
char* qnl_to_utf8_alloc_ex(qnl_codeset_t* cs, const char* in, int32_t len, int32_t* written,
                           int32_t* status) {
    return RunAlloc(ToUtf8, 3, cs, in, len, written, status);
}
char* qnl_from_utf8_alloc(qnl_codeset_t* cs, const char* in, int32_t len, int32_t* written) {
    return qnl_from_utf8_alloc_ex(cs, in, len, written, nullptr);
}
char* qnl_to_utf8_alloc(qnl_codeset_t* cs, const char* in, int32_t len, int32_t* written) {
    return qnl_to_utf8_alloc_ex(cs, in, len, written, nullptr);
}

// Counterpart of the calloc in RunAlloc; null is accepted.
void qnl_free(void* buffer) { std::free(buffer); }

// The step calls add no terminator and do not reset the state in the code set. Two texts converted
// at the same time therefore need separate code-set objects.
int32_t qnl_conv_local_to_ucs2(qnl_codeset_t* cs, const char** in, uint32_t* inCount,
                               uint16_t** out, uint32_t* outCount) {
    return RunStep(ToUcs2, Resolve(cs), reinterpret_cast<const uint8_t**>(in), inCount, out,
                   outCount);
}
// After the last piece, call once more with a null in, so that the encoder can write what its
// state still requires.
int32_t qnl_conv_ucs2_to_local(qnl_codeset_t* cs, const uint16_t** in, uint32_t* inCount,
                               char** out, uint32_t* outCount) {
    return RunStep(FromUcs2, Resolve(cs), in, inCount, reinterpret_cast<uint8_t**>(out),
                   outCount);
}
int32_t qnl_conv_local_to_utf8(qnl_codeset_t* cs, const char** in, uint32_t* inCount,
                               char** out, uint32_t* outCount) {
    return RunStep(ToUtf8, Resolve(cs), reinterpret_cast<const uint8_t**>(in), inCount,
                   reinterpret_cast<uint8_t**>(out), outCount);
}
// Needs the same closing call with a null in as the UCS-2 form; the whole-buffer calls do this by
// themselves.
int32_t qnl_conv_utf8_to_local(qnl_codeset_t* cs, const char** in, uint32_t* inCount,
                               char** out, uint32_t* outCount) {
    return RunStep(FromUtf8, Resolve(cs), reinterpret_cast<const uint8_t**>(in), inCount,
                   reinterpret_cast<uint8_t**>(out), outCount);
}
