/*
 * Runs the tool's child programs, decides where their output goes, and keeps the log. runcommand
 * turns a form into process options, logs the command line before or after the run where the form
 * asks for it, and on failure stores a cause that takefailurecause hands out once. runandcapture
 * and runandfindtoken build on it to read a program's output. The settings functions at the end go
 * through SetFlatKey, which quotes the value, lists the key to choose between modify and add, and
 * starts the edit without runcommand.
 */
#include "config/ConfigCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Appends text to the log with one write, so the order of the tool's lines and the children's
// output in the file is the order in which they happened.
void AppendLog(const std::string& path, const std::string& text) {
    if (path.empty()) return;
    // O_APPEND puts each write at the current end of the file, also when a child has just added
    // lines. The mode 0600 counts only when this call creates the file.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND;
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

// The size of the log now, -1 when it cannot be read.
off_t LogSize(const std::string& path) {
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return -1;
    return st.st_size;
}

// The log's text from the offset on, at most the last 4 KiB of it.
std::string LogTail(const std::string& path, off_t from) {
    off_t size = LogSize(path);
    if (from < 0 || size <= from) return "";
    // A command that grew the log from 1000 to 10000 bytes gives the bytes from 5904 on.
    if (size - from > 4096) from = size - 4096;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string out(static_cast<size_t>(size - from), '\0');
    ssize_t n = ::pread(fd, &out[0], out.size(), from);
    ::close(fd);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// One slot: a later failure overwrites it, a later success leaves it alone, and takefailurecause
// empties it.
std::string gFailureCause;

}  // namespace

std::string takefailurecause() {
    std::string cause;
    cause.swap(gFailureCause);
    return cause;
}

void logline(const ConfigState& cs, const std::string& text, bool separator) {
    std::string out;
    if (separator) out += "-----------------------------\n";
    out += text;
    out += "\n";
    AppendLog(cs.ERRORLOG, out);
}

void startlog(const ConfigState& cs) {
    std::string rule(51, '=');
    char when[128] = "";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm)) std::strftime(when, sizeof when, "%A - %m/%d/%Y - %I:%M:%S %p", &tm);
    AppendLog(cs.ERRORLOG, "\n" + rule + "\n" + when + "\n" + rule + "\n");
    // An existing log keeps its old mode; it holds tool output, so tighten it.
    if (!cs.ERRORLOG.empty()) ::chmod(cs.ERRORLOG.c_str(), 0600);
}

int32_t runcommand(const ConfigState& cs, const KwinCommand& cmd, CmdForm form,
                   std::vector<std::string>* lines, const std::string& input) {
    KwinRunOptions options;
    if (!input.empty()) {
        options.feedInput = true;
        options.input = input;
    }
    switch (form) {
        case CMD_LOGGED:
            logline(cs, cmd.ForLog(), true);
            options.output = KWIN_OUTPUT_APPEND;
            options.logPath = cs.ERRORLOG;
            break;
        case CMD_LOGGED_AFTER:
        case CMD_REDIRECTED:
            options.output = KWIN_OUTPUT_APPEND;
            options.logPath = cs.ERRORLOG;
            break;
        case CMD_CAPTURED:
            options.output = KWIN_OUTPUT_CAPTURE;
            break;
        case CMD_PLAIN:
            options.output = KWIN_OUTPUT_INHERIT;
            break;
    }
    // Without a log path the output goes to the console; toLog is then false and the failure cause
    // holds no output.
    if (options.output == KWIN_OUTPUT_APPEND && options.logPath.empty()) {
        options.output = KWIN_OUTPUT_INHERIT;
    }
    std::fflush(stdout);
    const bool toLog = options.output == KWIN_OUTPUT_APPEND;
    // Measured after CMD_LOGGED has written its command line, so the tail read on failure begins
    // with the child's output. When the log cannot be measured, as when it does not exist yet, the
    // tail is taken from offset 0.
    const off_t logStart = toLog ? LogSize(cs.ERRORLOG) : -1;
    KwinRunResult result;
    int32_t rc = KwinRunProcess(cmd, options, &result);
    for (char& c : options.input) c = 0;
    if (form == CMD_LOGGED_AFTER) logline(cs, cmd.ForLog(), true);
    if (rc != KWIN_OK || result.exitCode != 0) {
        // What the command said is in the log only; keep it for the failure message.
        std::string said = toLog ? LogTail(cs.ERRORLOG, logStart < 0 ? 0 : logStart) : "";
        // The command line has just been appended behind the output, so the tail is not the output
        // alone; the cause keeps the command line only.
        if (form == CMD_LOGGED_AFTER) said.clear();
        gFailureCause = cmd.ForLog() + "\n" + said;
        if (rc != KWIN_OK) gFailureCause += "(the program could not be run)\n";
    }
    if (rc != KWIN_OK) {
        if (cs.debugmode) std::printf("\nDEBUG: could not run %s", cmd.ForLog().c_str());
        return -1;
    }
    if (lines) *lines = KwinSplitOutputLines(result.output);
    return result.exitCode;
}

