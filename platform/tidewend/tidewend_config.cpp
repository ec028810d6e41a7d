/*
 * Turns the text of a configuration file into a TwConfig, and matches URLs against the kind of
 * template its rules hold. TwLoadConfig reads the file and hands the text to TwParseConfig, which
 * goes line by line: comment stripped, words split, the first word choosing the directive. An open
 * Protection block is the parsing state that carries over from line to line. A bad line adds an
 * error and parsing goes on, so one run can report several; checks that need the whole file follow
 * the loop. TwMatchTemplate and TwSubstitute form a pair: one captures what '*' stood for, the
 * other puts it into a target.
 */
#include "platform/tidewend/tidewend_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Changes A-Z only and ignores the locale, so directive names compare the same wherever the server
// runs.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    // Both must end together: "Port" against "Ports" stops at index 4 with one letter left over
    // and is unequal.
    return i == a.size() && b[i] == '\0';
}

std::string Lower(const std::string& s) {
    std::string r(s);
    for (char& c : r) c = LowerAscii(c);
    return r;
}

// Words separated by blanks; a word may be quoted with '"' to hold blanks.
std::vector<std::string> SplitWords(const std::string& line) {
    // A quote opens a quoted word only at the word's start. "" gives an empty word, which still
    // counts in the directives' word counts.
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size()) break;
        std::string w;
        if (line[i] == '"') {
            size_t end = line.find('"', i + 1);
            // An unclosed quote takes the rest of the line; i then lands past the end, which stops
            // the outer loop.
            if (end == std::string::npos) end = line.size();
            w = line.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            while (i < line.size() && !IsBlank(static_cast<unsigned char>(line[i]))) w += line[i++];
        }
        words.push_back(w);
    }
    return words;
}

// The text after the first word, trimmed: a directive's whole value.
std::string RestAfterFirstWord(const std::string& line) {
    // Works on the raw line rather than on the split words, so blanks inside the value and its
    // quotes stay as written.
    size_t i = 0;
    while (i < line.size() && IsBlank(static_cast<unsigned char>(line[i]))) ++i;
    while (i < line.size() && !IsBlank(static_cast<unsigned char>(line[i]))) ++i;
    while (i < line.size() && IsBlank(static_cast<unsigned char>(line[i]))) ++i;
    size_t end = line.size();
    while (end > i && IsBlank(static_cast<unsigned char>(line[end - 1]))) --end;
    return line.substr(i, end - i);
}

// A '#' that starts a word begins a comment, as the flat settings form writes them.
std::string StripComment(const std::string& line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        // A '#' inside a word stays, as in /a#b, and so does one between quotes, where blanks and
        // '#' are plain text.
        if (!quoted && line[i] == '#' && (i == 0 || IsBlank(static_cast<unsigned char>(line[i - 1]))))
            return line.substr(0, i);
    }
    return line;
}

// Digits only, so signs, blanks and hexadecimal are refused before strtol sees them. *out is
// written only on success.
bool ParseInt(const std::string& s, long lo, long hi, long* out) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // strtol reports overflow through errno alone and does not clear it on success, so an old
    // value must not be left there.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ParseYesNo(const std::string& s, bool* out) {
    if (EqualNoCase(s, "yes") || EqualNoCase(s, "on")) { *out = true; return true; }
    if (EqualNoCase(s, "no") || EqualNoCase(s, "off")) { *out = false; return true; }
    return false;
}

// "library:function": the library path is everything before the last ':'.
bool SplitBinding(const std::string& word, std::string* library, std::string* function) {
    // The last colon splits, so "/opt/a:b.so:init" gives "/opt/a:b.so" and "init". An empty half
    // is refused: neither ":init" nor "a.so:" passes.
    size_t colon = word.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= word.size()) return false;
    *library = word.substr(0, colon);
    *function = word.substr(colon + 1);
    return true;
}

// Relative paths count from the configuration file's folder, not from the process's working
// folder. This needs cfg.dir, which TwParseConfig sets before it reads the first line.
std::string Resolve(const TwConfig& cfg, const std::string& p) {
    if (p.empty() || p[0] == '/' || cfg.dir.empty()) return p;
    return cfg.dir + "/" + p;
}

}  // namespace

