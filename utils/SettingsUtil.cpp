/*
 * Edits or lists properties in a settings file. RunSettingsUtil drives the work: ParseUtilOptions
 * fills a UtilOptions, ReadLines loads the file, EditLines returns the complete new text, and
 * ReplaceFile puts it in place, or a listing is printed instead. Flat files go straight to
 * ProcessLines; other formats are first cut into stanzas, and the selected ones pass through
 * ModifyHeader or ProcessLines. Since the text is finished in memory before a file is touched, an
 * error in reading or checking leaves the disk as it was.
 */
#include "utils/SettingsUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/textdata/ScanPattern.h"

namespace {

const char kFlatPattern[] = "%w %s %w %S %w # %w %S";
const char kStanzaPattern[] = "%w %s %w = %w %S %w # %w %S";
const char kHeaderPattern[] = "%w [ %w %S %w ] %w";
const char kJunction4Pattern[] = "%w [ %w %s %w : %w %s %w : %w %s %w = %w %s %w ] %w";
const char kJunction3Pattern[] = "%w [ %w %s %w : %w %s %w = %w %s %w ] %w";
const char kQualifiedPattern[] = "%w [ %w %s %w : %w %s %w ] %w";
const char kCommentPattern[] = "%w # %w %S";

bool SameText(const std::string& a, const std::string& b) {
  return AsciiCaseCompare(a.c_str(), b.c_str()) == 0;
}

// Lines may be of any length, so every capture gets a buffer as long as the line.
struct Captures {
  // The extra byte holds the terminator, and it also gives an empty line a buffer that can be read
  // as "".
  explicit Captures(size_t lineLength, int count) : bufs(count, std::vector<char>(lineLength + 1, '\0')) {}
  std::vector<std::vector<char>> bufs;
  std::string get(int i) const { return std::string(bufs[i].data()); }
};

// There are four slots, so a Captures passed in may have at most four buffers. They are emptied
// first because ParseJunctionHeader scans twice with the same ones, and a field left unfilled must
// read as empty, not as the earlier attempt's text.
int Scan(const char* pattern, const std::string& line, Captures& c) {
  ScanBuf slots[4];
  size_t n = c.bufs.size();
  for (size_t i = 0; i < n; ++i) {
    c.bufs[i][0] = '\0';
    slots[i] = {c.bufs[i].data(), c.bufs[i].size()};
  }
  return ScanPatternRev(ScanRevisionLegacy, pattern, line.c_str(), slots, n);
}

// A lone "-" counts as a value. A value such as "-5" counts as an option, so it cannot be given as
// a word after -P; -I can supply it.
bool IsOption(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

std::string PropertyLine(const UtilOptions& o, const std::string& key, const std::string& value) {
  if (o.format == FormatStanza) return key + " = " + value;
  // Flat form for flat files and for stanza files whose lines are flat.
  return key + " " + value;
}

// Style 1, set by -G and -U, writes the type alone, as in "[Global]"; otherwise the qualifier
// follows, as in "[SSO: name]".
std::string HeaderLine(const std::string& type, const std::string& qualifier, int style) {
  if (style == 1) return "[" + type + "]";
  return "[" + type + ": " + qualifier + "]";
}

// bracketText may be null when just the answer matters, and it is left alone when the line is no
// header.
bool IsHeader(const std::string& line, std::string* bracketText) {
  Captures c(line.size(), 1);
  if (Scan(kHeaderPattern, line, c) != 1) return false;
  if (bracketText) *bracketText = c.get(0);
  return true;
}

struct JunctionParts {
  std::string type, branch, path, route;
};

// The form with a branch is tried first. The shorter one captures type, path and route, so the
// branch becomes empty; on false, parts is unchanged.
bool ParseJunctionHeader(const std::string& line, JunctionParts& parts) {
  Captures c(line.size(), 4);
  if (Scan(kJunction4Pattern, line, c) == 4) {
    parts = {c.get(0), c.get(1), c.get(2), c.get(3)};
    return true;
  }
  if (Scan(kJunction3Pattern, line, c) == 3) {
    parts = {c.get(0), "", c.get(1), c.get(2)};
    return true;
  }
  return false;
}

// The qualifier of a junction is rebuilt with join_qualifier, as ParseUtilOptions does for -J, so
// blanks around ":" and "=" in the file do not prevent a match: "[Junction: b : /p = r]" gives
// "b:/p=r". A header that fits no form becomes a type with an empty qualifier.
StanzaHead HeadOf(const std::string& line, const std::string& bracketText) {
  if (SameText(bracketText, "Global")) return {"Global", ""};
  JunctionParts j;
  if (ParseJunctionHeader(line, j) && SameText(j.type, "Junction")) {
    return {"Junction", join_qualifier(j.branch, j.path, j.route)};
  }
  Captures c(line.size(), 2);
  if (Scan(kQualifiedPattern, line, c) == 2) return {c.get(0), c.get(1)};
  return {bracketText, ""};
}

struct Stanza {
  StanzaHead head;
  std::vector<std::string> lines;  // the header line first, except for the file-level lines
};

// The first entry is there from the start and takes the lines before the first header; it may stay
// empty, and -U:File-Level selects it.
std::vector<Stanza> SplitStanzas(const std::vector<std::string>& lines) {
  std::vector<Stanza> stanzas(1);
  stanzas[0].head = {"File-Level", ""};
  for (const auto& line : lines) {
    std::string bracket;
    if (IsHeader(line, &bracket)) {
      // The new stanza is opened before its header line is stored, so the header becomes lines[0],
      // which ModifyHeader reads and replaces.
      stanzas.push_back({HeadOf(line, bracket), {}});
    }
    stanzas.back().lines.push_back(line);
  }
  return stanzas;
}

// Appends the edited lines to out, one operation per call. A new property goes before the first
// line with the same key, or before the first non-comment line that follows a comment naming the
// key, or else at the end. With key "port" and value "81", the lines "#port 80" and "host a"
// become "#port 80", "port 81", "host a".
void ProcessLines(const UtilOptions& o, int operation, const std::vector<std::string>& lines,
                  std::string& out) {
  const char* pattern = o.format == FormatStanza ? kStanzaPattern : kFlatPattern;
  const std::string newLine = PropertyLine(o, o.key, o.value);
  bool written = false;
  bool keySeen = false;
  for (const auto& line : lines) {
    // Headers are left out of a listing because EditStanzas prints the qualifier itself.
    if (operation == OpList && IsHeader(line, nullptr)) continue;
    Captures kv(line.size(), 2);
    Scan(pattern, line, kv);
    const std::string lineKey = kv.get(0);
    const std::string lineValue = kv.get(1);

    Captures comment(line.size(), 1);
    // "#" is among the separators, so a line such as "####" has no token and counts as a comment.
    // A blank line has no token either but lacks the "#", so it is not one.
    const bool hasToken = CountTokens(line.c_str(), " \r\t#", 0) > 0;
    const bool isComment = (Scan(kCommentPattern, line, comment) > 0 || !hasToken) &&
                           line.find('#') != std::string::npos;
    if (isComment && !o.key.empty() && line.find(o.key) != std::string::npos) keySeen = true;
    const bool keyMatches = !o.key.empty() && SameText(lineKey, o.key);

    switch (operation) {
      case OpAdd:
        // written limits the insertion to one place. The line that matched is still copied below,
        // so an existing property with this key stays and now follows the new one.
        if (!written && (keyMatches || (keySeen && !isComment))) {
          out += newLine + "\n";
          written = true;
        }
        out += line + "\n";
        break;
      case OpModify:
        // Every line with the key is rewritten, with the key spelled as in the file. The line is
        // built from key and value alone, so a comment behind the value is not carried over;
        // without a match nothing changes.
        if (keyMatches) {
          out += PropertyLine(o, lineKey, o.value) + "\n";
        } else {
          out += line + "\n";
        }
        break;
      case OpDelete:
        // Without a value every property with this key goes; with one, just those that have this
        // value, so a single entry of a repeated key can be removed.
        if (keyMatches && (o.value.empty() || SameText(lineValue, o.value)) && !isComment && hasToken) {
          break;
        }
        out += line + "\n";
        break;
      case OpList:
        // An empty key lists every property; otherwise the filter is the same as for deleting.
        if (!isComment && hasToken &&
            (o.key.empty() || (keyMatches && (o.value.empty() || SameText(lineValue, o.value))))) {
          out += PropertyLine(o, lineKey, lineValue) + "\n";
        }
        break;
      default:
        out += line + "\n";
        break;
    }
  }
  if (operation == OpAdd && !written) out += newLine + "\n";
}

void CopyLines(const std::vector<std::string>& lines, std::string& out) {
  for (const auto& line : lines) out += line + "\n";
}

// A Junction, SSO, Local or Remote stanza whose header carries the key: the header is rewritten
// and the rest of the stanza stays. True when that applied.
bool ModifyHeader(const UtilOptions& o, const Stanza& s, std::string& out) {
  const std::string& type = s.head.type;
  const std::string& key = o.key;
  std::string header;
  if (SameText(type, "Junction") &&
      (SameText(key, "branch") || SameText(key, "path") || SameText(key, "route"))) {
    JunctionParts j;
    // HeadOf also accepts a junction header without a route, which ParseJunctionHeader does not.
    // Its parts then come from the qualifier: "b:/p" splits at the first colon into branch "b" and
    // path "/p", and without a colon the whole text is the path.
    if (!ParseJunctionHeader(s.lines[0], j)) {
      // The form without a route, "[Junction: branch:path]".
      std::string q = s.head.qualifier;
      size_t colon = q.find(':');
      j.branch = colon == std::string::npos ? "" : q.substr(0, colon);
      j.path = colon == std::string::npos ? q : q.substr(colon + 1);
      j.route = "";
    }
    if (SameText(key, "branch")) j.branch = o.value;
    if (SameText(key, "path")) j.path = o.value;
    if (SameText(key, "route")) j.route = o.value;
    // The type is written as given on the command line. join_qualifier leaves out the separator of
    // an empty branch or route, so setting one to nothing removes it cleanly.
    header = HeaderLine(o.selected.type, join_qualifier(j.branch, j.path, j.route), o.headerStyle);
  } else if ((SameText(type, "SSO") && SameText(key, "name")) ||
             ((SameText(type, "Local") || SameText(type, "Remote")) && SameText(key, "branch"))) {
    header = HeaderLine(o.selected.type, o.value, o.headerStyle);
  } else {
    return false;
  }
  out += header + "\n";
  for (size_t i = 1; i < s.lines.size(); ++i) out += s.lines[i] + "\n";
  return true;
}

// An empty qualifier in the selection matches every stanza of that type, so one call can edit
// several.
std::string EditStanzas(const UtilOptions& o, const std::vector<std::string>& lines) {
  std::string out;
  bool anySelected = false;
  for (const auto& s : SplitStanzas(lines)) {
    const bool selected = SameText(s.head.type, o.selected.type) &&
                          (o.selected.qualifier.empty() || SameText(s.head.qualifier, o.selected.qualifier));
    if (!selected) {
      // Stanzas that were not selected must be copied, since out becomes the whole new file; a
      // listing shows just what was selected.
      if (o.operation != OpList) CopyLines(s.lines, out);
      continue;
    }
    anySelected = true;
    switch (o.operation) {
      case OpAdd:
        ProcessLines(o, OpAdd, s.lines, out);
        break;
      case OpModify:
        if (!ModifyHeader(o, s, out)) ProcessLines(o, OpModify, s.lines, out);
        break;
      case OpDelete:
        // Without a key nothing is appended, and that is what deletes the whole stanza, header
        // included.
        if (!o.key.empty()) ProcessLines(o, OpDelete, s.lines, out);
        break;
      case OpList:
        // The contents are shown when the selection names a stanza, or for Global and -U.
        // Otherwise just the qualifiers are listed, so "-l -S" gives the names of the SSO stanzas.
        if (!o.selected.qualifier.empty() || SameText(s.head.type, "Global") || o.stanzaKind == 2) {
          if (o.key.empty()) out += s.head.qualifier + "\n--------------------\n";
          ProcessLines(o, OpList, s.lines, out);
        } else {
          out += s.head.qualifier + "\n";
        }
        break;
      default:
        CopyLines(s.lines, out);  // without an operation nothing is dropped
        break;
    }
  }
  // Adding to a stanza that does not exist creates it at the end of the file; without a key it
  // gets its header and no property.
  if (o.operation == OpAdd && !anySelected) {
    out += "\n" + HeaderLine(o.selected.type, o.selected.qualifier, o.headerStyle) + "\n\n";
    if (!o.key.empty()) out += PropertyLine(o, o.key, o.value) + "\n";
  }
  return out;
}

// Lines are stored without their "\n" or "\r\n", and the editing code ends them with "\n". pending
// marks a last line that had no line end, so "a\nb" gives two lines, and "a\n" gives one without
// an empty line behind it.
bool ReadLines(FILE* f, std::vector<std::string>& lines) {
  std::string line;
  int c;
  bool pending = false;
  while ((c = std::getc(f)) != EOF) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
      pending = false;
    } else {
      line.push_back(static_cast<char>(c));
      pending = true;
    }
  }
  // getc returns EOF for a read error as well as at the end. Without this check a file read
  // halfway would be written back cut short.
  if (std::ferror(f)) return false;
  if (pending) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on from
  // where it stopped.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces `path` by `text` through a temporary file in the same folder, so a failure at any
// point leaves the old file whole. The new file keeps the mode (and, as root, the owner) of the
// file it replaces, or of `modeFrom` when it is new.
bool ReplaceFile(const std::string& path, const std::string& modeFrom, const std::string& text,
                 std::string& error) {
  std::string target = path;
  char resolved[PATH_MAX];
  struct stat linkInfo;
  if (::lstat(path.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode) &&
      ::realpath(path.c_str(), resolved) != nullptr) {
    target = resolved;  // rewrite the file a link points to, not the link
  }
  struct stat info;
  bool haveInfo = ::stat(target.c_str(), &info) == 0 || ::stat(modeFrom.c_str(), &info) == 0;
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  // A file directly under the root, such as "/conf", has its slash at 0, which leaves the folder
  // name empty.
  if (dir.empty()) dir = "/";
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // rename cannot move a file to another file system, so the temporary file has to start out
  // beside its target.
  std::string tmpl = dir + "/." + base + ".XXXXXX";
  std::vector<char> tmp(tmpl.begin(), tmpl.end());
  tmp.push_back('\0');
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    error = "Could Not Open Output File " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  if (haveInfo) {
    // mkstemp creates the file for its owner alone; without this step other readers of the old
    // file would lose access to the new one.
    ok = ::fchmod(fd, info.st_mode & 07777) == 0;
    if (ok && ::geteuid() == 0) ok = ::fchown(fd, info.st_uid, info.st_gid) == 0;
  }
  // The data is forced to disk before the rename, or a crash could leave the final name on a file
  // whose contents were not yet written.
  ok = ok && WriteAll(fd, text) && ::fsync(fd) == 0;
  // Saved at once, because close and unlink below may change errno.
  int reason = ok ? 0 : errno;
  // close can still report a write error; it is recorded just when nothing failed earlier, so the
  // first cause is the one shown.
  if (::close(fd) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  if (ok && ::rename(tmp.data(), target.c_str()) != 0) {
    ok = false;
    reason = errno;
  }
  if (!ok) {
    ::unlink(tmp.data());
    error = "Problem writing file " + path + ": " + (reason != 0 ? std::strerror(reason) : "write error");
    return false;
  }
  return true;
}

}  // namespace

// ("b", "/p", "r") gives "b:/p=r" and ("", "/p", "") gives "/p". Stanzas are matched on this text,
// so the file side and the command line must both use it.
std::string join_qualifier(const std::string& a, const std::string& b, const std::string& c) {
  if (a.empty() && b.empty() && c.empty()) return "";
  std::string q;
  if (!a.empty()) q = a + ":";
  q += b;
  if (!c.empty()) q += "=" + c;
  return q;
}

// Works in two phases. Up to the operation letter the options name files and format; behind it
// everything is a selector, so an -f after -a is refused. args[0] is the program name and is
// skipped.
bool ParseUtilOptions(const std::vector<std::string>& args, UtilOptions& o) {
  if (args.size() < 2) return false;
  size_t i = 1;
  // Takes the next word unless it is an option or missing; then it empties the target, so an
  // earlier value does not linger.
  auto nextValue = [&](std::string& into) {
    if (i + 1 < args.size() && !IsOption(args[i + 1])) {
      into = args[++i];
      return true;
    }
    into.clear();
    return false;
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!IsOption(a)) return false;
    char letter = a[1];
    if (o.operation != OpNone) {
      // Selectors, to the end of the command line.
      switch (letter) {
        case 'G':
          o.selected = {"Global", ""};
          o.headerStyle = 1;
          break;
        case 'J': {
          std::string w[3];
          int n = 0;
          while (n < 3 && nextValue(w[n])) ++n;
          o.selected.type = "Junction";
          // Three words give "b:/p=r" and two are joined as path and route, "/p=r". A single word
          // is taken as it stands, so a complete qualifier can be given in one piece.
          if (n == 3) o.selected.qualifier = join_qualifier(w[0], w[1], w[2]);
          else if (n == 2) o.selected.qualifier = join_qualifier("", w[0], w[1]);
          else o.selected.qualifier = w[0];
          break;
        }
        case 'L':
        case 'R':
        case 'S':
          o.selected.type = letter == 'L' ? "Local" : letter == 'R' ? "Remote" : "SSO";
          nextValue(o.selected.qualifier);
          break;
        case 'U': {
          if (a.size() < 4 || a[2] != ':') return false;
          o.selected = {a.substr(3), ""};
          o.headerStyle = 1;
          o.stanzaKind = 2;
          break;
        }
        case 'P': {
          // The first word is the key and the rest form the value, joined by single blanks: "-P
          // greeting hello world" gives "hello world". The next option ends the value.
          nextValue(o.key);
          std::string word, joined;
          while (nextValue(word)) joined += (joined.empty() ? "" : " ") + word;
          o.value = joined;
          break;
        }
        case 'I':
          // The value comes from standard input, so that secrets stay off the command line.
          o.valueFromStdin = true;
          break;
        default:
          return false;
      }
      continue;
    }
    switch (letter) {
      case 'f':
        if (i + 1 >= args.size()) return false;
        o.inputPath = args[++i];
        o.haveInput = true;
        break;
      case 't':
        if (i + 1 >= args.size()) return false;
        o.outputPath = args[++i];
        break;
      case 'g': o.format = FormatFlat; break;
      case 'o': o.format = FormatStanza; break;
      case 'u': o.format = FormatStanzaFlatLines; break;
      case 'v': break;
      case 'a': o.operation = OpAdd; break;
      case 'm': o.operation = OpModify; break;
      case 'd': o.operation = OpDelete; break;
      case 'l': o.operation = OpList; break;
      default: return false;  // "-?" and every unknown letter
    }
  }
  // A missing operation is no error here; the lines are then copied without an edit.
  if (!o.haveInput || o.format == FormatNone) return false;
  o.linePattern = o.format == FormatStanza ? kStanzaPattern : kFlatPattern;
  return true;
}

