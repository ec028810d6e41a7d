// The converters of each code-set type: the pass-through, UTF-8 and the table families.
// Opening a code set asks here whether this build can convert its type, and every
// conversion dispatches through it.
#include "i18n/qnl_steps.h"
#include "i18n/qnl_table.h"

namespace {

constexpr qnl_converters kPassThrough = {qnl_os_to_ucs2, qnl_os_from_ucs2, qnl_os_copy,
                                         qnl_os_copy};
constexpr qnl_converters kUtf8 = {qnl_utf8_to_ucs2, qnl_utf8_from_ucs2, qnl_utf8_copy,
                                  qnl_utf8_copy};

struct TypeEntry {
    uint16_t type;
    const qnl_converters* converters;  // null: this build has no converters for the type
};

const TypeEntry kTypes[] = {
    {QNL_CS_SBCS, &qnl_sbcs_converters},
    {QNL_CS_DBCS, &qnl_dbcs_converters},
    {QNL_CS_MBCS, &qnl_mbcs_converters},
    {QNL_CS_EBCDIC_DBCS, &qnl_ebcdic_dbcs_converters},
    {QNL_CS_UTF8, &kUtf8},
    {QNL_CS_EBCDIC_SBCS, &qnl_ebcdic_sbcs_converters},
    {QNL_CS_OS, &kPassThrough},
    {QNL_CS_GB18030, &qnl_gb18030_converters},
};

}  // namespace

const qnl_converters* qnl_converters_for_type(uint16_t type) {
    for (const TypeEntry& e : kTypes) {
        if (e.type == type) return e.converters;
    }
    // A converter file of a type nobody defined is refused at load, not read as bytes.
    return nullptr;
}
