/*
 * Appends, substitutes and masks text, and names the local code set. Appending and substitution
 * write into a caller's fixed buffer and can report a cut, while masking builds a std::string and
 * hands over a malloc copy. Masking goes line by line: the header name picks a kind, which stays
 * in force over folded continuation lines until another line starts. The code-set name comes from
 * a fixed table or else from a process-wide map filled under a lock.
 */
#include "qev_auth/plugin/textdata/WardexUtils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/win/kwin_locale.h"
#include "qev_auth/plugin/textdata/AsciiType.h"

TextFit AppendText(char* out, size_t size, const char* text, TextOverflow overflow) {
  if (out == nullptr || size == 0) return CopyText(out, size, text, overflow);
  size_t used = strnlen(out, size);
  if (used >= size) used = size - 1;  // an unterminated buffer: its last byte ends it
  // Whether the text fits is judged against the space left, terminator included: with size 8 and
  // "abcde" in out, CopyText gets 3 bytes and takes at most 2 characters.
  return CopyText(out + used, size - used, text, overflow);
}

bool HasControlChar(const char* text) {
  if (text == nullptr) return false;
  // Read as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass
  // for a control character.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
    if (*p < 0x20 || *p == 0x7F) return true;
  return false;
}

bool IsIdentityName(const char* text) {
  return text != nullptr && *text != '\0' && !HasControlChar(text);
}

namespace {

// Keeps used_ at most size_ - 1 and out_[used_] a NUL, so out is terminated after each append. The
// constructor already writes out_[0], so size must be at least 1; SubstituteTokens checks that
// first.
class BoundedOut {
 public:
  BoundedOut(char* out, size_t size) : out_(out), size_(size) { out_[0] = '\0'; }
  void append(const char* text, size_t n) {
    // With size 6 and 4 characters used, room is 1: appending "abc" stores "a" and sets cut_.
    size_t room = size_ - 1 - used_;
    if (n > room) {
      n = room;
      cut_ = true;
    }
    std::memcpy(out_ + used_, text, n);
    used_ += n;
    out_[used_] = '\0';
  }
  bool cut() const { return cut_; }

