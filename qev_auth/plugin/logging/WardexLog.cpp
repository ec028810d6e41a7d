#include "qev_auth/plugin/logging/WardexLog.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/types.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/hostplug/hostplug.h"
#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/logging/MessageCatalog.h"
#include "qev_auth/plugin/logging/HostContext.h"
#include "qev_auth/plugin/logging/WardexMessages.h"

// The formatter hands single, validated conversion specifications to snprintf.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// The global request context, whose log settings every log call reads.
std::atomic<const HostContext*> g_wardexLogContext{nullptr};
const WardexMessage kUnknownLogMessage = {0, 'E', 1, ""};

namespace {

// The argument a conversion takes, as va_arg must fetch it.
enum ArgType : char {
  ArgInt = 'i',
  ArgLong = 'l',
  ArgLongLong = 'q',
  ArgSize = 'z',
  ArgIntMax = 'j',
  ArgPtrDiff = 't',
  ArgDouble = 'd',
  ArgLongDouble = 'D',
  ArgString = 's',
  ArgPointer = 'p',
  ArgStar = '*',
};

struct Spec {
  bool percent = false;  // "%%"
  char flags[8] = "";
  char width[8] = "";     // digits as written
  bool widthStar = false;
  bool hasPrecision = false;
  char precision[8] = "";
  bool precisionStar = false;
  char length[3] = "";
  char conversion = 0;
  ArgType type = ArgInt;
};

bool AppendChar(char* buf, size_t cap, char c) {
  size_t n = std::strlen(buf);
  if (n + 1 >= cap) return false;
  buf[n] = c;
  buf[n + 1] = '\0';
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses the conversion after a "%". Returns the position after it, or null for a
// conversion this formatter does not take.
const char* ParseSpec(const char* p, Spec* s) {
  switch (*p) {
    case '%':
      s->percent = true;
      return p + 1;
    // What nearly every message holds: a conversion without flags, width or length.
    case 's':
      s->conversion = 's';
      s->type = ArgString;
      return p + 1;
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'c':
      s->conversion = *p;
      s->type = ArgInt;
      return p + 1;
    default:
      break;
  }
  const char* q = p;
  while (IsDigit(*q)) ++q;
  if (q != p && *q == '$') return nullptr;  // positional arguments
  while (*p && std::strchr("-+ #0", *p)) {
    if (!AppendChar(s->flags, sizeof s->flags, *p++)) return nullptr;
  }
  if (*p == '*') {
    s->widthStar = true;
    ++p;
  } else {
    while (IsDigit(*p)) {
      if (!AppendChar(s->width, sizeof s->width, *p++)) return nullptr;
    }
  }
  if (*p == '.') {
    s->hasPrecision = true;
    ++p;
    if (*p == '*') {
      s->precisionStar = true;
      ++p;
    } else {
      while (IsDigit(*p)) {
        if (!AppendChar(s->precision, sizeof s->precision, *p++)) return nullptr;
      }
      if (s->precision[0] == '\0') std::strcpy(s->precision, "0");
    }
  }
  if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) {
    s->length[0] = p[0];
    s->length[1] = p[1];
    p += 2;
  } else if (*p && std::strchr("hlLjztq", *p)) {
    s->length[0] = *p++;
  }
  const char* len = s->length;
  s->conversion = *p;
  switch (*p) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      if (len[0] == '\0' || !std::strcmp(len, "h") || !std::strcmp(len, "hh")) s->type = ArgInt;
      else if (!std::strcmp(len, "l")) s->type = ArgLong;
      else if (!std::strcmp(len, "ll") || !std::strcmp(len, "q")) s->type = ArgLongLong;
      else if (!std::strcmp(len, "j")) s->type = ArgIntMax;
      else if (!std::strcmp(len, "z")) s->type = ArgSize;
      else if (!std::strcmp(len, "t")) s->type = ArgPtrDiff;
      else return nullptr;
      break;
    case 'c':
      if (len[0] != '\0') return nullptr;
      s->type = ArgInt;
      break;
    case 's':
      if (len[0] != '\0') return nullptr;
      s->type = ArgString;
      break;
    case 'p':
      if (len[0] != '\0') return nullptr;
      s->type = ArgPointer;
      break;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
      if (len[0] == '\0' || !std::strcmp(len, "l")) s->type = ArgDouble;
      else if (!std::strcmp(len, "L")) s->type = ArgLongDouble;
      else return nullptr;
      break;
    default:
      return nullptr;  // %n and anything unknown
  }
  return p + 1;
}

