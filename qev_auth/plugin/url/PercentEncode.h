// Percent-encoding of URL text that goes on a request line or into a header. Bytes no URL
// carries raw (controls, the blank, DEL and every byte from 0x80 on) are always written as
// %XX with upper-case hex digits; each caller names the printable characters its place also
// needs escaped. The text is URL text already: its escapes stay as they were spelled, so no
// caller names "%".
#pragma once

#include <cstddef>

// Whether c is written as an escape when the caller also escapes the characters of extra
// (null or "" for none).
bool PercentEncodes(unsigned char c, const char* extra);

// Writes text into out (room size, NUL-terminated) with every byte PercentEncodes names
// escaped. false when the result does not fit; out then holds "" (when size leaves room).
bool PercentEncode(const char* text, const char* extra, char* out, size_t size);

// What a Location header also escapes: characters that would end or break out of a quoted
// attribute or a script string where a browser or a page shows the target.
constexpr char kLocationEscapes[] = "\\\"<>`'";
