/*
 * Matches text against formats of blank-separated tokens and copies the captured parts into the
 * caller's buffers; it also splits text into tokens, matches wildcards and replaces substrings.
 * SplitFormat cuts a format into tokens, Summarise collects what ends a capture, and MatchTokens
 * walks tokens and text together as a state machine. ScanFormat keeps the split format for
 * repeated scans, while the ScanPattern functions split it at each call. The plain scans return 0
 * on failure, the whole scans -1.
 */
#include "qev_auth/plugin/textdata/ScanPattern.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qev_auth/plugin/textdata/AsciiType.h"

namespace {

// Next chooses the state that suits the current token; the other working states return to it once
// their token is matched.
enum class State { Next, NeedOneBlank, SkipBlanks, Capturing, Literal, Percent, Failed };

}  // namespace

// Outside the unnamed namespace because ScanFormat::Part has a member of this type.
enum class ScanPartKind : int32_t { Word, Phrase, Blanks, OneBlank, Percent, Literal };

namespace {

using TokenKind = ScanPartKind;

// Only a token of exactly two characters can be a directive: "%s" is a word, but "%" alone and
// "%s," are literals.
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

// True for "%d", which SplitFormat then refuses instead of matching it as a literal.
bool IsUnknownDirective(const char* token) {
  return token[0] == '%' && token[1] != '\0' && token[2] == '\0' &&
         std::strchr("sSwW%", token[1]) == nullptr;
}

// The capture being filled: characters past capacity - 1 are dropped, the text is always
// terminated.
struct Capture {
  // Null when the caller passed fewer buffers than the format has captures; the text is then
  // matched but not stored.
  char* buf = nullptr;
  size_t cap = 0;
  size_t len = 0;
  size_t taken = 0;  // characters matched, stored or not