// The argument types of a format in order; false when it holds a conversion we refuse.
bool Signature(const char* format, char* sig, size_t cap) {
  size_t n = 0;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    Spec s;
    const char* next = ParseSpec(p + 1, &s);
    if (next == nullptr) return false;
    p = next - 1;
    if (s.percent) continue;
    char types[3];
    size_t k = 0;
    if (s.widthStar) types[k++] = ArgStar;
    if (s.precisionStar) types[k++] = ArgStar;
    types[k++] = s.type;
    for (size_t i = 0; i < k; ++i) {
      if (n + 1 >= cap) return false;
      sig[n++] = types[i];
    }
  }
  sig[n] = '\0';
  return true;
}

// Characters that stand for themselves in an escaped text (not NUL).
struct PlainTable {
  bool plain[256];
};
constexpr PlainTable BuildPlainTable() {
  PlainTable t{};
  for (int c = 0; c < 256; ++c) t.plain[c] = (c >= 0x20 && c != 0x7f) || c == '\t';
  return t;
}
constexpr PlainTable kPlain = BuildPlainTable();

#if defined(__SSE2__)
// One bit for each of the sixteen characters at p that is not plain (below 32 other than tab,
// or DEL).
int StopMaskOf(__m128i v) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(31)), v);
  const __m128i tab = _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'));
  return _mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(tab, control),
                                        _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f))));
}
int StopMask(const char* p) { return StopMaskOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
// The same for p a multiple of sixteen.
[[gnu::always_inline]] inline int StopMaskAligned(const char* p) {
  return StopMaskOf(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}
size_t LowestBit(int mask) { return static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask))); }

// The length of the run of plain characters that the NUL-ended src starts with: where its
// first NUL or other character that is not plain sits, found without measuring the text
// first. The blocks are read at addresses that are multiples of sixteen, which never reach
// into another page; the bytes a block holds beyond the NUL are read and not used, which the
// memory and thread checkers would take for a fault, so they leave this function alone.
__attribute__((no_sanitize_address, no_sanitize_thread)) size_t PlainPrefix(const char* src) {
  const uintptr_t misalign = reinterpret_cast<uintptr_t>(src) & 15;
  const char* block = src - misalign;
  const int first = StopMaskAligned(block) >> misalign;  // the bytes before src are dropped
  if (first != 0) return LowestBit(first);
  for (size_t i = 16 - misalign;; i += 16) {
    const int mask = StopMaskAligned(src + i);
    if (mask != 0) return i + LowestBit(mask);
  }
}
#endif

// The length of the run of plain characters that src[0, length) starts with.
size_t PlainRun(const char* src, size_t length) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= length; i += 16) {
    const int mask = StopMask(src + i);
    if (mask != 0) return i + LowestBit(mask);
  }
  if (i < length && length >= 16) {
    // The last block ends with the text; what it holds before i is known to be plain.
    const int mask = StopMask(src + length - 16);
    return mask != 0 ? length - 16 + LowestBit(mask) : length;
  }
#endif
  while (i < length && kPlain.plain[static_cast<unsigned char>(src[i])]) ++i;
  return i;
}

// Escapes at most maxRaw bytes of src: control characters become "\r", "\n" or "\xHH".
// The escaped text is cut before the piece that would reach `room` (whole pieces only);
// of that, at most `keep` characters go to dst (the last piece may be cut there), and a
// NUL after them. Returns the characters written.
size_t EscapeCut(char* dst, size_t room, size_t keep, const char* src, size_t maxRaw) {
  static const char kHex[] = "0123456789ABCDEF";
  // A plain character, a piece of one, goes in while n stays below both limits.
  const size_t plainLimit = room == 0 ? 0 : (room - 1 < keep ? room - 1 : keep);
  // The plain run the text starts with (most often all of it) is copied at once.
#if defined(__SSE2__)
  const size_t run = maxRaw == static_cast<size_t>(-1) ? PlainPrefix(src) : PlainRun(src, strnlen(src, maxRaw));
#else
  const size_t run = PlainRun(src, strnlen(src, maxRaw));
#endif
  size_t n = run < plainLimit ? run : plainLimit;
  std::memcpy(dst, src, n);
  if (n < run) {
    dst[n] = '\0';
    return n;
  }
  for (size_t i = run; i < maxRaw; ++i) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    if (kPlain.plain[c]) {  // most of any text
      if (n >= plainLimit) break;
      dst[n++] = static_cast<char>(c);
      continue;
    }
    if (c == '\0') break;
    char piece[4];
    size_t k = 0;
    if (c == '\r' || c == '\n') {
      piece[k++] = '\\';
      piece[k++] = c == '\r' ? 'r' : 'n';
    } else {
      piece[k++] = '\\';
      piece[k++] = 'x';
      piece[k++] = kHex[c >> 4];
      piece[k++] = kHex[c & 15];
    }
    if (n + k >= room) break;
    if (n + k > keep) {
      std::memcpy(dst + n, piece, keep - n);
      n = keep;
      break;
    }
    std::memcpy(dst + n, piece, k);
    n += k;
  }
  dst[n] = '\0';
  return n;
}