 private:
  char* out_;
  size_t size_;
  size_t used_ = 0;
  bool cut_ = false;
};

constexpr char kMask[] = "*****";

enum class MaskKind { None, Credentials, Cookie };

MaskKind KindOfHeader(const char* name, size_t n) {
  while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\t')) --n;
  auto is = [&](const char* want) {
    // The lengths must agree too: name is not terminated here, and a prefix match would take
    // "Cookie2" for "Cookie".
    return std::strlen(want) == n && AsciiCaseCompareN(name, want, n) == 0;
  };
  if (is("Authorization") || is("Proxy-Authorization")) return MaskKind::Credentials;
  if (is("Cookie")) return MaskKind::Cookie;
  return MaskKind::None;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// value is the text of one line after the colon (or a continuation line), without its end.
void AppendMasked(std::string& out, const char* value, size_t n, MaskKind kind, bool first) {
  size_t i = 0;
  while (i < n && IsBlank(value[i])) ++i;
  out.append(value, i);
  if (i == n) return;
  if (kind == MaskKind::Credentials) {
    if (first) {
      // The scheme word tells which kind of credentials came and nothing more; a value of
      // one word may be a bare secret, so it goes whole.
      size_t w = i;
      while (w < n && !IsBlank(value[w])) ++w;
      if (w < n) {
        out.append(value + i, w - i);
        out.push_back(' ');
      }
    }
    out += kMask;
    return;
  }
  // Cookie: "name=value; name2=value2". Names stay, values go.
  while (i < n) {
    size_t end = i;
    while (end < n && value[end] != ';') ++end;
    // The search stays inside this pair and its first "=" splits it, so "a=b=c; d" becomes
    // "a=*****; *****".
    const char* eq = static_cast<const char*>(std::memchr(value + i, '=', end - i));
    if (eq != nullptr) {
      out.append(value + i, static_cast<size_t>(eq - (value + i)) + 1);
      out += kMask;
    } else {
      out += kMask;  // a bare value: no name to keep
    }
    if (end == n) break;
    out.push_back(';');
    i = end + 1;
    while (i < n && IsBlank(value[i])) out.push_back(value[i++]);
  }
}

const char* CodesetOfCodePage(uint32_t page) {
  switch (page) {
    case 65001: return "UTF-8";
    case 20127: return "US-ASCII";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 20932:
    case 51932: return "EUC-JP";
    case 51949: return "EUC-KR";
    case 54936: return "GB18030";
    default: break;
  }
  return nullptr;
}

}  // namespace

int SubstituteTokens(const char* pattern, const SubstToken* tokens, size_t tokenCount,
                     char* out, size_t size, SubstHook hook, void* hookContext) {
  if (out == nullptr || size == 0) return 1;
  BoundedOut result(out, size);
  const char* p = pattern ? pattern : "";
  while (*p != '\0') {
    const char* lt = std::strchr(p, '<');
    if (lt == nullptr) {
      result.append(p, std::strlen(p));
      break;
    }
    result.append(p, static_cast<size_t>(lt - p));
    p = lt;
    size_t consumed = 0;
    const char* value = nullptr;
    for (size_t i = 0; i < tokenCount; ++i) {
      // A null or empty name is skipped; it would match at every "<" and consume nothing.
      const size_t n = tokens[i].name ? std::strlen(tokens[i].name) : 0;
      // The first match in the table wins, not the longest, so a name that begins another one must
      // come after it.
      if (n > 0 && std::strncmp(p, tokens[i].name, n) == 0) {
        consumed = n;
        value = tokens[i].value;
        break;
      }
    }
    if (consumed == 0 && hook != nullptr) {
      consumed = hook(hookContext, p, &value);
      const size_t left = std::strlen(p);
      // Keeps p from passing the pattern's NUL when the hook claims too much.
      if (consumed > left) consumed = left;
    }
    if (consumed == 0) {
      // Only the "<" is copied, so the next character is tried afresh: in "<<userid>" the second
      // "<" can still start a token.
      result.append(p, 1);
      ++p;
      continue;
    }
    if (value != nullptr) result.append(value, std::strlen(value));
    p += consumed;
  }
  return result.cut() ? 1 : 0;
}

void LowercaseN(char* text, size_t n) {
  if (text == nullptr) return;
  for (size_t i = 0; i < n && text[i] != '\0'; ++i) {
    text[i] = static_cast<char>(AsciiToLower(static_cast<unsigned char>(text[i])));
  }
}

char* MaskHeaderBlock(const char* block) {
  if (block == nullptr) return nullptr;
  std::string out;
  MaskKind current = MaskKind::None;
  const char* p = block;
  while (*p != '\0') {
    const char* nl = std::strchr(p, '\n');
    const char* next = nl ? nl + 1 : p + std::strlen(p);
    const char* end = nl ? nl : next;
    if (end > p && end[-1] == '\r') --end;
    const size_t n = static_cast<size_t>(end - p);
    if (n > 0 && IsBlank(p[0])) {
      // A folded continuation belongs to the header before it.
      if (current != MaskKind::None) {
        AppendMasked(out, p, n, current, false);
      } else {
        out.append(p, n);
      }
    } else {
      const char* colon = static_cast<const char*>(std::memchr(p, ':', n));
      // Set anew for each line that is not a continuation, so an empty line or one without a colon
      // also ends the masking.
      current = colon ? KindOfHeader(p, static_cast<size_t>(colon - p)) : MaskKind::None;
      if (current != MaskKind::None) {
        const size_t nameLength = static_cast<size_t>(colon - p) + 1;
        out.append(p, nameLength);
        AppendMasked(out, colon + 1, n - nameLength, current, true);
      } else {
        out.append(p, n);
      }
    }
    out.append(end, static_cast<size_t>(next - end));  // the line end as it came
    p = next;
  }
  char* copy = static_cast<char*>(std::malloc(out.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, out.c_str(), out.size() + 1);
  return copy;
}

const char* WardexLocalCodesetName() {
  const uint32_t page = KwinGetACP();
  if (const char* fixed = CodesetOfCodePage(page)) return fixed;
  // Names built from a number are kept for the life of the process: callers hold the
  // pointer, and a test may switch code pages between requests.
  static std::mutex* lock = new std::mutex;
  static auto* names = new std::unordered_map<uint32_t, std::string>;
  std::lock_guard<std::mutex> guard(*lock);
  auto it = names->find(page);
  if (it == names->end()) {
    char text[32];
    if (page >= 28591 && page <= 28606) {
      // Page 28605 gives "ISO-8859-15".
      std::snprintf(text, sizeof text, "ISO-8859-%u", page - 28590);
    } else {
      std::snprintf(text, sizeof text, "CP%u", page);
    }
    it = names->emplace(page, text).first;
  }
  // The pointer outlives the lock: entries are never changed or erased, and an unordered_map keeps
  // its elements in place when it grows.
  return it->second.c_str();
}