  void begin(const ScanBuf* target) {
    buf = target ? target->buf : nullptr;
    cap = target ? target->cap : 0;
    len = 0;
    taken = 0;
    if (buf && cap > 0) buf[0] = '\0';
  }
  // With room for 4, "hello" is stored as "hel" while taken reaches 5.
  void add(char c) {
    ++taken;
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

// Has to be called once for each character, in order, because a quote flips inQuotes. A quote
// always separates, and other separators count as text between quotes: a "b c" d gives the three
// tokens a, b c and d.
bool IsSeparator(unsigned char c, const char* separators, int quoteFlag, bool& inQuotes) {
  if (quoteFlag && c == '"') {
    inQuotes = !inQuotes;
    return true;
  }
  // strchr also finds the terminator, so a NUL must be kept away from it.
  if (c != '\0' && std::strchr(separators, c) != nullptr) return !inQuotes;
  return false;
}

}  // namespace

// Follows the rules of SplitTokens but leaves the text alone, so it can tell how large the token
// array must be.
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

// Writes NULs over the separators, and the tokens point into the text, which must outlive them. "a
// b c" with max 2 gives "a" and "b c".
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

namespace {

// One token of a split format, or of a token list a caller built itself.
using Token = ScanFormat::Part;

// What the matching pass needs beside the tokens: the first character of each literal, in
// order, and the number of captures.
void Summarise(const Token* tokens, size_t tokenCount, std::vector<char>& literals,
               int& captureTotal) {
  literals.clear();
  captureTotal = 0;
  for (size_t t = 0; t < tokenCount; ++t) {
    if (tokens[t].kind == TokenKind::Word || tokens[t].kind == TokenKind::Phrase) ++captureTotal;
    // One character is enough to tell a capture where to stop; the literal is compared in full
    // when its turn comes.
    if (tokens[t].kind == TokenKind::Literal) literals.push_back(tokens[t].text[0]);
  }
}

struct MatchResult {
  // Captures started, finished or not: a plain scan of "abc" with "%s" counts 1 although the text
  // ends inside the capture.
  int begun = 0;
  size_t pos = 0;
  bool whole = false;  // every token matched and the text used up
  bool failed = false;
};

// The matching pass. The plain scan stops at the end of the text or once the last capture
// has finished; the whole scan goes on to the last token and must end with the text.
MatchResult MatchTokens(const Token* tokens, size_t tokenCount, const char* literals,
                        size_t literalCount, int captureTotal, const char* text,
                        size_t textLength, const ScanBuf* captures, size_t captureCount,
                        bool whole) {

  // Blanks in a format only part its tokens and match nothing. "%s = %S" takes "name=John Smith"
  // as two captures but fails on "name =John Smith", because the word ends at the blank and the
  // literal is compared there; "%s %w = %S" takes both.
  MatchResult r;
  size_t& pos = r.pos;
  size_t tokenIndex = 0;
  size_t literalIndex = 0;
  int finished = 0;
  State state = State::Next;
  TokenKind captureKind = TokenKind::Word;
  Capture capture;

  while (tokenIndex < tokenCount && state != State::Failed) {
    if (pos >= textLength) {
      if (!whole) break;
      // The text is used up: only what matches nothing may remain.
      switch (state) {
        case State::Next:
          // A capture that would take nothing at the end is a missing value.
          if (tokens[tokenIndex].kind == TokenKind::Blanks) {
            ++tokenIndex;
          } else {
            state = State::Failed;
          }
          break;
        case State::SkipBlanks:
          ++tokenIndex;
          state = State::Next;
          break;
        case State::Capturing:
          // Reached when a phrase has found only blanks up to the end of the text.
          if (capture.taken == 0) {
            state = State::Failed;
          } else {
            ++finished;
            ++tokenIndex;
            state = State::Next;
          }
          break;
        default:
          state = State::Failed;
          break;
      }
      continue;
    }
    // Tokens after the last capture go unchecked in a plain scan: "%s ; end" returns 1 for
    // "a;other". A format without captures stops here at once and gives 0.
    if (!whole && finished >= captureTotal) break;
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    switch (state) {
      case State::Next: {
        switch (tokens[tokenIndex].kind) {
          case TokenKind::Word:
          case TokenKind::Phrase:
            capture.begin(static_cast<size_t>(r.begun) < captureCount ? &captures[r.begun]
                                                                       : nullptr);
            ++r.begun;
            captureKind = tokens[tokenIndex].kind;
            state = State::Capturing;
            break;
          case TokenKind::OneBlank: state = State::NeedOneBlank; break;
          case TokenKind::Blanks: state = State::SkipBlanks; break;
          case TokenKind::Percent: state = State::Percent; break;
          case TokenKind::Literal: state = State::Literal; break;
        }
        break;
      }
      // Falls into SkipBlanks after the first blank, so "%W" stands for one or more blanks and
      // "%w" for none or more.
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
          // The character that ended the blanks is not consumed; the next token starts with it.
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
        // literalIndex moves only when a literal has matched, so this is the nearest literal ahead
        // even when blank tokens come before it.
        const char nextLiteral = literalIndex < literalCount ? literals[literalIndex] : '\0';
        // The first such character ends the capture for good, with no second try further on: "%s
        // -> %s" on "a-b->c" captures "a", then compares "->" with "-b" and fails.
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
        const Token& token = tokens[tokenIndex];
        bool differs = false;
        size_t i = 0;
        // Runs on after a difference, so on failure pos stands behind the characters compared.
        for (; i < token.length && pos < textLength; ++i, ++pos) {
          if (text[pos] != token.text[i]) differs = true;
        }
        // The plain scan lets the text end inside a literal; the whole scan does not.
        if (differs || (whole && i < token.length)) {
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
  r.failed = state == State::Failed;
  // Text left over after the last token is not a failure as such, but it keeps whole false.
  r.whole = whole && !r.failed && tokenIndex == tokenCount && pos == textLength;
  return r;
}

// Splits a format and runs the check pass. False for an unknown "%x" token or more literal
// tokens than the revision's table holds.
bool SplitFormat(ScanRevision revision, const char* format, std::vector<char>& copy,
                 std::vector<Token>& tokens) {
  // The tokens point into this copy, so it has to live as long as they do and stay unchanged.
  copy.assign(format, format + std::strlen(format) + 1);
  int tokenCount = CountTokens(copy.data(), " \t\r", 0);
  std::vector<char*> starts(tokenCount > 0 ? tokenCount : 1);
  tokenCount = SplitTokens(copy.data(), " \t\r", starts.data(), tokenCount, 0);
  size_t literalCount = 0;
  tokens.clear();
  for (int t = 0; t < tokenCount; ++t) {
    if (IsUnknownDirective(starts[t])) return false;
    TokenKind kind = KindOf(starts[t]);
    // The revision's numeric value is itself the limit on literals.
    if (kind == TokenKind::Literal && ++literalCount > static_cast<size_t>(revision)) return false;
    tokens.push_back(Token{kind, starts[t], std::strlen(starts[t])});
  }
  return true;
}

}  // namespace

// Buffers are filled during the match, so after a 0 some may hold text from the failed attempt.
// Those of captures never started are not touched, not even terminated.
int ScanPatternRev(ScanRevision revision, const char* format, const char* text,
                   const ScanBuf* captures, size_t captureCount) {
  if (format == nullptr || text == nullptr) return 0;
  std::vector<char> copy;
  std::vector<Token> tokens;
  if (!SplitFormat(revision, format, copy, tokens)) return 0;
  std::vector<char> literals;
  int captureTotal = 0;
  Summarise(tokens.data(), tokens.size(), literals, captureTotal);
  MatchResult r = MatchTokens(tokens.data(), tokens.size(), literals.data(), literals.size(),
                              captureTotal, text, std::strlen(text), captures, captureCount,
                              false);
  return r.failed ? 0 : r.begun;
}

ScanFormat::ScanFormat(const char* format, ScanRevision revision) {
  if (format == nullptr) return;
  valid_ = SplitFormat(revision, format, copy_, parts_);
  if (valid_) Summarise(parts_.data(), parts_.size(), literals_, captureTotal_);
}

// The text needs no NUL, since the match goes by textLength. The split format is only read, and
// the running state is kept in locals.
int ScanFormat::scan(const char* text, size_t textLength, const ScanBuf* captures,
                     size_t captureCount) const {
  if (!valid_ || text == nullptr) return 0;
  MatchResult r = MatchTokens(parts_.data(), parts_.size(), literals_.data(), literals_.size(),
                              captureTotal_, text, textLength, captures, captureCount, false);
  return r.failed ? 0 : r.begun;
}

int ScanFormat::scan(const char* text, std::initializer_list<ScanBuf> captures) const {
  return text == nullptr ? 0 : scan(text, std::strlen(text), captures.begin(), captures.size());
}

// Unlike the plain scan, this tells failure (-1) from a match without captures (0). "%s" on "a b"
// gives -1 with *stoppedAt at 1, where the word ended.
int ScanPatternWhole(const char* format, const char* text,
                     std::initializer_list<ScanBuf> captures, size_t* stoppedAt) {
  if (stoppedAt != nullptr) *stoppedAt = 0;
  if (format == nullptr || text == nullptr) return -1;
  std::vector<char> copy;
  std::vector<Token> tokens;
  if (!SplitFormat(ScanRevisionCurrent, format, copy, tokens)) return -1;
  std::vector<char> literals;
  int captureTotal = 0;
  Summarise(tokens.data(), tokens.size(), literals, captureTotal);
  MatchResult r = MatchTokens(tokens.data(), tokens.size(), literals.data(), literals.size(),
                              captureTotal, text, std::strlen(text), captures.begin(),
                              captures.size(), true);
  if (stoppedAt != nullptr) *stoppedAt = r.pos;
  return r.whole ? r.begun : -1;
}

// Takes tokens that are already split, so a literal may contain blanks or look like a directive,
// and no revision limits their number. The literal texts are not copied and must last through the
// call.
int ScanPatternWhole(const ScanToken* tokens, size_t tokenCount, const char* text,
                     size_t textLength, const ScanBuf* captures, size_t captureCount,
                     size_t* stoppedAt) {
  if (stoppedAt != nullptr) *stoppedAt = 0;
  if (text == nullptr || (tokens == nullptr && tokenCount > 0)) return -1;
  std::vector<Token> own;
  own.reserve(tokenCount);
  for (size_t t = 0; t < tokenCount; ++t) {
    TokenKind kind;
    switch (tokens[t].kind) {
      case ScanTokenWord: kind = TokenKind::Word; break;
      case ScanTokenPhrase: kind = TokenKind::Phrase; break;
      case ScanTokenBlanks: kind = TokenKind::Blanks; break;
      case ScanTokenOneBlank: kind = TokenKind::OneBlank; break;
      case ScanTokenLiteral:
        // Summarise reads the first character of each literal, so an empty one cannot be let
        // through.
        if (tokens[t].text == nullptr || tokens[t].length == 0) return -1;
        kind = TokenKind::Literal;
        break;
      default: return -1;
    }
    own.push_back(Token{kind, tokens[t].text, tokens[t].length});
  }
  std::vector<char> literals;
  int captureTotal = 0;
  Summarise(own.data(), own.size(), literals, captureTotal);
  MatchResult r = MatchTokens(own.data(), own.size(), literals.data(), literals.size(),
                              captureTotal, text, textLength, captures, captureCount, true);
  if (stoppedAt != nullptr) *stoppedAt = r.pos;
  return r.whole ? r.begun : -1;
}

int ScanPattern(const char* format, const char* text, std::initializer_list<ScanBuf> captures) {
  return ScanPatternRev(ScanRevisionCurrent, format, text, captures.begin(), captures.size());
}

// Differs from ScanPattern only in how many literals a format may have.
int ScanPatternLegacy(const char* format, const char* text,
                      std::initializer_list<ScanBuf> captures) {
  return ScanPatternRev(ScanRevisionLegacy, format, text, captures.begin(), captures.size());
}

// The pattern must cover the whole text, and "*" is its only special character. For "abcbd" and
// "a*bd", the "b" first matches at index 1, "d" fails against "c", and the star takes more until
// "bd" fits at the end.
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
      // A later star replaces the earlier one: what came before it has matched already and need
      // not be tried again.
      starP = p++;
      starT = t;
    } else if (*p && same(static_cast<unsigned char>(*p), static_cast<unsigned char>(*t))) {
      ++p;
      ++t;
    } else if (starP) {
      p = starP + 1;
      t = ++starT;
    } else {
      return 0;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0' ? 1 : 0;
}

// The count includes replacements cut off for lack of room: "a.b.c" with "." replaced by "--" and
// size 5 gives "a--b" and returns 2. Source and destination must not overlap, as the destination
// is zeroed first.
int ReplaceAll(const char* source, char* destination, size_t size, const char* find,
               const char* replacement) {
  if (destination == nullptr || size == 0) return 0;
  std::memset(destination, 0, size);
  if (source == nullptr) return 0;
  size_t used = 0;
  auto append = [&](const char* from, size_t n) {
    // used stays at or below size - 1, so this cannot wrap, and the last byte keeps the zero that
    // ends the text.
    size_t room = size - 1 - used;
    if (n > room) n = room;
    std::memcpy(destination + used, from, n);
    used += n;
  };
  const size_t findLength = find ? std::strlen(find) : 0;
  // strstr finds an empty string at once without moving on, so the loop below would never end.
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
    // The search goes on in the source behind the hit, so inserted text is never searched and
    // replacing "a" by "aa" comes to an end.
    rest = hit + findLength;
  }
  append(rest, std::strlen(rest));
  return count;
}
