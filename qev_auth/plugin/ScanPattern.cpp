/*
 * Picks pieces out of text with small blank-separated formats, and also splits tokens, matches
 * wildcards and replaces substrings within a fixed buffer. ScanPattern and ScanPatternLegacy
 * differ only in the revision they pass to ScanPatternRev, whose numeric value caps the literal
 * tokens a format may hold. ScanPatternRev splits a private copy of the format with CountTokens
 * and SplitTokens, checks it in one pass, then walks the text with a state machine that fills the
 * caller's buffers. Nothing is kept between calls.
 */
#include "qev_auth/plugin/ScanPattern.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qev_auth/plugin/AsciiType.h"

namespace {

// Next consumes no text; it only chooses the state for the current token.
enum class State { Next, NeedOneBlank, SkipBlanks, Capturing, Literal, Percent, Failed };

enum class TokenKind { Word, Phrase, Blanks, OneBlank, Percent, Literal };

TokenKind KindOf(const char* token) {
  if (token[0] == '%' && token[1] != '\0' && token[2] == '\0') {
    switch (token[1]) {
      case 's': return TokenKind::Word;
      case 'S': return TokenKind::Phrase;
      case 'w': return TokenKind::Blanks;
      case 'W': return TokenKind::OneBlank;
      case '%': return TokenKind::Percent;
      default: break;
    }
  }
  return TokenKind::Literal;
}

// Only two-character tokens can be unknown directives: "%d" is refused, while "%" alone or "%dx"
// counts as a literal.
bool IsUnknownDirective(const char* token) {
  return token[0] == '%' && token[1] != '\0' && token[2] == '\0' &&
         std::strchr("sSwW%", token[1]) == nullptr;
}

// The capture being filled: characters past capacity - 1 are dropped, the text is always
// terminated.
struct Capture {
  char* buf = nullptr;
  size_t cap = 0;
  size_t len = 0;

  // With a null target the capture still runs through the text, but its characters are discarded.
  void begin(const ScanBuf* target) {
    buf = target ? target->buf : nullptr;
    cap = target ? target->cap : 0;
    len = 0;
    if (buf && cap > 0) buf[0] = '\0';
  }
  void add(char c) {
    if (buf && len + 1 < cap) {
      buf[len++] = c;
      buf[len] = '\0';
    }
  }
  void trimTrailingBlanks() {
    if (!buf) return;
    while (len > 0 && IsAsciiSpace(static_cast<unsigned char>(buf[len - 1]))) buf[--len] = '\0';
  }
};

// The caller must pass each character once and in order, because inQuotes carries over between
// calls. With quoteFlag set, a quote separates tokens even when it is not in separators, and the
// separators inside quotes lose their effect: a "b c" d splits at blanks into a, b c and d.
bool IsSeparator(unsigned char c, const char* separators, int quoteFlag, bool& inQuotes) {
  if (quoteFlag && c == '"') {
    inQuotes = !inQuotes;
    return true;
  }
  // strchr also finds the terminator of separators, so NUL is excluded first.
  if (c != '\0' && std::strchr(separators, c) != nullptr) return !inQuotes;
  return false;
}

}  // namespace

int CountTokens(const char* text, const char* separators, int quoteFlag) {
  if (text == nullptr || separators == nullptr) return 0;
  int count = 0;
  bool inToken = false;
  bool inQuotes = false;
  for (const char* p = text; *p; ++p) {
    if (IsSeparator(static_cast<unsigned char>(*p), separators, quoteFlag, inQuotes)) {
      inToken = false;
    } else if (!inToken) {
      inToken = true;
      ++count;
    }
  }
  return count;
}

// Works in place: separators become NULs and the stored pointers point into text, so they are
// valid only as long as that buffer is. With max 2, "a b c" gives "a" and "b c".
int SplitTokens(char* text, const char* separators, char** tokens, int max, int quoteFlag) {
  if (text == nullptr || separators == nullptr || tokens == nullptr || max <= 0) return 0;
  size_t length = std::strlen(text);
  int stored = 0;
  bool inToken = false;
  bool inQuotes = false;
  for (size_t i = 0; i < length; ++i) {
    if (IsSeparator(static_cast<unsigned char>(text[i]), separators, quoteFlag, inQuotes)) {
      text[i] = '\0';
      inToken = false;
    } else if (!inToken) {
      inToken = true;
      tokens[stored++] = text + i;
      if (stored == max) break;  // the last token keeps the rest of the text
    }
  }
  return stored;
}