// Copies at most maxRaw bytes of src with control characters escaped; returns the length.
size_t EscapeInto(char* dst, size_t room, const char* src, size_t maxRaw) {
  return EscapeCut(dst, room, room, src, maxRaw);
}

class Output {
 public:
  Output(char* buf, size_t room) : buf_(buf), room_(room) { buf_[0] = '\0'; }
  void put(char c) {
    if (pos_ + 1 < room_) {
      buf_[pos_++] = c;
      buf_[pos_] = '\0';
    }
  }
  // Literal text of the format, cut where the room ends.
  void append(const char* text, size_t length) {
    size_t free = room_ - pos_ - 1;
    if (length > free) length = free;
    std::memcpy(buf_ + pos_, text, length);
    pos_ += length;
    buf_[pos_] = '\0';
  }
  // A bare "%d", "%i" or "%u": the digits snprintf would give, without its machinery.
  void decimal(bool negative, unsigned long long magnitude) {
    char digits[24];
    size_t n = sizeof digits;
    do {
      digits[--n] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) digits[--n] = '-';
    append(digits + n, sizeof digits - n);
  }
  // A plain "%s" argument, escaped straight into the buffer: the same characters as escaping
  // it into a message-sized buffer and printing that, without the copy.
  void escaped(const char* text, size_t maxRaw) {
#if defined(__SSE2__)
    if (maxRaw == static_cast<size_t>(-1)) {
      // Nearly every text is plain to its end: copied as EscapeCut would, cut at the same
      // limits, without its walk.
      const size_t run = PlainPrefix(text);
      if (text[run] == '\0') {
        const size_t keep = room_ - pos_ - 1;
        const size_t limit = kMessageRoom - 1 < keep ? kMessageRoom - 1 : keep;
        const size_t n = run < limit ? run : limit;
        std::memcpy(buf_ + pos_, text, n);
        pos_ += n;
        buf_[pos_] = '\0';
        return;
      }
    }
#endif
    pos_ += EscapeCut(buf_ + pos_, kMessageRoom, room_ - pos_ - 1, text, maxRaw);
  }
  // snprintf into the rest of the buffer; what does not fit is cut.
  template <typename T>
  void print(const char* spec, T value) {
    int r = std::snprintf(buf_ + pos_, room_ - pos_, spec, value);
    if (r < 0) {
      buf_[pos_] = '\0';
      return;
    }
    size_t wrote = static_cast<size_t>(r);
    wrote = wrote < room_ - pos_ ? wrote : room_ - pos_ - 1;
    // Only a "%c" of NUL puts one within the text, which then ends there.
    const void* nul = ended_ ? nullptr : std::memchr(buf_ + pos_, '\0', wrote);
    if (nul != nullptr) {
      ended_ = true;
      end_ = static_cast<size_t>(static_cast<const char*>(nul) - buf_);
    }
    pos_ += wrote;
  }
  // The text's length up to its first NUL.
  size_t length() const { return ended_ ? end_ : pos_; }

 private:
  char* buf_;
  size_t room_;
  size_t pos_ = 0;
  bool ended_ = false;
  size_t end_ = 0;
};

// A bare decimal conversion of an argument snprintf would print as it stands: no flags,
// width, precision or length other than the argument's size.
bool BareDecimal(const Spec& s) {
  if (s.flags[0] != '\0' || s.width[0] != '\0' || s.widthStar || s.hasPrecision) return false;
  if (s.conversion != 'd' && s.conversion != 'i' && s.conversion != 'u') return false;
  if (s.type == ArgInt) return s.length[0] == '\0';
  return s.type == ArgLong || s.type == ArgLongLong || s.type == ArgSize;
}