std::string EditLines(const UtilOptions& o, const std::vector<std::string>& lines) {
  std::string out;
  // A flat file has no stanzas, so the stanza selectors have no effect and just the key and value
  // count.
  if (o.format == FormatFlat) {
    ProcessLines(o, o.operation, lines, out);
    return out;
  }
  return EditStanzas(o, lines);
}

static void PrintSettingsUtilUsage(FILE* to) {
  std::fputs(
      "usage: qltconfigutil -f file [-t out] (-g | -o | -u) (-a | -m | -d | -l) [selectors]\n"
      "  -f file  the settings file to read; -t out  write the result there (default: file)\n"
      "  -g flat file, -o stanza file, -u stanza file with flat lines\n"
      "  -a add, -m modify, -d delete, -l list\n"
      "  selectors: -G | -J [branch [path [route]]] | -L [name] | -R [name] | -S [name]\n"
      "             | -U:name, then -P key [value words], -I (value from standard input)\n"
      "  -h, --help  this text\n",
      to);
}

int RunSettingsUtil(const std::vector<std::string>& args, FILE* in, FILE* out, FILE* err) {
  if (args.size() == 2 && (args[1] == "-h" || args[1] == "--help")) {
    PrintSettingsUtilUsage(out);
    return 0;
  }
  UtilOptions o;
  if (!ParseUtilOptions(args, o)) {
    // The one line scripts read goes to standard output; the fuller usage to standard error.
    std::fprintf(out, "USAGE: %s -?\n", args.empty() ? "qltconfigutil" : args[0].c_str());
    std::fflush(out);
    PrintSettingsUtilUsage(err);
    return 1;
  }
  if (o.valueFromStdin) {
    std::vector<std::string> valueLines;
    if (in == nullptr || !ReadLines(in, valueLines)) {
      std::fprintf(err, "Problem reading value\n");
      return 1;
    }
    // Just the first line is used, and it replaces a value given with -P. Empty input gives an
    // empty value.
    o.value = valueLines.empty() ? "" : valueLines[0];
  }
  FILE* f = std::fopen(o.inputPath.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(err, "Could Not Open File %s: %s\n", o.inputPath.c_str(), std::strerror(errno));
    return 1;
  }
  std::vector<std::string> lines;
  // Cleared first and saved before fclose, which may change it, so the message shows the cause of
  // the read failure and not a leftover.
  errno = 0;
  bool readOk = ReadLines(f, lines);
  const int readErrno = errno;
  std::fclose(f);
  if (!readOk) {
    std::fprintf(err, "Problem reading file %s: %s\n", o.inputPath.c_str(),
                 readErrno != 0 ? std::strerror(readErrno) : "read error");
    return 1;
  }
  // A settings file is text: one with a NUL or another control byte is something else, and an
  // edit would only damage it further.
  size_t offset = 0;
  for (const std::string& line : lines) {
    for (unsigned char c : line) {
      // Taken as unsigned, bytes from 0x80 up pass, so text in UTF-8 or an 8-bit code set is
      // accepted.
      if (c < 0x20 && c != '\t' && c != '\r' && c != '\f' && c != 0x1a) {
        std::fprintf(err, "Problem reading file %s: not a settings file (byte %zu is 0x%02x): give -f a text file\n",
                     o.inputPath.c_str(), offset, c);
        return 1;
      }
      ++offset;
    }
    ++offset;  // its line end
  }
  std::string text = EditLines(o, lines);
  if (o.operation == OpList) {
    // fwrite may merely fill the buffer, so a full disk or a closed pipe can show up as late as
    // the flush.
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
      std::fprintf(err, "Problem writing file (standard output): %s\n", std::strerror(errno));
      return 1;
    }
    return 0;
  }
  std::string error;
  const std::string& target = o.outputPath.empty() ? o.inputPath : o.outputPath;
  // A folder, device, pipe or link named by -t is never written through or replaced.
  struct stat targetStat;
  // lstat looks at a link itself rather than at what it points to. A name that does not exist yet
  // passes and is created; without -t the check is skipped, and ReplaceFile follows a link given
  // with -f.
  if (!o.outputPath.empty() && lstat(target.c_str(), &targetStat) == 0 && !S_ISREG(targetStat.st_mode)) {
    std::fprintf(err, "Could Not Open Output File %s: not a regular file\n", target.c_str());
    return 1;
  }
  if (!ReplaceFile(target, o.inputPath, text, error)) {
    std::fprintf(err, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