int ScanPatternRev(ScanRevision revision, const char* format, const char* text,
                   const ScanBuf* captures, size_t captureCount) {
  if (format == nullptr || text == nullptr) return 0;
  const size_t tableSize = static_cast<size_t>(revision);

  // SplitTokens writes into its input, so it gets a copy and the caller's format stays untouched.
  std::vector<char> copy(format, format + std::strlen(format) + 1);
  int tokenCount = CountTokens(copy.data(), " \t\r", 0);
  std::vector<char*> tokens(tokenCount > 0 ? tokenCount : 1);
  tokenCount = SplitTokens(copy.data(), " \t\r", tokens.data(), tokenCount, 0);

  // Check pass: directives, the number of captures, the table of literal first characters.
  std::vector<char> literals(tableSize + 1, '\0');
  size_t literalCount = 0;
  int captureTotal = 0;
  for (int t = 0; t < tokenCount; ++t) {
    if (IsUnknownDirective(tokens[t])) return 0;
    TokenKind kind = KindOf(tokens[t]);
    if (kind == TokenKind::Word || kind == TokenKind::Phrase) {
      ++captureTotal;
    } else if (kind == TokenKind::Literal) {
      // A format with too many literals is refused before any capture buffer is touched.
      if (literalCount == tableSize) return 0;
      literals[literalCount++] = tokens[t][0];
    }
  }

  const size_t textLength = std::strlen(text);
  size_t pos = 0;
  int tokenIndex = 0;
  size_t literalIndex = 0;
  int begun = 0;
  int finished = 0;
  State state = State::Next;
  TokenKind captureKind = TokenKind::Word;
  Capture capture;

  // The scan stops once the last capture has finished, so format tokens after it are not checked.
  // A format without captures never enters the loop and returns 0.
  while (pos < textLength && finished < captureTotal && tokenIndex < tokenCount &&
         state != State::Failed) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    switch (state) {
      case State::Next: {
        TokenKind kind = KindOf(tokens[tokenIndex]);
        switch (kind) {
          case TokenKind::Word:
          case TokenKind::Phrase:
            // A capture beyond those the caller supplied is still matched and counted, just not
            // stored.
            capture.begin(static_cast<size_t>(begun) < captureCount ? &captures[begun] : nullptr);
            ++begun;
            captureKind = kind;
            state = State::Capturing;
            break;
          case TokenKind::OneBlank: state = State::NeedOneBlank; break;
          case TokenKind::Blanks: state = State::SkipBlanks; break;
          case TokenKind::Percent: state = State::Percent; break;
          case TokenKind::Literal: state = State::Literal; break;
        }
        break;
      }
      // "%W" demands one blank and then skips further ones as "%w" does; "%w" also accepts none.
      case State::NeedOneBlank:
        if (IsAsciiSpace(c)) {
          ++pos;
          state = State::SkipBlanks;
        } else {
          state = State::Failed;
        }
        break;
      case State::SkipBlanks:
        if (IsAsciiSpace(c)) {
          ++pos;
        } else {
          // The non-blank character is not consumed; the next token examines it.
          ++tokenIndex;
          state = State::Next;
        }
        break;
      case State::Percent:
        // Matches exactly one "%"; it has no entry in the literal table.
        if (c == '%') {
          ++pos;
          ++tokenIndex;
          state = State::Next;
        } else {
          state = State::Failed;
        }
        break;
      case State::Capturing: {
        // A phrase does not start with blanks: they belong to the separator before it.
        if (captureKind == TokenKind::Phrase && capture.len == 0 && IsAsciiSpace(c)) {
          ++pos;
          break;
        }
        // The next unmatched literal ends a capture even if other directives stand between them.
        // Only its first character is compared, so the capture stops at the first such character,
        // and the scan fails later if the whole literal is not there. A word also ends at a blank,
        // so one that starts on a blank finishes empty unless "%w" or "%W" precedes it.
        const char nextLiteral = literalIndex < tableSize ? literals[literalIndex] : '\0';
        bool ends = (nextLiteral != '\0' && c == static_cast<unsigned char>(nextLiteral)) ||
                    (captureKind == TokenKind::Word && IsAsciiSpace(c));
        if (ends) {
          if (captureKind == TokenKind::Phrase) capture.trimTrailingBlanks();
          ++finished;
          ++tokenIndex;
          state = State::Next;
        } else {
          capture.add(static_cast<char>(c));
          ++pos;  // at the end of the text the capture stays as it is, blanks included
        }
        break;
      }
      case State::Literal: {
        const char* token = tokens[tokenIndex];
        bool differs = false;
        // The whole literal is consumed in one step. Text that runs out inside it is not a
        // mismatch.
        for (size_t i = 0; token[i] != '\0' && pos < textLength; ++i, ++pos) {
          if (text[pos] != token[i]) differs = true;
        }
        if (differs) {
          state = State::Failed;
        } else {
          ++tokenIndex;
          ++literalIndex;
          state = State::Next;
        }
        break;
      }
      case State::Failed:
        break;
    }
  }
  // Begun captures are returned, not finished ones, because the end of the text may close the
  // last: "%s" on "abc" gives 1. After a failure the result is 0, although buffers may already
  // hold text.
  return state == State::Failed ? 0 : begun;
}

