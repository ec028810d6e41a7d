/*
 * Finds the proxy's configuration files and writes the plug-in's directives into them.
 * listkvtfiles supplies the paths, kvtfilehasplugin tells whether a file is configured already,
 * and configurekvtfile does the editing. The edits go to a working copy through the settings
 * utility; its text is then read back, given the Protection block by insertprotectionblock and put
 * in the file's place. The detection table and the directive table describe the same entries and
 * must be changed together.
 */
#include "config/ConfigProxyEdits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "config/ConfigCommands.h"
#include "config/ConfigFiles.h"
#include "config/ConfigMessages.h"

namespace fs = std::filesystem;

namespace {

// Any run of separator characters counts as one break, so no token is empty, and a line of
// separators alone gives an empty vector.
std::vector<std::string> Tokens(const std::string& line, const char* separators) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        i = line.find_first_not_of(separators, i);
        if (i == std::string::npos) break;
        size_t end = line.find_first_of(separators, i);
        if (end == std::string::npos) end = line.size();
        out.push_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

// The first occurrence must also be the one at the end. For the text "ab", "xab" passes, but
// "abxab" fails because the first match is at 0 and 0 + 2 is not 5. An empty text never matches.
bool TokenEndsWithOnce(const std::string& token, const std::string& text) {
    if (text.empty() || token.size() < text.size()) return false;
    size_t first = token.find(text);
    return first != std::string::npos && first + text.size() == token.size();
}

// The null entry marks the place of the ServerId line, which ProtectionLines builds from
// KVT_PROXY_PROT_NAME. createobjectspace passes the same constant to the policy server, so both
// sides carry one name.
const char* const kProtectionBlock[] = {
    "Protection PROXY-PROT {", nullptr, "Mask All@(*)", "AuthType Basic", "}",
    "Protect * PROXY-PROT",
};

std::vector<std::string> ProtectionLines() {
    std::vector<std::string> out;
    for (const char* l : kProtectionBlock) {
        out.push_back(l ? l : std::string("ServerId ") + ConfigState::KVT_PROXY_PROT_NAME);
    }
    return out;
}

}  // namespace

// All criteria must hold on the same line; matches spread over several lines do not count. An
// empty criteria list matches nothing, and a position beyond the line's last token is a mismatch.
int matchlines(const std::vector<std::string>& lines, const MatchCriteria& criteria) {
    for (const std::string& line : lines) {
        std::vector<std::string> tokens = Tokens(line, " ");
        bool all = !criteria.empty();
        for (const auto& c : criteria) {
            if (c.first < 1 || static_cast<size_t>(c.first) > tokens.size() ||
                !TokenEndsWithOnce(tokens[c.first - 1], c.second)) {
                all = false;
                break;
            }
        }
        if (all) return 1;
    }
    return 0;
}

// A "#" after other text does not make a comment: "  # Port" is one, "Port 80 # x" is not.
bool iscommentline(const std::string& line) {
    if (line.find('#') == std::string::npos) return false;
    size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos && line[first] == '#') return true;
    return Tokens(line, " \r\t#").empty();
}

