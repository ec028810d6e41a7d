/*
 * Reads, edits and writes a stanza-structured settings file held in memory as an ordered list of
 * stanzas, each an ordered list of key and value pairs. Reading loads the whole file, then parses
 * it line by line; writing checks the entries, formats them and replaces the file in one rename.
 * Comments and blank lines are dropped by the parser, so reading a file and writing it back loses
 * them. Failures return false with a message in err.
 */
#include "platform/policy/policy_cfgfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace policy {

namespace {

// Folds only ASCII letters, independent of locale; bytes from 0x80 up must match exactly.
bool EqualNoCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string Trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Tab is the one control character let through. Bytes from 0x80 up pass, so UTF-8 text is
// accepted.
bool ValidText(const std::string &s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

// The search goes on through later stanzas of the same name when an earlier one lacks the key. The
// pointer refers into this object, so changing the stanzas may invalidate it.
const std::string *CfgFile::Get(const std::string &stanza, const std::string &key) const {
  for (const auto &s : stanzas) {
    if (!EqualNoCase(s.name, stanza)) continue;
    for (const auto &e : s.entries)
      if (EqualNoCase(e.first, key)) return &e.second;
  }
  return nullptr;
}

void CfgFile::Set(const std::string &stanza, const std::string &key, const std::string &value) {
  for (auto &s : stanzas) {
    if (!EqualNoCase(s.name, stanza)) continue;
    for (auto &e : s.entries)
      if (EqualNoCase(e.first, key)) {
        e.second = value;
        return;
      }
    // Added to the first stanza of that name, which Get searches first, so the new value wins even
    // if a later duplicate stanza holds the key.
    s.entries.emplace_back(key, value);
    return;
  }
  stanzas.push_back(CfgStanza{stanza, {{key, value}}});
}

// Clears out first; after a failure it keeps what was parsed before the bad line.
bool ParseCfgText(const std::string &text, CfgFile *out, std::string *err) {
  out->stanzas.clear();
  size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(pos, end - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    ++lineNo;
    // Must come before ValidText, which would refuse the carriage return of a CRLF line ending.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string where = "line " + std::to_string(lineNo);
    if (line.size() > kMaxCfgLine) {
      *err = where + " is too long";
      return false;
    }
    if (!ValidText(line)) {
      *err = where + " holds a control character";
      return false;
    }
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      // The size test refuses "[]"; "[ ]" passes here and fails below once its name is trimmed to
      // nothing.
      if (t.back() != ']' || t.size() < 3) {
        *err = where + ": a stanza header must be \"[name]\"";
        return false;
      }
      std::string name = Trim(t.substr(1, t.size() - 2));
      if (name.empty()) {
        *err = where + ": empty stanza name";
        return false;
      }
      out->stanzas.push_back(CfgStanza{name, {}});
      continue;
    }
    // Splits at the first '=', so "a = b=c" gives key "a" and value "b=c".
    size_t eq = t.find('=');
    if (eq == std::string::npos || eq == 0) {
      *err = where + ": expected \"key = value\"";
      return false;
    }
    if (out->stanzas.empty()) {
      *err = where + ": a value before the first stanza";
      return false;
    }
    std::string key = Trim(t.substr(0, eq));
    if (key.empty()) {
      *err = where + ": empty key";
      return false;
    }
    out->stanzas.back().entries.emplace_back(key, Trim(t.substr(eq + 1)));
  }
  return true;
}

bool ReadCfgFile(const std::string &path, CfgFile *out, std::string *err) {
  FILE *f = fopen(path.c_str(), "re");
  if (!f) {
    *err = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    // Exactly 1048576 bytes still pass. Testing after each chunk bounds the memory an oversized
    // file can take.
    if (text.size() > (1u << 20)) {
      fclose(f);
      *err = path + " is too large";
      return false;
    }
  }
  // Has to be asked before fclose, since the stream is gone afterwards.
  bool readError = ferror(f) != 0;
  fclose(f);
  if (readError) {
    *err = "cannot read " + path;
    return false;
  }
  std::string perr;
  if (!ParseCfgText(text, out, &perr)) {
    *err = path + ": " + perr;
    return false;
  }
  return true;
}

std::string FormatCfg(const CfgFile &cfg) {
  std::string s;
  for (size_t i = 0; i < cfg.stanzas.size(); ++i) {
    if (i) s += "\n";
    s += "[" + cfg.stanzas[i].name + "]\n";
    for (const auto &e : cfg.stanzas[i].entries) s += e.first + " = " + e.second + "\n";
  }
  return s;
}

bool WriteCfgFile(const std::string &path, const CfgFile &cfg, std::string *err) {
  // A line break in an entry would read back as extra lines, and a '=' in a key would move the
  // split, so both are refused before any file is touched.
  for (const auto &s : cfg.stanzas)
    for (const auto &e : s.entries)
      if (!ValidText(e.first) || !ValidText(e.second) || e.first.find('=') != std::string::npos) {
        *err = "invalid value for " + e.first;
        return false;
      }
  std::string text = FormatCfg(cfg);
  std::string tmp = path + ".tmpXXXXXX";
  // Replaces the X's in tmp with the name chosen, which rename and unlink use later.
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) {
    *err = "cannot create a file beside " + path + ": " + strerror(errno);
    return false;
  }
  bool ok = fchmod(fd, 0600) == 0;
  size_t off = 0;
  while (ok && off < text.size()) {
    // A write may take only part of the text; off advances by what was taken and the loop sends
    // the rest.
    ssize_t w = write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else off += static_cast<size_t>(w);
  }
  // Flushed before the rename, so that a crash does not leave path naming a file whose contents
  // never reached the disk.
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    *err = "cannot write " + path + ": " + strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace policy
