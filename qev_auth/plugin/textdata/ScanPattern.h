// The pattern scanner that every configuration reader uses, with its tokenizer, the "*"
// wildcard match and a bounded replace-all.
//
// A format is a list of blank-separated tokens: %w (any white space), %W (at least one white
// space character), %s (a word, captured), %S (a phrase, captured), %% (one "%"), and literal
// tokens that the text must hold at that point. Matching stops at the end of the text or as
// soon as the last capture has finished, so trailing optional parts need no second pattern.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

// One capture buffer and its capacity; a capture longer than capacity - 1 is cut there.
struct ScanBuf {
  char* buf;
  size_t cap;
};

// The scanner revisions: the current one keeps 64 literal first characters; the one the
// settings utility and the configuration tool link keeps 256.
enum ScanRevision { ScanRevisionCurrent = 64, ScanRevisionLegacy = 256 };

// Number of captures begun, or 0 when the format holds an unknown "%x" token, more literal
// tokens than the revision holds, or when the text contradicts the format. Captures for which
// no buffer is given are matched but not stored.
int ScanPattern(const char* format, const char* text, std::initializer_list<ScanBuf> captures);
int ScanPatternLegacy(const char* format, const char* text, std::initializer_list<ScanBuf> captures);
int ScanPatternRev(ScanRevision revision, const char* format, const char* text,
                   const ScanBuf* captures, size_t captureCount);

enum class ScanPartKind : int32_t;

// A format split and checked once, for a reader that scans every line of a file with the same
// few formats. scan() answers exactly as ScanPatternRev does with the same format and revision.
class ScanFormat {
 public:
  explicit ScanFormat(const char* format, ScanRevision revision = ScanRevisionCurrent);
  ScanFormat(const ScanFormat&) = delete;
  ScanFormat& operator=(const ScanFormat&) = delete;

  // text need not be terminated when its length is given.
  int scan(const char* text, size_t textLength, const ScanBuf* captures,
           size_t captureCount) const;
  int scan(const char* text, std::initializer_list<ScanBuf> captures) const;

  struct Part {
    ScanPartKind kind;
    const char* text;  // literals only, into the format's own copy
    size_t length;
  };

 private:
  std::vector<char> copy_;
  std::vector<Part> parts_;
  std::vector<char> literals_;  // first character of each literal, in order
  int captureTotal_ = 0;
  bool valid_ = false;
};

// The whole-value scan: the same language and matching, but it never stops early. It gives
// the number of captures begun only when every token matched (each literal in full, each
// capture at least one character) and the text is used up; otherwise -1. *stoppedAt (when
// given) receives the offset in the text where the scan stopped, the text length on success.
// A value checked against a template must match all of it, or a partial match would give
// an identity the template does not describe.
int ScanPatternWhole(const char* format, const char* text,
                     std::initializer_list<ScanBuf> captures, size_t* stoppedAt = nullptr);

// The same over tokens the caller has split itself, so that literal text taken from
// elsewhere (a single sign-on template) can never be read as a "%" directive. There is no
// limit on the number of literals; a literal of length 0 makes the scan fail.
enum ScanTokenKind {
  ScanTokenWord,      // %s
  ScanTokenPhrase,    // %S
  ScanTokenBlanks,    // %w
  ScanTokenOneBlank,  // %W
  ScanTokenLiteral,
};
struct ScanToken {
  ScanTokenKind kind;
  const char* text;  // literal only; need not be terminated
  size_t length;
};
int ScanPatternWhole(const ScanToken* tokens, size_t tokenCount, const char* text,
                     size_t textLength, const ScanBuf* captures, size_t captureCount,
                     size_t* stoppedAt = nullptr);

// Tokens are maximal runs of characters not in `separators`. With quoteFlag set, a double
// quote separates and toggles quoting; inside quotes no other separator separates.
int CountTokens(const char* text, const char* separators, int quoteFlag);
// Splits in place (separators become NUL) and stores at most `max` token starts; the last
// stored token runs to the end of the text. Returns the number stored.
int SplitTokens(char* text, const char* separators, char** tokens, int max, int quoteFlag);

// 1 when the text matches the pattern ("*" matches any run, backtracking), else 0.
// caseFlag 0 folds ASCII letters; non-zero compares exactly.
int WildcardMatch(const char* text, const char* pattern, int caseFlag);

// Copies source into destination (never more than size - 1 characters) with every occurrence
// of `find` replaced; returns the number of occurrences, including those that did not fit.
int ReplaceAll(const char* source, char* destination, size_t size, const char* find,
               const char* replacement);
