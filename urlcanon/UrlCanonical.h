// URL canonicalisation: one canonical form for every request URL, from which every
// per-request lookup and the name of the protected object are made.
//
// The query is split off at the first "?"; slash runs and the dot segments "." and ".." are
// resolved on the still-encoded text, where %2e counts as "." and %2f as "/"; the escapes
// %xx and %u00xx are decoded; the decoded path must be valid UTF-8, free of control bytes,
// and is converted to the machine's local code set with a strict converter that fails on a
// character it cannot map, so that two different URLs never name one object.
//
// Nothing here depends on the plug-in's request context or on the proxy host: the host can
// link this file and serve exactly the name that the access decision saw. Every output goes
// to fixed buffers of the caller; the request path allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// Room of every URL buffer: a received URL has at most kUrlMax - 1 characters. A longer URL
// is refused, never cut.
constexpr size_t kUrlMax = 1024;

// One character of an encoded URL. The spelling is the text as received, found again at
// `offset` in the text the cells were split from; writing the cells back gives exactly the
// received text.
struct UrlCell {
  unsigned char character;  // decoded value; "%" for "%%" and for an undecoded %uXXXX
  char kind;                // 0 plain; '%' for "%%"; 'u'/'U' for %u; else first hex digit
  uint8_t length;           // 1 plain, 2 "%%", 3 %xx, 6 %uXXXX
  uint16_t offset;          // where the spelling starts in the source text
};

// The canonical form of one URL.
struct CanonicalUrl {
  // The decoded and converted path, then "?" and the decoded query when the URL has one.
  // A "?", "#" or "%" escaped in the path stays spelled "%3F" / "%23" / "%25" (upper
  // case), so the first "?" of this text is always the real query separator and a "%" in it
  // always starts an escape.
  char full[kUrlMax];
  size_t pathLength;     // the decoded path is full[0, pathLength)
  int32_t queryOffset;   // index in full just behind the "?", -1 without a query
  // The path after slash and dot resolution, every escape still spelled as received.
  char encodedPath[kUrlMax];
  // The text behind the first "?" as received ("" and hasQuery 0 without one).
  char rawQuery[kUrlMax];
  int32_t hasQuery;
  // Offsets in the received text: where the path begins, and the "/" that ends the n-th
  // segment (n given to CanonicalizeUrl); -1 when not found.
  int32_t pathStart;
  int32_t segmentEnd;
};

// Canonicalises url (NUL-terminated, not changed). segmentCount is the n of segmentEnd (1
// when unsure). The converter field is the calling thread's own (see OpenUtf8Converter).
// 0 on success; 1 on failure, with what was produced so far left in out (a failing query
// leaves the paths set).
int CanonicalizeUrl(void** converter, const char* url, int32_t segmentCount, CanonicalUrl* out);

// 0-15 for a hex digit of either case, else -1.
int HexDigitValue(int c);

// One cell from text: the number of characters used, or -1 for a malformed escape (a
// truncated escape, a non-hex digit, the value 0).
int ParseUrlCell(const char* text, UrlCell* cell, size_t offset);
// Splits the first length characters of text into cells (at most capacity - 1, then a
// terminating cell of character 0). The number of cells, or -1 for a malformed escape or
// too many cells.
int SplitUrlCells(const char* text, size_t length, UrlCell* cells, size_t capacity);
size_t CountUrlCells(const UrlCell* cells);
// Encoded length of the cells, and the cells written back as text from source (the text
// they were split from): 0, or -1 when out (size bytes, NUL included) is too small.
size_t UrlCellsLength(const UrlCell* cells);
int WriteUrlCells(const char* source, const UrlCell* cells, char* out, size_t size);
// Both arrays (more may be null) written back into out; 0 or -1.
int JoinUrlCells(const char* source, const UrlCell* cells, const UrlCell* more, char* out,
                 size_t size);

// Resolves slash runs and dot segments of the first length characters of path into out
// (size bytes), escapes spelled as received. startTarget and endTarget (may be null) are
// segment numbers in and offsets out: start target 0 finds where the path begins. 0, or -1
// for a malformed escape, a ".." above the root, an absolute URL without a plain host, or
// a result that does not fit.
int ResolveDotSegments(const char* path, size_t length, char* out, size_t size,
                       int32_t* startTarget, int32_t* endTarget);

// Decodes an encoded text into out (size bytes). With the path flag set the result must be
// valid UTF-8 without control bytes, and is converted to the local code set; %u escapes
// fail there. Without it (a query) a %uXXXX is converted to the local code set as one
// character. 0, or -1 on failure.
int DecodeUrlPart(void** converter, const char* text, size_t length, int pathFlag, char* out,
                  size_t size);

// 0 when the bytes are valid UTF-8 (over-long ASCII and stray trail bytes refused), else -1.
int IsValidUtf8(const unsigned char* bytes, size_t length);

// The local code set of the process. SetLocalCodeset takes a name as the locale reports it
// (null or empty: "8859-1") and keeps the form glibc iconv opens; call it before requests
// run. Null until set: every conversion then fails.
void SetLocalCodeset(const char* name);
const char* LocalCodeset();
// Changes with every SetLocalCodeset: a canonical form kept under one number holds only while
// the number stays.
uint32_t LocalCodesetNumber();
// A new copy of name (free() it), "8859-1" for a null or empty name.
char* CopyCodesetName(const char* name);
// The name glibc iconv opens for a code-set name: the name itself when it opens, else the
// same code set under the names glibc knows ("8859-1" gives "ISO-8859-1", "IBM-1252" and
// "1252" give "CP1252"). Written into out; 0, or -1 when none of them opens.
int IconvCodesetName(const char* name, char* out, size_t size);

// The thread's converter from UTF-8 to the local code set, kept in *converter (null until
// the first use). Opened on first use; a converter that cannot be opened is reported once
// on standard error and marked, and never retried. (void*)-1 for a failed converter.
void* OpenUtf8Converter(void** converter);
// Converts length bytes into out (size bytes, NUL written behind); 0, or -1 when the
// converter failed, a character has no mapping, or out is too small.
int ConvertToLocalCodeset(void** converter, const char* in, size_t length, char* out,
                          size_t size);
// Closes a converter and clears the field (end of a thread, tests).
void CloseUtf8Converter(void** converter);

// Windows file-name rules for an object space that describes a Windows file system.
// Removes trailing dots and blanks from every segment, in place, up to length characters
// (-1: the whole text); a segment of only dots and blanks is kept whole.
void StripSegmentDots(char* path, ptrdiff_t length);
// 1 when the path holds a backslash, a ":" (a stream name) or a segment that is a short
// file name; else 0 (also for a null path).
int HasShortNameSegment(const char* path);
// The short-name rules over one segment of length n: a base of 1 to 8 characters whose last
// "~" is not its first character and is followed only by one or more digits, with an
// extension of 0 to 3 characters.
int IsShortNameSegment(const char* segment, size_t n);
int IsShortNameBase(const char* base, size_t n, size_t extensionLength);
