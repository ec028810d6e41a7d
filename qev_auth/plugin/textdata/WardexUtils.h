// Small text helpers the request steps share: bounded copies into fixed buffers, the
// single-pass token substitution of the user map and the single sign-on values, in-place
// ASCII lower-casing, the masking of secrets in a block of request headers before it is
// logged, and the local code-set name.
#pragma once

#include <cstddef>
#include <cstring>

// What a bounded copy does with a text longer than the buffer holds: keep its start, or
// leave the buffer as it was (a name that is cut would name someone else).
enum class TextOverflow { Cut, Refuse };

// How a bounded copy ended: the whole text is in the buffer, only its start, or nothing was
// written because it did not fit.
enum class TextFit { Whole, Cut, Refused };

// Copies text (null counts as "") into out of size bytes, NUL-terminated, when it fits in
// size - 1 bytes. A longer text is cut to size - 1 bytes, or with Refuse leaves out untouched.
// A null out or a size of 0 takes nothing (Cut or Refused, unless text is empty).
// Defined here: a request makes a score of these copies, each of a few bytes, and a call
// of its own would cost more than the copy.
inline TextFit CopyText(char* out, size_t size, const char* text,
                        TextOverflow overflow = TextOverflow::Cut) {
  if (text == nullptr) text = "";
  if (out == nullptr || size == 0) {
    if (text[0] == '\0') return TextFit::Whole;
    return overflow == TextOverflow::Cut ? TextFit::Cut : TextFit::Refused;
  }
  // Many of a request's texts are empty: those are ended without the calls below.
  if (text[0] == '\0') {
    out[0] = '\0';
    return TextFit::Whole;
  }
  size_t n = strnlen(text, size);
  TextFit fit = TextFit::Whole;
  if (n >= size) {
    if (overflow == TextOverflow::Refuse) return TextFit::Refused;
    n = size - 1;
    fit = TextFit::Cut;
  }
  std::memmove(out, text, n);
  out[n] = '\0';
  return fit;
}

// Appends text (null counts as "") to the NUL-terminated text in out (size bytes in all) in
// the same way: cut to what is left, or with Refuse nothing appended when it does not fit.
TextFit AppendText(char* out, size_t size, const char* text,
                   TextOverflow overflow = TextOverflow::Cut);

// Whether text (null counts as "") holds a control character: a byte below 0x20, or DEL.
bool HasControlChar(const char* text);

// A name that can be an identity: not empty, no control character (a CR or LF would end a
// log line or header, a NUL cut the name).
bool IsIdentityName(const char* text);

// One substitution token ("<userid>") and the text that replaces it (null counts as "").
struct SubstToken {
  const char* name;
  const char* value;
};

// Called at a "<" that no fixed token names, for tokens of an open family ("<certdn_CN>").
// Returns the number of pattern characters it replaces (0: none, the "<" is copied) and
// sets *value (null counts as "").
using SubstHook = size_t (*)(void* context, const char* at, const char** value);

// Writes the pattern into out with every token replaced in one left-to-right pass; the
// fixed tokens are tried in table order, then the hook. Inserted text is never scanned
// again, so a value that holds a token's text cannot change the result. 0, or 1 when the
// result did not fit in size - 1 characters (out then holds the part that fitted; size 0 or
// a null out: 1 and nothing written).
int SubstituteTokens(const char* pattern, const SubstToken* tokens, size_t tokenCount,
                     char* out, size_t size, SubstHook hook = nullptr,
                     void* hookContext = nullptr);

// Lower-cases at most n characters of text in place, stopping at the NUL. ASCII only, so the
// result does not depend on the host process's locale. A null text is left alone.
void LowercaseN(char* text, size_t n);

// A copy of a header block ("Name: value" lines ended by "\r\n" or "\n") in which the values
// of Authorization and Proxy-Authorization (after their scheme word) and of Cookie (each
// cookie's value, names kept) are replaced by "*****", as are continuation lines of those
// headers. Header names are compared without regard to case. A new text (free() it); null
// for a null block or when memory cannot be had.
char* MaskHeaderBlock(const char* block);

// The iconv name of the plug-in's local code set ("UTF-8", "ISO-8859-1", "CP1252"), from the
// same source as KwinGetACP and the internationalisation library's current code set (the
// environment, or a test's locale override). Never null; the text lives for the process.
const char* WardexLocalCodesetName();