// Returns the text's length up to its first NUL.
size_t FormatInto(char* buf, size_t room, const char* format, va_list ap) {
  Output out(buf, room);
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      const char* end = strchrnul(p, '%');
      const size_t run = static_cast<size_t>(end - p);
      out.append(p, run);
      p += run - 1;
      continue;
    }
    if (p[1] == 's') {  // what nearly every argument is: a bare text
      const char* text = va_arg(ap, const char*);
      out.escaped(text ? text : "(null)", static_cast<size_t>(-1));
      ++p;
      continue;
    }
    Spec s;
    const char* next = ParseSpec(p + 1, &s);
    if (next == nullptr) {  // only a faulty built-in text gets here: shown as it stands
      out.put('%');
      continue;
    }
    p = next - 1;
    if (s.percent) {
      out.put('%');
      continue;
    }
    if (BareDecimal(s)) {
      // Fetched here: a va_list handed on to another function cannot be used again after.
      const bool isSigned = s.conversion != 'u';
      long long value = 0;
      unsigned long long magnitude = 0;
      switch (s.type) {
        case ArgInt:
          if (isSigned) value = va_arg(ap, int);
          else magnitude = va_arg(ap, unsigned int);
          break;
        case ArgLong:
          if (isSigned) value = va_arg(ap, long);
          else magnitude = va_arg(ap, unsigned long);
          break;
        case ArgLongLong:
          if (isSigned) value = va_arg(ap, long long);
          else magnitude = va_arg(ap, unsigned long long);
          break;
        default:  // ArgSize
          if (isSigned) value = static_cast<long long>(va_arg(ap, ssize_t));
          else magnitude = va_arg(ap, size_t);
          break;
      }
      // Negated in unsigned arithmetic: the most negative value has no positive twin.
      if (isSigned) {
        magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                              : static_cast<unsigned long long>(value);
      }
      out.decimal(isSigned && value < 0, magnitude);
      continue;
    }
    char starWidth[16];
    const char* width = s.width;
    if (s.widthStar) {
      std::snprintf(starWidth, sizeof starWidth, "%d", va_arg(ap, int));
      width = starWidth;
    }
    int precision = s.hasPrecision ? std::atoi(s.precision) : -1;
    if (s.precisionStar) precision = va_arg(ap, int);
    if (s.type == ArgString && s.flags[0] == '\0' && width[0] == '\0') {
      const char* text = va_arg(ap, const char*);
      out.escaped(text ? text : "(null)",
                  precision >= 0 ? static_cast<size_t>(precision) : static_cast<size_t>(-1));
      continue;
    }

    char spec[48];
    if (s.type == ArgString) {
      std::snprintf(spec, sizeof spec, "%%%s%ss", s.flags, width);
      const char* text = va_arg(ap, const char*);
      if (text == nullptr) text = "(null)";
      char escaped[kMessageRoom];
      EscapeInto(escaped, sizeof escaped, text,
                 precision >= 0 ? static_cast<size_t>(precision) : static_cast<size_t>(-1));
      out.print(spec, static_cast<const char*>(escaped));
      continue;
    }
    if (precision >= 0) {
      std::snprintf(spec, sizeof spec, "%%%s%s.%d%s%c", s.flags, width, precision, s.length,
                    s.conversion);
    } else {
      std::snprintf(spec, sizeof spec, "%%%s%s%s%c", s.flags, width, s.length, s.conversion);
    }
    switch (s.type) {
      case ArgInt: out.print(spec, va_arg(ap, int)); break;
      case ArgLong: out.print(spec, va_arg(ap, long)); break;
      case ArgLongLong: out.print(spec, va_arg(ap, long long)); break;
      case ArgSize: out.print(spec, va_arg(ap, size_t)); break;
      case ArgIntMax: out.print(spec, va_arg(ap, intmax_t)); break;
      case ArgPtrDiff: out.print(spec, va_arg(ap, ptrdiff_t)); break;
      case ArgDouble: out.print(spec, va_arg(ap, double)); break;
      case ArgLongDouble: out.print(spec, va_arg(ap, long double)); break;
      case ArgPointer: out.print(spec, va_arg(ap, void*)); break;
      default: break;
    }
  }
  return out.length();
}

// How a format made of literal text, bare "%s" and bare "%d" or "%i" only is laid out: the
// lengths of the literal runs before, between and after its arguments, and which of them are
// numbers, so that it is put together without looking for its "%"s again.
struct Pieces {
  static constexpr uint8_t kNone = UINT8_MAX;  // the format holds something else
  static constexpr size_t kMostTexts = 6;
  uint8_t texts = kNone;  // the arguments, texts and numbers
  uint8_t numbers = 0;    // bit k: argument k (from 0) is an int, else a text
  uint8_t runs[kMostTexts + 1] = {};
};

// The layout of format, or texts kNone.
Pieces PiecesOf(const char* format) {
  Pieces pieces;
  uint8_t texts = 0;
  const char* run = format;
  for (const char* p = format;; ++p) {
    if (*p != '\0' && *p != '%') continue;
    const size_t length = static_cast<size_t>(p - run);
    if (length >= Pieces::kNone) return Pieces();
    pieces.runs[texts] = static_cast<uint8_t>(length);
    if (*p == '\0') break;
    if ((p[1] != 's' && p[1] != 'd' && p[1] != 'i') || texts == Pieces::kMostTexts) return Pieces();
    if (p[1] != 's') pieces.numbers = static_cast<uint8_t>(pieces.numbers | (1u << texts));
    ++texts;
    ++p;
    run = p + 1;
  }
  pieces.texts = texts;
  return pieces;
}

