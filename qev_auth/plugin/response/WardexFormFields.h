// Fields of application/x-www-form-urlencoded request bodies: the login form, the
// password-change form and the login form that carries a saved request body back.
//
// A field is found only where a field starts (at the start of the body or right after "&"),
// so "Password" is never taken from inside "NewPassword".
#pragma once

#include <cstddef>
#include <cstdint>

struct ThreadHandle;

constexpr size_t kFormFieldNameMax = 63;
constexpr size_t kFormCredentialRoom = 256;

// Copies the raw (still encoded) value of the first field of that name, NUL-terminated.
// The output stays untouched when the field is absent, when nothing follows its "=" at the
// end of the body, when the value does not fit (value length + 1 > outSize), or when the name
// is empty or longer than kFormFieldNameMax.
void GetFormField(const char* body, const char* name, char* out, size_t outSize);
// The same over a body of bodyLength bytes (a NUL inside ends it).
void GetFormFieldN(const char* body, size_t bodyLength, const char* name, char* out,
                   size_t outSize);

// Whether the body holds a field of that name ("name=", its value empty or not).
bool HasFormField(const char* body, const char* name);

// Clears the output and writes the decoded text, at most outSize - 1 bytes and a NUL. "%" takes
// the leading hex digits of the (at most two) characters after it, 0 when there are none,
// and consumes those two characters where the input has them; "+" becomes a blank when
// plusToBlank is set. A decoded byte 0 ends the text for every later string operation; the
// return value is the number of bytes decoded, NULs included.
size_t UrlDecode(const char* in, char* out, size_t outSize, int plusToBlank);

// Fills each requested output (user or password may be null) with the decoded value of its
// field; a raw value of kFormCredentialRoom characters or more, or an absent field, gives an
// empty output. Returns 0; 1 when a decoded value holds a NUL or another control character,
// with both outputs then empty (a login that is refused, never cut).
int GetFormCredentials(ThreadHandle* th, char* user, size_t userSize, char* password,
                       size_t passwordSize, const char* userField, const char* passwordField,
                       const char* body);

// Replaces the content of body (a buffer of *length bytes on entry; *length is also the
// extent searched) with the URL-decoded value of the field and, with base64 set, decodes that
// text as strict base64 into the buffer's start. *length becomes the decoded length; after
// base64 the bytes are not NUL-terminated. 1 when the field is absent or empty, memory is
// short, or the base64 is not strict (then the buffer holds the URL-decoded text); else 0.
int GetPostDataField(const char* name, char* body, uint32_t* length, int base64);

// The name of the login-form field that carries a saved request body back
// (form_fieldname_postdata for url; "PostCacheData" when the option is empty), into out of
// size bytes (kFormFieldNameMax + 1 holds every usable name).
void PostDataFieldName(ThreadHandle* th, const char* url, char* out, size_t size);

// True when text[0..length) is standard base64 as an encoder writes it: a multiple of four
// characters from the standard alphabet, "=" only as the one or two last characters.
bool IsStrictBase64(const char* text, size_t length);