int runandcapture(const ConfigState& cs, const KwinCommand& cmd, std::vector<std::string>* lines,
                  int32_t* status, const std::string& input) {
    std::vector<std::string> got;
    int32_t rc = runcommand(cs, cmd, CMD_CAPTURED, &got, input);
    // The return value speaks of output alone: a program that prints a line and exits with 3 gives
    // 1 here and 3 in *status.
    if (status) *status = rc;
    bool any = false;
    for (const std::string& l : got) {
        if (!l.empty()) any = true;
    }
    if (lines) *lines = std::move(got);
    return any ? 1 : 0;
}

int runandfindtoken(const ConfigState& cs, const KwinCommand& cmd, int position,
                    const std::string& text, int32_t* status, const std::string& input) {
    std::vector<std::string> lines;
    runandcapture(cs, cmd, &lines, status, input);
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        int n = 0;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            if (i >= line.size()) break;
            size_t end = line.find(' ', i);
            if (end == std::string::npos) end = line.size();
            if (++n == position) {
                // compare looks at the line from i on and could run past the token; the length
                // test holds the match inside it. In "ab cd" the text "ab c" fails at position 1,
                // because that token has two characters.
                if (line.compare(i, text.size(), text) == 0 && end - i >= text.size()) return 1;
                break;
            }
            i = end;
        }
    }
    return 0;
}

std::string queryhostname() {
    char buf[256] = "";
    // One byte is held back and set to zero below, since gethostname need not terminate a name it
    // had to cut.
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    buf[sizeof buf - 1] = 0;
    std::string name = buf;
    stripnewline(&name);
    return name;
}

void stripnewline(std::string* text) {
    size_t nl = text->find('\n');
    if (nl != std::string::npos) text->resize(nl);
}

bool quotesettingvalue(const std::string& value, std::string* out) {
    // The length is given because the set contains a NUL, which would otherwise end the string
    // early.
    if (value.find_first_of(std::string("\"\r\n\0", 4)) != std::string::npos) return false;
    if (value.find_first_of(" \t#") != std::string::npos) {
        *out = "\"" + value + "\"";
    } else {
        *out = value;
    }
    return true;
}

namespace {

// Returns 1 before anything runs when a word cannot be quoted. Words are quoted one by one and
// joined with blanks: the words a and b c are written as a "b c".
int32_t SetFlatKey(const ConfigState& cs, int mode, const std::string& key,
                   const std::vector<std::string>& words, const std::string& file, bool secret,
                   bool quoted = false) {
    std::string written;
    for (const std::string& word : words) {
        std::string one;
        if (!quotesettingvalue(word, &one)) return 1;
        if (quoted && one.front() != '"') one = "\"" + one + "\"";
        written += (written.empty() ? "" : " ") + one;
    }
    bool listed = false;
    if (mode != 1) {
        KwinCommand list(cs.ZQRDACONF);
        list.Add("-g").Add("-f").Add(file).Add("-l").Add("-P").Add(key);
        int32_t status = 0;
        listed = runandcapture(cs, list, nullptr, &status) == 1;
        // A listing that could not run looks like an absent key; going on would add a key that may
        // already exist.
        if (status < 0) return 1;
    }
    KwinCommand edit(cs.ZQRDACONF);
    edit.Add("-g").Add("-f").Add(file).Add(listed ? "-m" : "-a");
    KwinRunOptions options;
    if (secret) {
        edit.Add("-I").Add("-P").Add(key);
        options.feedInput = true;
        options.input = written + "\n";
    } else {
        edit.Add("-P").Add(key).Add(written);
    }
    std::fflush(stdout);
    KwinRunResult result;
    int32_t rc = KwinRunProcess(edit, options, &result);
    for (char& c : options.input) c = 0;
    if (rc != KWIN_OK) return -1;
    return result.exitCode;
}

}  // namespace

int32_t setflatfileparm(ConfigState& cs, int mode, const std::string& key,
                        const std::string& value, const std::string& file, bool secret) {
    int32_t rc = SetFlatKey(cs, mode, key, {value}, file, secret);
    // Set whatever the edit returned, failure included.
    cs.configured_kvt = CFG_TRUE;
    return rc;
}

// setflatfileparm passes its value as one word, so a b is written there as "a b"; the two words a
// and b given here are written as a b.
int32_t setflatfilewords(ConfigState& cs, int mode, const std::string& key,
                         const std::vector<std::string>& words, const std::string& file) {
    int32_t rc = SetFlatKey(cs, mode, key, words, file, false);
    cs.configured_kvt = CFG_TRUE;
    return rc;
}

int32_t setgeneralparm(ConfigState& cs, const std::string& key, const std::string& value,
                       bool secret) {
    return SetFlatKey(cs, 2, key, {value}, cs.GENERALCONF, secret);
}

int32_t setgeneralword(ConfigState& cs, const std::string& key, const std::string& word) {
    // SetFlatKey looks at the first character of a word it must quote, so the word has to be
    // non-empty.
    if (word.empty()) return 1;
    return SetFlatKey(cs, 2, key, {word}, cs.GENERALCONF, false, true);
}