bool TwMatchTemplate(const std::string& tmpl, const std::string& url, std::string* star) {
    size_t pos = tmpl.find('*');
    if (pos == std::string::npos) {
        if (tmpl != url) return false;
        if (star) star->clear();
        return true;
    }
    const std::string prefix = tmpl.substr(0, pos);
    const std::string suffix = tmpl.substr(pos + 1);
    // Keeps prefix and suffix from sharing characters: "/a*a" must not match "/a", where the one
    // 'a' would serve both. It also keeps the subtractions below from wrapping.
    if (url.size() < prefix.size() + suffix.size()) return false;
    if (url.compare(0, prefix.size(), prefix) != 0) return false;
    if (url.compare(url.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    if (star) *star = url.substr(prefix.size(), url.size() - prefix.size() - suffix.size());
    return true;
}

std::string TwSubstitute(const std::string& target, const std::string& star) {
    size_t pos = target.find('*');
    if (pos == std::string::npos) return target;
    return target.substr(0, pos) + star + target.substr(pos + 1);
}

// Expects a fresh cfg: lists are appended to and settings the text does not name keep their
// values. After false, cfg is filled in part.
bool TwParseConfig(const std::string& text, const std::string& path, TwConfig* cfg,
                   std::vector<std::string>* errors) {
    cfg->path = path;
    size_t slash = path.rfind('/');
    // "/etc/t.conf" gives "/etc", "/t.conf" gives "/", and a bare "t.conf" gives ".".
    cfg->dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
    // The caller's list may already hold messages, so success is judged by whether it grew here.
    const size_t errorsBefore = errors->size();
    // What the file holds reaches the terminal: control bytes and bytes outside ASCII are
    // shown escaped, so a file of binary bytes cannot drive the terminal, and a message stays
    // one line of bounded length.
    auto fail = [&](int line, const std::string& msg) {
        std::string shown;
        for (unsigned char c : msg) {
            // Tested before each byte, and an escape adds four characters: from 199 the text can
            // reach 203, and the dots make 206 at most.
            if (shown.size() >= 200) {
                shown += "...";
                break;
            }
            if (c >= 0x20 && c < 0x7f) {
                shown.push_back(static_cast<char>(c));
            } else {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\x%02x", c);
                shown += esc;
            }
        }
        errors->push_back(path + ":" + std::to_string(line) + ": " + shown);
    };

    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    // Points into cfg->protections, where another push_back could move the elements. That cannot
    // happen while it is set, because lines inside a block never reach the Protection branch.
    TwProtection* block = nullptr;
    int directives = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        // Checked before splitting, since a NUL would end the text early in C string calls such as
        // strtol.
        if (raw.find('\0') != std::string::npos) {
            fail(lineNo, "NUL byte in line");
            continue;
        }
        const std::string line = StripComment(raw);
        std::vector<std::string> w = SplitWords(line);
        if (w.empty()) continue;
        // Counts unknown directives and lines inside a block too; only blank, comment and NUL
        // lines are left out.
        ++directives;
        const std::string& d = w[0];

        if (block) {
            if (d == "}") {
                block = nullptr;
            } else if (EqualNoCase(d, "ServerId") && w.size() >= 2) {
                block->serverId = RestAfterFirstWord(line);
            } else if (EqualNoCase(d, "AuthType") && w.size() == 2) {
                if (!EqualNoCase(w[1], "Basic")) fail(lineNo, "unsupported AuthType '" + w[1] + "'");
                block->authType = w[1];
            } else if (EqualNoCase(d, "Mask") && w.size() >= 2) {
                block->mask = RestAfterFirstWord(line);
                // No user or group files exist here: the plug-in decides who gets in.
                if (block->mask != "All@(*)") fail(lineNo, "unsupported Mask '" + block->mask + "'");
            } else {
                fail(lineNo, "unknown directive '" + d + "' in Protection block");
            }
            continue;
        }

        const size_t n = w.size();
        long num = 0;
        if (EqualNoCase(d, "Port")) {
            // ParseInt's range makes the narrowing cast below lossless. On an error the field
            // keeps its earlier value; the numeric settings after this one follow the same
            // pattern.
            if (n != 2 || !ParseInt(w[1], 0, 65535, &num)) fail(lineNo, "Port needs a number 0-65535");
            else cfg->port = static_cast<int>(num);
        } else if (EqualNoCase(d, "BindAddress")) {
            if (n != 2) fail(lineNo, "BindAddress needs one address");
            else cfg->bindAddress = w[1];
        } else if (EqualNoCase(d, "MaxActiveThreads")) {
            if (n != 2 || !ParseInt(w[1], 1, 4096, &num)) fail(lineNo, "MaxActiveThreads needs a number 1-4096");
            else cfg->maxActiveThreads = static_cast<int>(num);
        } else if (EqualNoCase(d, "MaxBodySize")) {
            if (n != 2 || !ParseInt(w[1], 0, LONG_MAX, &num)) fail(lineNo, "MaxBodySize needs a byte count");
            else cfg->maxBodySize = static_cast<size_t>(num);
        } else if (EqualNoCase(d, "RequestHeadTimeout")) {
            if (n != 2 || !ParseInt(w[1], 1, 3600, &num)) fail(lineNo, "RequestHeadTimeout needs seconds 1-3600");
            else cfg->requestHeadTimeout = static_cast<int>(num);
        } else if (EqualNoCase(d, "KeepAliveTimeout")) {
            if (n != 2 || !ParseInt(w[1], 1, 3600, &num)) fail(lineNo, "KeepAliveTimeout needs seconds 1-3600");
            else cfg->keepAliveTimeout = static_cast<int>(num);
        } else if (EqualNoCase(d, "ProxyTimeout")) {
            if (n != 2 || !ParseInt(w[1], 1, 3600, &num)) fail(lineNo, "ProxyTimeout needs seconds 1-3600");
            else cfg->proxyTimeout = static_cast<int>(num);
        } else if (EqualNoCase(d, "ServerInit") || EqualNoCase(d, "PreExit") ||
                   EqualNoCase(d, "ServerTerm")) {
            TwStepRef ref;
            ref.line = lineNo;
            const bool init = EqualNoCase(d, "ServerInit");
            // Only ServerInit may carry more than the binding, so a trailing word after PreExit or
            // ServerTerm is an error rather than being dropped silently.
            if (n < 2 || (!init && n != 2) || !SplitBinding(w[1], &ref.library, &ref.function)) {
                fail(lineNo, d + " needs library:function" + (init ? " [argument]" : ""));
                continue;
            }
            ref.library = Resolve(*cfg, ref.library);
            if (init) {
                // The argument is the rest of the line after the binding, as written.
                std::string rest = RestAfterFirstWord(line);
                // For "ServerInit a.so:init /etc/app.conf level 3", rest starts at the binding;
                // cutting at its first blank and skipping the blanks leaves "/etc/app.conf level
                // 3".
                size_t sp = rest.find_first_of(" \t");
                if (sp != std::string::npos) {
                    rest = rest.substr(sp);
                    size_t b = rest.find_first_not_of(" \t");
                    ref.argument = b == std::string::npos ? "" : rest.substr(b);
                }
                cfg->serverInit.push_back(ref);
            } else if (EqualNoCase(d, "PreExit")) {
                cfg->preExit.push_back(ref);
            } else {
                cfg->serverTerm.push_back(ref);
            }
        } else if (EqualNoCase(d, "Authorization")) {
            TwStepRef ref;
            ref.line = lineNo;
            // The template comes first here, so the binding is the third word, unlike in the steps
            // above.
            if (n != 3 || !SplitBinding(w[2], &ref.library, &ref.function)) {
                fail(lineNo, "Authorization needs a URL template and library:function");
                continue;
            }
            ref.tmpl = w[1];
            ref.library = Resolve(*cfg, ref.library);
            cfg->authorization.push_back(ref);
        } else if (EqualNoCase(d, "Datamorph")) {
            TwDatamorphRef ref;
            ref.line = lineNo;
            std::vector<std::string> parts;
            if (n == 2) {
                std::string v = w[1];
                size_t start = 0;
                // library:open:write:close:error; the library path itself has no ':'.
                for (size_t i = 0; i <= v.size(); ++i) {
                    // The turn at i == v.size() stands in for a closing colon and stores the last
                    // part; without it "a.so:o:w:c:e" would give four parts, not five.
                    if (i == v.size() || v[i] == ':') {
                        parts.push_back(v.substr(start, i - start));
                        start = i + 1;
                    }
                }
            }
            if (parts.size() != 5 || parts[0].empty() || parts[1].empty() || parts[2].empty() ||
                parts[3].empty() || parts[4].empty()) {
                fail(lineNo, "Datamorph needs library:open:write:close:error");
                continue;
            }
            ref.library = Resolve(*cfg, parts[0]);
            ref.open = parts[1];
            ref.write = parts[2];
            ref.close = parts[3];
            ref.error = parts[4];
            cfg->datamorph.push_back(ref);
        } else if (EqualNoCase(d, "DatamorphedWarning")) {
            bool v = false;
            if (n != 2 || !ParseYesNo(w[1], &v)) fail(lineNo, "DatamorphedWarning needs YES or NO");
            else cfg->datamorphedWarning = v;
        } else if (EqualNoCase(d, "Pass") || EqualNoCase(d, "Exec") || EqualNoCase(d, "Map") ||
                   EqualNoCase(d, "Service") || EqualNoCase(d, "Fail") || EqualNoCase(d, "Proxy")) {
            TwRule r;
            r.line = lineNo;
            r.tmpl = n >= 2 ? w[1] : "";
            r.target = n >= 3 ? w[2] : "";
            if (EqualNoCase(d, "Pass")) r.kind = TW_RULE_PASS;
            else if (EqualNoCase(d, "Exec")) r.kind = TW_RULE_EXEC;
            else if (EqualNoCase(d, "Map")) r.kind = TW_RULE_MAP;
            else if (EqualNoCase(d, "Service")) r.kind = TW_RULE_SERVICE;
            else if (EqualNoCase(d, "Fail")) r.kind = TW_RULE_FAIL;
            else r.kind = TW_RULE_PROXY;
            // Proxy may stand without a target. Fail must, and is held to exactly two words below.
            const bool needsTarget = r.kind == TW_RULE_PASS || r.kind == TW_RULE_EXEC ||
                                     r.kind == TW_RULE_MAP || r.kind == TW_RULE_SERVICE;
            if (r.tmpl.empty() || n > 3 || (needsTarget && r.target.empty()) ||
                (r.kind == TW_RULE_FAIL && n != 2)) {
                fail(lineNo, d + (needsTarget ? " needs a URL template and a target"
                                              : " needs a URL template"));
                continue;
            }
            // Equal positions mean one '*' or, with npos on both sides, none. TwMatchTemplate
            // splits at the first '*' and would take a second one literally.
            if (r.tmpl.find('*') != r.tmpl.rfind('*')) {
                fail(lineNo, "a template holds at most one '*'");
                continue;
            }
            if (r.kind == TW_RULE_SERVICE) {
                std::string lib, fn;
                std::string t = r.target;
                // A closing '*' is not part of the function's name: "a.so:run*" is stored as
                // "a.so:run" with the library path resolved.
                if (!t.empty() && t.back() == '*') t.pop_back();
                if (!SplitBinding(t, &lib, &fn)) {
                    fail(lineNo, "Service needs library:function");
                    continue;
                }
                r.target = Resolve(*cfg, lib) + ":" + fn;
            } else if (r.kind == TW_RULE_PASS || r.kind == TW_RULE_EXEC) {
                r.target = Resolve(*cfg, r.target);
            }
            cfg->rules.push_back(r);
        } else if (EqualNoCase(d, "AddType")) {
            if (n < 3) {
                fail(lineNo, "AddType needs an extension and a content type");
                continue;
            }
            std::string ext = w[1];
            // Everything before the first dot goes: "*.tar.gz" becomes ".tar.gz", and "html"
            // becomes ".html". Keys are lower case, so a lookup must lower its extension too; a
            // later AddType for the same one replaces the earlier.
            size_t dot = ext.find('.');
            ext = dot == std::string::npos ? "." + ext : ext.substr(dot);
            cfg->types[Lower(ext)] = w[2];
        } else if (EqualNoCase(d, "Protection")) {
            // The brace must be a word of its own on this line; "Protection name{" is refused.
            if (n != 3 || w[2] != "{") {
                fail(lineNo, "Protection needs a name and '{'");
                continue;
            }
            TwProtection p;
            p.name = w[1];
            p.line = lineNo;
            cfg->protections.push_back(p);
            // Set after the push_back, so the lines that follow fill the stored element and not
            // the local copy.
            block = &cfg->protections.back();
        } else if (EqualNoCase(d, "Protect")) {
            if (n != 3) {
                fail(lineNo, "Protect needs a URL template and a protection name");
                continue;
            }
            TwProtect p;
            p.tmpl = w[1];
            p.protection = w[2];
            p.line = lineNo;
            cfg->protects.push_back(p);
        } else if (EqualNoCase(d, "TraceLog") || EqualNoCase(d, "ErrorLog") ||
                   EqualNoCase(d, "SSLCertFile") || EqualNoCase(d, "SSLKeyFile") ||
                   EqualNoCase(d, "SSLClientCAFile")) {
            if (n != 2) {
                fail(lineNo, d + " needs one path");
                continue;
            }
            // These paths are only resolved here; whether the files exist or can be read is not
            // checked while parsing.
            std::string p = Resolve(*cfg, w[1]);
            if (EqualNoCase(d, "TraceLog")) cfg->traceLog = p;
            else if (EqualNoCase(d, "ErrorLog")) cfg->errorLog = p;
            else if (EqualNoCase(d, "SSLCertFile")) cfg->sslCertFile = p;
            else if (EqualNoCase(d, "SSLKeyFile")) cfg->sslKeyFile = p;
            else cfg->sslClientCaFile = p;
        } else if (EqualNoCase(d, "QOSControl")) {
            if (n != 2) fail(lineNo, "QOSControl needs one value");
            else cfg->qosControl = w[1];
        } else {
            fail(lineNo, "unknown directive '" + d + "'");
        }
    }
    // Reported at the line that opened the block, because the end of the file says nothing about
    // where the brace is lacking.
    if (block) fail(block->line, "Protection block '" + block->name + "' is not closed");
    // Every setting has a default, but a file without one is a wrong or truncated file,
    // never a server to start on port 80.
    if (directives == 0) errors->push_back(path + ": holds no settings");

    // Done after the loop so that a Protect may stand above the Protection it names. Names are
    // compared with case, unlike directives.
    for (const TwProtect& p : cfg->protects) {
        bool found = false;
        for (const TwProtection& q : cfg->protections) found = found || q.name == p.protection;
        if (!found) fail(p.line, "Protect names an unknown protection '" + p.protection + "'");
    }
    // A certificate or a key alone is an error. No single line is to blame for the pair, so the
    // message carries the number of the last line read.
    if (cfg->sslCertFile.empty() != cfg->sslKeyFile.empty())
        fail(lineNo, "SSLCertFile and SSLKeyFile go together");
    if (!cfg->sslClientCaFile.empty() && cfg->sslCertFile.empty())
        fail(lineNo, "SSLClientCAFile needs SSLCertFile and SSLKeyFile");
    // Filled in last, so an empty value still meant "not set" during parsing.
    if (cfg->traceLog.empty()) cfg->traceLog = cfg->dir + "/tidewend-trace.log";
    if (cfg->errorLog.empty()) cfg->errorLog = cfg->dir + "/tidewend-error.log";
    return errors->size() == errorsBefore;
}

bool TwLoadConfig(const std::string& path, TwConfig* cfg, std::vector<std::string>* errors) {
    struct stat st;
    // A folder opens and reads as an empty file.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errors->push_back(path + ": is a folder, not a configuration file");
        return false;
    }
    // A stream open need not set errno, and stat may have left a value there. Clearing it keeps an
    // unrelated reason out of the message.
    errno = 0;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        const int reason = errno;
        errors->push_back(path + ": cannot be opened" +
                          (reason != 0 ? std::string(": ") + std::strerror(reason) : std::string()));
        return false;
    }
    std::ostringstream ss;
    // An empty file gives an empty string here, which TwParseConfig refuses as holding no
    // settings.
    ss << f.rdbuf();
    return TwParseConfig(ss.str(), path, cfg, errors);
}