int ScanPattern(const char* format, const char* text, std::initializer_list<ScanBuf> captures) {
  return ScanPatternRev(ScanRevisionCurrent, format, text, captures.begin(), captures.size());
}

int ScanPatternLegacy(const char* format, const char* text,
                      std::initializer_list<ScanBuf> captures) {
  return ScanPatternRev(ScanRevisionLegacy, format, text, captures.begin(), captures.size());
}

// A nonzero caseFlag makes the comparison case-sensitive. Only "*" is special, and the pattern
// must cover the whole text.
int WildcardMatch(const char* text, const char* pattern, int caseFlag) {
  if (text == nullptr || pattern == nullptr) return 0;
  auto same = [caseFlag](unsigned char a, unsigned char b) {
    return caseFlag ? a == b : AsciiToLower(a) == AsciiToLower(b);
  };
  // Iterative glob: on a mismatch, go back to the last "*" and let it take one more character.
  const char* t = text;
  const char* p = pattern;
  const char* starP = nullptr;
  const char* starT = nullptr;
  while (*t) {
    if (*p == '*') {
      starP = p++;
      starT = t;
    } else if (*p && same(static_cast<unsigned char>(*p), static_cast<unsigned char>(*t))) {
      ++p;
      ++t;
    } else if (starP) {
      // For "aab" against "*ab", the second "a" fails against "b", so the star takes one character
      // and matching resumes at "ab".
      p = starP + 1;
      t = ++starT;
    } else {
      return 0;
    }
  }
  while (*p == '*') ++p;
  // Leftover stars match nothing, so "abc*" accepts "abc".
  return *p == '\0' ? 1 : 0;
}

// The result is cut to size - 1 characters, but the returned count includes replacements that no
// longer fit. An empty or null find copies the source unchanged; a null replacement deletes each
// match. The destination is cleared first, so it must not overlap the source.
int ReplaceAll(const char* source, char* destination, size_t size, const char* find,
               const char* replacement) {
  if (destination == nullptr || size == 0) return 0;
  std::memset(destination, 0, size);
  if (source == nullptr) return 0;
  size_t used = 0;
  auto append = [&](const char* from, size_t n) {
    // The last byte is never written, so the zero from memset stays as terminator.
    size_t room = size - 1 - used;
    if (n > room) n = room;
    std::memcpy(destination + used, from, n);
    used += n;
  };
  const size_t findLength = find ? std::strlen(find) : 0;
  if (findLength == 0) {
    append(source, std::strlen(source));
    return 0;
  }
  const size_t replacementLength = replacement ? std::strlen(replacement) : 0;
  int count = 0;
  const char* rest = source;
  for (const char* hit = std::strstr(rest, find); hit; hit = std::strstr(rest, find)) {
    append(rest, static_cast<size_t>(hit - rest));
    if (replacementLength) append(replacement, replacementLength);
    ++count;
    // Searching resumes after the match in the source, so inserted text is never searched:
    // replacing "aa" by "b" in "aaa" gives "ba".
    rest = hit + findLength;
  }
  append(rest, std::strlen(rest));
  return count;
}