// FormatInto of a format laid out as pieces tells: the same calls in the same order.
size_t FormatPieces(char* buf, size_t room, const char* format, const Pieces& pieces, va_list ap) {
  Output out(buf, room);
  const char* p = format;
  out.append(p, pieces.runs[0]);
  p += pieces.runs[0];
  for (size_t k = 1; k <= pieces.texts; ++k) {
    if ((pieces.numbers >> (k - 1)) & 1u) {
      // As FormatInto's bare decimal: negated in unsigned arithmetic.
      const int value = va_arg(ap, int);
      const long long wide = value;
      out.decimal(value < 0, value < 0 ? 0ULL - static_cast<unsigned long long>(wide)
                                       : static_cast<unsigned long long>(wide));
    } else {
      const char* text = va_arg(ap, const char*);
      out.escaped(text ? text : "(null)", static_cast<size_t>(-1));
    }
    p += 2;  // the "%s" or "%d"
    out.append(p, pieces.runs[k]);
    p += pieces.runs[k];
  }
  return out.length();
}

// What a thread keeps between its log lines, in one place so that a line reaches it once.
struct ThreadLog {
  // The line start of the last second (see LinePrefix), and the thread id in it (a host
  // may serve requests of several ids on one thread).
  int64_t second = -1;
  uint32_t threadId = 0;
  locale_t loc = static_cast<locale_t>(0);
  size_t room = 0;
  size_t length = 0;
  size_t dateLength = 0;  // of the date and time, which text starts with
  char text[128] = {};
  // The checked format of each message of the table (see MessageFormat).
  struct Remembered {
    uint32_t generation;  // 0: nothing yet
    uint32_t plainLength; // the format's length when it holds no "%", else kHasConversions
    const char* format;
    Pieces pieces;        // the format's layout when it holds bare "%s", "%d" and "%i" only
  };
  static constexpr size_t kRemembered = 512;  // the table holds fewer; any beyond are checked each time
  Remembered remembered[kRemembered] = {};
};
constexpr uint32_t kHasConversions = UINT32_MAX;

// Constant-initialised: reaching it takes no first-use check.
thread_local ThreadLog t_log;

// Where the message table starts, for a message's index on every line without a call.
const WardexMessage* const kMessageTable = WardexMessageTable(nullptr);
ThreadLog& ThisThreadLog() { return t_log; }