// A folder that cannot be opened gives an empty list, which the caller reports as a failure.
// Sorting makes the order of processing independent of the directory's own order.
std::vector<std::string> listkvtfiles(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        // A separate error code keeps a failed check on one entry from ending the whole walk,
        // which stops as soon as ec is set.
        std::error_code sec;
        if (it->path().filename() == "kestraneproxy.conf" && it->is_regular_file(sec)) {
            out.push_back(it->path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool kvtfilehasplugin(const ConfigState& cs, const std::vector<std::string>& all) {
    // Commented-out lines are not a configuration, and the directive is the whole first word.
    std::vector<std::string> lines;
    for (const std::string& l : all) {
        if (!iscommentline(l)) lines.push_back(l);
    }
    const std::string& p = cs.PLUGINNAME;
    // Positions count from 1 with the directive itself as word 1, and position2 of 0 means there
    // is no second test. The authorization entry is word 3 because configurekvtfile writes "*"
    // before it. The init line must also name this installation's GENERALCONF.
    struct Test {
        const char* directive;
        int position;
        std::string entry;
        int position2;
        std::string text2;
    } tests[] = {
        {ConfigState::KVT_SERVERINIT_DIRECTIVE, 2, p + ":Wardex_Init", 3, cs.GENERALCONF},
        {ConfigState::KVT_PREEXIT_DIRECTIVE, 2, p + ":Wardex_PreExit", 0, ""},
        {ConfigState::KVT_AUTH_DIRECTIVE, 3, p + ":Wardex_Authorize", 0, ""},
        {ConfigState::KVT_SERVERTERM_DIRECTIVE, 2, p + ":Wardex_Term", 0, ""},
        {ConfigState::KVT_DATAMORPH_DIRECTIVE, 2,
         p + ":Wardex_TransOpen:Wardex_TransWrite:Wardex_TransClose:Wardex_TransError", 0, ""},
    };
    for (const std::string& line : lines) {
        std::vector<std::string> tokens = Tokens(line, " \t\r");
        if (tokens.empty()) continue;
        for (const Test& t : tests) {
            // One matching directive of the five is enough, so a partly configured file also
            // counts as having the plug-in.
            if (tokens[0] != t.directive) continue;
            if (static_cast<size_t>(t.position) > tokens.size() ||
                !TokenEndsWithOnce(tokens[t.position - 1], t.entry)) {
                continue;
            }
            if (t.position2 && (static_cast<size_t>(t.position2) > tokens.size() ||
                                !TokenEndsWithOnce(tokens[t.position2 - 1], t.text2))) {
                continue;
            }
            return true;
        }
    }
    return false;
}

// The block goes in front of the first non-comment line after a comment containing "Protection".
// With "# Protection setup", "# more", "Port 80" it lands just before "Port 80". A blank line is
// not a comment, so it also ends the comment group.
std::string insertprotectionblock(const std::vector<std::string>& lines) {
    std::string out;
    bool seenComment = false, inserted = false;
    for (const std::string& line : lines) {
        bool comment = iscommentline(line);
        if (!inserted && seenComment && !comment) {
            out += "\n\n";
            for (const std::string& b : ProtectionLines()) out += b + "\n";
            inserted = true;
        }
        // Set after the insertion test, so the block goes after the comment lines and cannot split
        // them.
        if (comment && line.find("Protection") != std::string::npos) seenComment = true;
        out += line + "\n";
    }
    // Reached when no such comment exists, or when nothing but comments follows it; the block then
    // ends the file.
    if (!inserted) {
        for (const std::string& b : ProtectionLines()) out += b + "\n";
    }
    return out;
}

// Returns 1 for a file that already has the plug-in as well as for real failures. Until the final
// replacement, path itself is only read.
int configurekvtfile(ConfigState& cs, const std::string& path) {
    if (cs.debugmode) std::printf("\nDEBUG: Configuring KVT file %s", path.c_str());
    bool readError = false;
    std::vector<std::string> lines = readfilelines(path, &readError);
    if (readError) {
        std::printf("%s %s\n", getmsg(32).c_str(), path.c_str());
        return 1;
    }
    // Tested before anything is written, so a configured file is left exactly as it is.
    if (kvtfilehasplugin(cs, lines)) {
        Say(69);
        return 1;
    }
    if (!direxists(cs, cs.DIRQUERYDIR)) {
        std::error_code ec;
        fs::create_directories(cs.DIRQUERYDIR, ec);
    }
    // Every edit goes to a working copy beside the file, which then replaces the file in one
    // step: a run cut short anywhere leaves the file as it was or fully configured, never with
    // the plug-in's steps and no Protection block.
    const std::string work = proxyeditname(path);
    if (copyfile(path, work) != 0) {
        Say(70);
        return 1;
    }
    // The shared exit for failed edits: it removes the working copy, so a failure leaves no stray
    // file beside the original, and then names what failed.
    auto failed = [&](const std::string& what) {
        deletefile(work);
        std::fputs(formatmsg(74, what.c_str()).c_str(), stdout);
        std::fflush(stdout);
        return 1;
    };
    if (cs.update_KVT_Port == CFG_TRUE &&
        setflatfilewords(cs, 2, "Port", {cs.KVTPORT}, work) != 0) {
        return failed("Port " + path);
    }
    const std::string execTarget = joinpath(cs.DIRQUERYDIR, "*");
    {
        KwinCommand list(cs.ZQRDACONF);
        list.Add("-g").Add("-f").Add(work).Add("-l").Add("-P").Add("Exec");
        std::vector<std::string> execLines;
        int32_t status = 0;
        int any = runandcapture(cs, list, &execLines, &status);
        // The listing's status is tested before its output, because an empty result from a failed
        // command would otherwise be taken for a file without Exec rules.
        if (status != 0) return failed(list.ForLog());
        int32_t rc = 0;
        // There are three cases: no Exec rule at all, rules but not this one, and this rule
        // already present, which needs no edit. The first two differ in the mode passed to
        // setflatfilewords.
        if (!any) {
            rc = setflatfilewords(cs, 2, "Exec", {"/cgi-bin/*", execTarget}, work);
        } else if (!matchlines(execLines, {{1, "Exec"}, {2, "/cgi-bin/*"}, {3, execTarget}})) {
            rc = setflatfilewords(cs, 1, "Exec", {"/cgi-bin/*", execTarget}, work);
        }
        if (rc != 0) return failed("Exec " + path);
    }
    const std::string& p = cs.PLUGINNAME;
    // The words after each directive must fit the positions and texts tested in kvtfilehasplugin;
    // otherwise the next run would not recognise this file as configured.
    const std::pair<const char*, std::vector<std::string>> directives[] = {
        {ConfigState::KVT_SERVERINIT_DIRECTIVE, {p + ":Wardex_Init", cs.GENERALCONF}},
        {ConfigState::KVT_PREEXIT_DIRECTIVE, {p + ":Wardex_PreExit"}},
        {ConfigState::KVT_AUTH_DIRECTIVE, {"*", p + ":Wardex_Authorize"}},
        {ConfigState::KVT_SERVERTERM_DIRECTIVE, {p + ":Wardex_Term"}},
        {ConfigState::KVT_DATAMORPH_DIRECTIVE,
         {p + ":Wardex_TransOpen:Wardex_TransWrite:Wardex_TransClose:Wardex_TransError"}},
        {"DatamorphedWarning", {"NO"}},
    };
    for (const auto& d : directives) {
        if (setflatfilewords(cs, 2, d.first, d.second, work) != 0) {
            return failed(std::string(d.first) + " " + path);
        }
    }
    lines = readfilelines(work, &readError);
    // The edited text is in memory by now, so the working copy is removed before the checks below,
    // and both their outcomes leave none behind.
    deletefile(work);
    const std::string text = insertprotectionblock(lines);
    // The record first: should the run end between the two, the file is still the backup.
    if (readError || !recordproxywrite(path, text) || !replacefiletext(path, text)) {
        Say(70);
        return 1;
    }
    return 0;
}
