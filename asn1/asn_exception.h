// Error codes and exceptions of the ASN.1 library.
//
// Decoding and encoding failures are data errors and come back as the codes below. Only two
// conditions are thrown, because no caller can recover from them at the point where they
// happen: running out of memory (asn_memexception) and an envelope that is not of the expected
// version (asn_versionerror, thrown by zq_asnbase::loadObject). Every thrown object derives
// from asn_exception, so a library boundary can stop all of them with one handler:
//
//   try { ... } catch (const asn_versionerror&) { /* not a token of this kind */ }
//               catch (const asn_exception& e) { /* e.message(), e.code(), e.file(), e.line() */ }
//
// No other exception type leaves this library.
#pragma once
#include <cstdint>
#include <exception>

enum : uint32_t {
  ASN_OK = 0,
  ASN_E_NOMEM = 0x10652065,           // out of memory
  ASN_E_VERSION = 0x10652196,         // envelope version error
  ASN_E_EXHAUSTED = 0x10652198,       // identifier or length cut short, or length past the data
  ASN_E_INT_TOO_LONG = 0x10652199,    // INTEGER content longer than 4 bytes: no 32-bit value
  ASN_E_ENC_INVALID = 0x1065219b,     // length asked for before the content was built,
                                      // or end-of-contents missing
  ASN_E_INDEX = 0x1065219c,           // element index out of range
  ASN_E_NO_INDEFINITE = 0x1065219d,   // indefinite length not allowed for this type
  ASN_E_NO_CONSTRUCTED = 0x1065219e,  // constructed encoding not allowed (also: strings nested
                                      // deeper than ASN_MAX_STRING_NESTING)
  ASN_E_NO_PRIMITIVE = 0x1065219f,    // primitive encoding not allowed for this type
  ASN_E_ABSENT = 0x106521a0,          // value absent: neither present nor defaultable
  ASN_E_TAG = 0x106521a4,             // tag or class differs and the value is mandatory
  ASN_E_LENGTH = 0x106521a5,          // a SEQUENCE's members did not use up its content
};

// Base of everything the library throws: where it was raised and why.
class asn_exception : public std::exception {
 public:
  asn_exception(const char* file, int line, const char* message, uint32_t code) noexcept
      : m_file(file), m_line(line), m_message(message), m_code(code) {}
  const char* file() const noexcept { return m_file; }
  int line() const noexcept { return m_line; }
  const char* message() const noexcept { return m_message; }
  uint32_t code() const noexcept { return m_code; }
  const char* what() const noexcept override { return m_message; }

 private:
  // Static texts only: building the exception must not allocate, since one kind of it
  // reports that memory ran out.
  const char* m_file;
  int m_line;
  const char* m_message;
  uint32_t m_code;
};

// Memory ran out (code ASN_E_NOMEM).
class asn_memexception : public asn_exception {
 public:
  asn_memexception(const char* file, int line, const char* message) noexcept
      : asn_exception(file, line, message, ASN_E_NOMEM) {}
};

// The data is not a versioned envelope of the expected version (code ASN_E_VERSION).
class asn_versionerror : public asn_exception {
 public:
  asn_versionerror(const char* file, int line, const char* message) noexcept
      : asn_exception(file, line, message, ASN_E_VERSION) {}
};

// The source file name without its folders, for exception reports.
constexpr const char* asn_basename(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') base = p + 1;
  return base;
}
#define ASN_THROW_NOMEM(text) throw asn_memexception(asn_basename(__FILE__), __LINE__, text)