// "[date time thread] " in the date locale; returns its length. Each thread formats it
// again only when the second, the date locale or the room changes: localtime_r takes a
// process-wide lock, which every line of every request would otherwise wait on.
[[gnu::always_inline]] inline size_t LinePrefix(ThreadLog& cached, locale_t loc, char* line,
                                                size_t room) {
  const int64_t second = KwinTime();
  if (room == 0) return 0;
  const uint32_t threadId = KwinGetCurrentThreadId();
  const bool sameSecond = second == cached.second && loc == cached.loc && room == cached.room;
  if (sameSecond && threadId == cached.threadId) {
    // Nearly every start is short: copied as a block of fixed size, which takes no call.
    // What the block holds past the start is written over by the text or never sent.
    constexpr size_t kBlock = 48;
    static_assert(kBlock <= sizeof cached.text && kBlock <= kLogLineRoom, "the block fits both");
    if (cached.length < kBlock && room >= kBlock) std::memcpy(line, cached.text, kBlock);
    else std::memcpy(line, cached.text, cached.length + 1);
    return cached.length;
  }
  size_t n = 0;
  if (sameSecond) {
    // Another id within the same second: the date and time stay as they were.
    n = cached.dateLength;
    std::memcpy(line, cached.text, n);
    line[n] = '\0';
  } else {
    time_t now = static_cast<time_t>(second);
    struct tm tm {};
    localtime_r(&now, &tm);
    n = loc != static_cast<locale_t>(0) ? strftime_l(line, room, "[%x %X ", &tm, loc)
                                        : strftime(line, room, "[%x %X ", &tm);
    line[n] = '\0';
  }
  const size_t dateLength = n;
  // "%d] " of the id taken as an int, cut where the room ends as snprintf would: a host with
  // request stacks changes the id between lines of one second, and this runs at each change.
  char id[16];
  size_t k = sizeof id;
  id[--k] = ' ';
  id[--k] = ']';
  const int signedId = static_cast<int>(threadId);
  uint64_t magnitude = signedId < 0 ? 0ULL - static_cast<uint64_t>(static_cast<int64_t>(signedId))
                                    : static_cast<uint64_t>(signedId);
  do {
    id[--k] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (signedId < 0) id[--k] = '-';
  const size_t idLength = sizeof id - k;
  const size_t fit = idLength < room - n ? idLength : room - n - 1;
  std::memcpy(line + n, id + k, fit);
  n += fit;
  line[n] = '\0';
  if (n < sizeof cached.text) {
    std::memcpy(cached.text, line, n + 1);
    cached.length = n;
    cached.dateLength = dateLength;
    cached.second = second;
    cached.threadId = threadId;
    cached.loc = loc;
    cached.room = room;
  } else {
    cached.second = -1;  // a start too long to keep: worked out whole next time
  }
  return n;
}

// Appends text so that the line keeps `reserve` characters free within its room.
size_t AppendCut(char* line, size_t n, size_t room, const char* text, size_t reserve) {
  size_t limit = room - 1 - reserve;
  size_t len = std::strlen(text);
  if (n >= limit) return n;
  size_t take = len < limit - n ? len : limit - n;
  std::memcpy(line + n, text, take);
  n += take;
  line[n] = '\0';
  return n;
}

// The catalog's text of the number when it takes the same arguments as the default, else
// the default.
const char* CheckedFormat(const MessageCatalog& catalog, int32_t number, const char* format) {
  if (!catalog.opened()) return format;
  const char* text = catalog.get(number, format);
  return text != format && !SameConversions(text, format) ? format : text;
}

// CheckedFormat for a message of the table (m, of that number) with its own text as the
// default: worked out once per thread for each message while the catalog stays as it is,
// since the catalog is loaded whole at open and its texts do not change until it is opened
// or closed again (which changes its generation). *plainLength: the format's length when it
// holds no conversion, so that its text is taken as it stands; else kHasConversions.
[[gnu::always_inline]] inline const char* MessageFormat(ThreadLog* log, const MessageCatalog& catalog,
                                                       int32_t number, const WardexMessage* m,
                                                       const char* format, uint32_t* plainLength,
                                                       const Pieces** pieces) {
  *plainLength = kHasConversions;
  *pieces = nullptr;
  if (m == nullptr) m = FindWardexMessage(number);
  const size_t at = m != nullptr ? static_cast<size_t>(m - kMessageTable) : 0;
  if (m == nullptr || m->text != format || at >= ThreadLog::kRemembered) {
    return CheckedFormat(catalog, number, format);
  }
  if (log == nullptr) log = &ThisThreadLog();
  ThreadLog::Remembered& r = log->remembered[at];
  const uint32_t generation = catalog.generation();
  if (r.generation != generation) {
    r.format = CheckedFormat(catalog, number, format);
    r.plainLength = kHasConversions;
    r.pieces = Pieces();
    if (std::strchr(r.format, '%') == nullptr) {
      const size_t n = std::strlen(r.format);
      r.plainLength = static_cast<uint32_t>(n < kMessageRoom ? n : kMessageRoom);
    } else {
      r.pieces = PiecesOf(r.format);
    }
    r.generation = generation;
  }
  *plainLength = r.plainLength;
  if (r.pieces.texts != Pieces::kNone) *pieces = &r.pieces;
  return r.format;
}

// BuildMessageV into a caller's buffer of kMessageRoom characters; returns the text's length
// (to its first NUL). m: the message of that number when the caller has it, else null.
// Put into a written line's own frame (BuildMessageInto for the other callers); takes up the
// arguments of ap, which the caller does not use again.
[[gnu::always_inline]] inline size_t BuildInto(ThreadLog* log, const MessageCatalog& catalog,
                                               char* out, int32_t number, const WardexMessage* m,
                                               const char* defaultFormat, va_list ap) {
  const char* format = defaultFormat ? defaultFormat : "";
  uint32_t plainLength = kHasConversions;
  const Pieces* pieces = nullptr;
  if (number != 0) format = MessageFormat(log, catalog, number, m, format, &plainLength, &pieces);
  if (plainLength != kHasConversions) {
    const size_t n = plainLength < kMessageRoom - 1 ? plainLength : kMessageRoom - 1;
    std::memcpy(out, format, n);
    out[n] = '\0';
    return n;
  }
  if (pieces != nullptr) return FormatPieces(out, kMessageRoom, format, *pieces, ap);
  return FormatInto(out, kMessageRoom, format, ap);
}

size_t BuildMessageInto(ThreadLog* log, const MessageCatalog& catalog, char* out, int32_t number,
                        const WardexMessage* m, const char* defaultFormat, va_list args) {
  va_list ap;
  va_copy(ap, args);
  const size_t n = BuildInto(log, catalog, out, number, m, defaultFormat, ap);
  va_end(ap);
  return n;
}

// The thread's log state, looked up once for a line: the compiler would otherwise look its
// address up again after each call the line makes.
[[gnu::always_inline]] inline ThreadLog* ThisThreadLogOnce() {
  ThreadLog* log = &t_log;
  asm("" : "+r"(log));
  return log;
}

void WriteLine(void* target, int32_t destination, const char* text, char letter);
[[gnu::always_inline]] inline void SendLine(void* target, int32_t destination, char* line,
                                            size_t n, const char* text, size_t textLength,
                                            char letter);

// A line that has passed the gate, its text made by build(log, catalog, out), which writes
// at most kMessageRoom characters to out and returns the text's length (to its first NUL).
// The callers gate first, so that a dropped line costs no call into the builder and its
// message-sized buffer. The text is built on the stack (a line logged on every request
// allocates nothing), straight into the line after its start wherever the line's room can
// take the longest text: then the text is never cut there and needs no copy. Put into the
// frame of the numbered line's call (LogV for the other callers).
template <typename Build>
[[gnu::always_inline]] inline void LogLineOf(void* target, int32_t destination, char letter, Build build) {
  const MessageCatalog& catalog = GlobalMessageCatalog();
  if (target == nullptr) {
    char text[kMessageRoom];
    build(nullptr, catalog, text);
    WriteLine(target, destination, text, letter);
    return;
  }
  ThreadLog* const log = ThisThreadLogOnce();
  char line[kLogLineRoom];
  const size_t start = LinePrefix(*log, catalog.timeLocale(), line, sizeof line);
  const size_t reserve = destination == LogToStream ? 0 : 2;
  if (start + kMessageRoom > sizeof line - reserve) {  // a date format of unusual length
    char text[kMessageRoom];
    const size_t length = build(log, catalog, text);
    const size_t n = AppendCut(line, start, sizeof line, text, reserve);
    SendLine(target, destination, line, n, text, length, letter);
    return;
  }
  const size_t length = build(log, catalog, line + start);
  SendLine(target, destination, line, start + length, line + start, length, letter);
}

// LogLineOf of message number (0: format is the caller's own text) with the arguments of ap,
// which are taken up once whichever way the line goes.
[[gnu::always_inline]] inline void LogLine(void* target, int32_t destination, int32_t number,
                                           const WardexMessage* m, const char* format,
                                           char letter, va_list ap) {
  LogLineOf(target, destination, letter,
            [&](ThreadLog* log, const MessageCatalog& catalog, char* out) __attribute__((always_inline)) {
              return BuildInto(log, catalog, out, number, m, format, ap);
            });
}

// BuildInto with an argument list of none: what a message given no arguments is built with
// when its text is not plain (a "%%" in a catalog's text).
size_t BuildWithoutArguments(ThreadLog* log, const MessageCatalog& catalog, char* out, int32_t number,
                             const WardexMessage* m, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const size_t n = BuildInto(log, catalog, out, number, m, format, ap);
  va_end(ap);
  return n;
}

void LogV(void* target, int32_t destination, int32_t number, const WardexMessage* m,
          const char* format, char letter, va_list ap) {
  LogLine(target, destination, number, m, format, letter, ap);
}

}  // namespace

void SetLogContext(const HostContext* global) {
  g_wardexLogContext.store(global, std::memory_order_release);
}

bool LogGatePasses(char letter, int32_t level, const char* letters, int32_t currentLevel) {
  return LogGateOpen(letter, level, letters, currentLevel);
}

bool SameConversions(const char* a, const char* b) {
  char sa[128];
  char sb[128];
  if (a == nullptr || b == nullptr) return false;
  return Signature(a, sa, sizeof sa) && Signature(b, sb, sizeof sb) && std::strcmp(sa, sb) == 0;
}

char* BuildMessageV(int32_t number, const char* defaultFormat, va_list args) {
  char* out = static_cast<char*>(std::malloc(kMessageRoom));
  if (out == nullptr) return nullptr;
  BuildMessageInto(nullptr, GlobalMessageCatalog(), out, number, nullptr, defaultFormat, args);
  return out;
}

char* BuildMessage(int32_t number, const char* defaultFormat, ...) {
  va_list ap;
  va_start(ap, defaultFormat);
  char* text = BuildMessageV(number, defaultFormat, ap);
  va_end(ap);
  return text;
}

void WriteLog(void* target, int32_t destination, const char* text, char letter, int32_t level,
              const char* letters, int32_t currentLevel, const char* /*file*/) {
  if (text == nullptr) return;
  if (!LogGateOpen(letter, level, letters, currentLevel)) return;
  WriteLine(target, destination, text, letter);
}

namespace {

// WriteLog once the gate has passed.
void WriteLine(void* target, int32_t destination, const char* text, char letter) {
  if (target == nullptr) {
    // Each line leaves when written, also into a pipe or a file, where stdio would hold it.
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return;
  }
  char line[kLogLineRoom];
  const size_t start =
      LinePrefix(ThisThreadLog(), GlobalMessageCatalog().timeLocale(), line, sizeof line);
  // The line end is reserved, so that a long text never swallows it and joins the next line.
  const size_t n =
      AppendCut(line, start, sizeof line, text, destination == LogToStream ? 0 : 2);
  SendLine(target, destination, line, n, text, letter == 'E' ? std::strlen(text) : 0, letter);
}

// Writes line[0, n) (room for two more characters and a NUL after it) to the target; for
// letter E also text[0, textLength) to the host's error log.
[[gnu::always_inline]] inline void SendLine(void* target, int32_t destination, char* line,
                                            size_t n, const char* text, size_t textLength,
                                            char letter) {
  if (destination == LogToStream) {
    line[n] = '\0';
    FILE* stream = static_cast<FILE*>(target);
    std::fputs(line, stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    return;
  }
  line[n++] = '\r';
  line[n++] = '\n';
  line[n] = '\0';
  void* handle = static_cast<HostContext*>(target)->hostHandle;
  if (handle == nullptr) {
    // A context without a request (the global one): no host log can take the line.
    std::fputs(line, stderr);
    std::fflush(stderr);
    return;
  }
  uint32_t length = static_cast<uint32_t>(n);
  int32_t status = 0;
  host_trace_log(handle, line, &length, &status);
  if (letter == 'E') {
    uint32_t errorLength = static_cast<uint32_t>(textLength);
    host_error_log(handle, text, &errorLength, &status);
  }
}

}  // namespace

void LogMessagePassed(HostContext* th, const WardexMessage* gate, int32_t number, ...) {
  const WardexMessage* m = gate == &kUnknownLogMessage ? nullptr : gate;
  const char letter = m ? m->letter : 'E';
  va_list ap;
  va_start(ap, number);
  LogLine(th, LogToContext, number, m, m ? m->text : "", letter, ap);
  va_end(ap);
}

void LogMessagePassedBare(HostContext* th, const WardexMessage* gate, int32_t number) {
  const WardexMessage* m = gate == &kUnknownLogMessage ? nullptr : gate;
  const char letter = m ? m->letter : 'E';
  const char* format = m ? m->text : "";
  // Nearly every message given no arguments has a plain text, taken as it stands without an
  // argument list; any other is built as with one.
  LogLineOf(th, LogToContext, letter,
            [&](ThreadLog* log, const MessageCatalog& catalog, char* out) __attribute__((always_inline)) {
              uint32_t plainLength = kHasConversions;
              const Pieces* pieces = nullptr;
              const char* text =
                  number != 0 ? MessageFormat(log, catalog, number, m, format, &plainLength, &pieces) : format;
              if (plainLength == kHasConversions)
                return BuildWithoutArguments(log, catalog, out, number, m, format);
              const size_t n = plainLength < kMessageRoom - 1 ? plainLength : kMessageRoom - 1;
              std::memcpy(out, text, n);
              out[n] = '\0';
              return n;
            });
}

void LogMessageAs(HostContext* th, int32_t number, char letter, int32_t level, ...) {
  LogSettings s = CurrentLogSettings();
  if (!LogGateOpen(letter, level, s.letters, s.level)) return;
  const WardexMessage* m = FindWardexMessage(number);
  va_list ap;
  va_start(ap, level);
  LogV(th, LogToContext, number, m, m ? m->text : "", letter, ap);
  va_end(ap);
}

void LogText(HostContext* th, char letter, int32_t level, const char* format, ...) {
  LogSettings s = CurrentLogSettings();
  if (format == nullptr || !LogGateOpen(letter, level, s.letters, s.level)) return;
  va_list ap;
  va_start(ap, format);
  LogV(th, LogToContext, 0, nullptr, format, letter, ap);
  va_end(ap);
}

void LogMessageTo(FILE* stream, int32_t number, ...) {
  const WardexMessage* m = FindWardexMessage(number);
  const char letter = m ? m->letter : 'I';
  LogSettings s = CurrentLogSettings();
  if (!LogGateOpen(letter, m ? m->level : 1, s.letters, s.level)) return;
  va_list ap;
  va_start(ap, number);
  LogV(stream, LogToStream, number, m, m ? m->text : "", letter, ap);
  va_end(ap);
}

const char* MessageText(int32_t number) {
  const WardexMessage* m = FindWardexMessage(number);
  const char* text = m ? m->text : "";
  return GlobalMessageCatalog().get(number, text);
}
