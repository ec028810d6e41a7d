// kreg: reads, writes and lists the registry file, for scripts, the demo and tests.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win/kwin_registry.h"

namespace {

enum Exit { kOk = 0, kNotFound = 1, kUsage = 2, kFailed = 3 };

void Usage(FILE* to) {
    fprintf(to,
            "usage: kreg [-f FILE] get KEY [NAME]\n"
            "       kreg [-f FILE] set KEY NAME TEXT\n"
            "       kreg [-f FILE] setdword KEY NAME NUMBER\n"
            "       kreg [-f FILE] list [KEY]\n"
            "\n"
            "The registry file is FILE, else $%s, else %s.\n"
            "KEY is a path with backslashes; without a root it is under HKEY_LOCAL_MACHINE.\n"
            "NAME may be empty (\"\") for the key's default value. NUMBER is decimal or 0x hex.\n"
            "get prints a DWORD in decimal. Exit status: 0 done, 1 not found, 2 usage, 3 failed.\n",
            KWIN_REGISTRY_ENV, KWIN_REGISTRY_DEFAULT);
}

// Prints the message for an error code and picks the exit status. Only a missing key or value
// gives 1, so a script can tell absence from a registry that could not be used, which gives 3.
int Fail(int32_t rc, const char* what) {
    if (rc == KWIN_ERR_NOT_FOUND) {
        fprintf(stderr, "kreg: %s: not found\n", what);
        return kNotFound;
    }
    // One code covers two cases: a positive last bad line means the file itself is malformed,
    // otherwise the value is of another type. This test must stay ahead of the plain one below.
    if (rc == KWIN_ERR_BAD_FORMAT && KwinRegLastBadLine() > 0) {
        fprintf(stderr, "kreg: %s:%d: malformed registry line\n", KwinRegistryPath().c_str(),
                static_cast<int>(KwinRegLastBadLine()));
    } else if (rc == KWIN_ERR_BAD_FORMAT) {
        fprintf(stderr, "kreg: %s: value has another type\n", what);
    } else if (rc == KWIN_ERR_INVALID_PARAMETER) {
        fprintf(stderr, "kreg: %s: invalid key, name or value\n", what);
    } else {
        fprintf(stderr, "kreg: %s: cannot read or write %s (error %d)\n", what, KwinRegistryPath().c_str(),
                static_cast<int>(rc));
    }
    return kFailed;
}

// kOk, or the exit status after the message.
int Load(KwinRegistry* reg, const char* what) {
    int32_t line = 0;
    int32_t rc = reg->Load(KwinRegistryPath(), &line);
    // The line number comes from this load's own out parameter, so the message is printed here;
    // Fail would take the number from KwinRegLastBadLine instead.
    if (rc == KWIN_ERR_BAD_FORMAT) {
        fprintf(stderr, "kreg: %s:%d: malformed registry line\n", KwinRegistryPath().c_str(),
                static_cast<int>(line));
        return kFailed;
    }
    return rc == KWIN_OK ? kOk : Fail(rc, what);
}

int Get(const char* key, const char* name) {
    KwinRegistry reg;
    const int status = Load(&reg, key);
    if (status != kOk) {
        return status;
    }
    // With a key alone nothing is printed and the exit status is the answer. An empty name is not
    // null, so it goes on to look up the default value.
    if (name == nullptr) {
        return reg.KeyExists(key) ? kOk : Fail(KWIN_ERR_NOT_FOUND, key);
    }
    const KwinRegValue* v = reg.Find(key, name);
    if (v == nullptr) {
        return Fail(KWIN_ERR_NOT_FOUND, name);
    }
    if (v->type == KWIN_REG_DWORD) {
        printf("%u\n", static_cast<unsigned>(v->dword));
    } else {
        printf("%s\n", v->text.c_str());
    }
    return kOk;
}

int List(const char* key) {
    KwinRegistry reg;
    const int status = Load(&reg, "list");
    if (status != kOk) {
        return status;
    }
    std::string canonical;
    // Checked ahead of KeyExists so that a key that cannot be parsed ends with 3 and a well-formed
    // but absent one with 1. The canonical text itself is not used.
    if (key != nullptr && !KwinRegCanonicalKey(key, &canonical)) {
        return Fail(KWIN_ERR_INVALID_PARAMETER, key);
    }
    if (key != nullptr && !reg.KeyExists(key)) {
        return Fail(KWIN_ERR_NOT_FOUND, key);
    }
    const KwinRegistry selected = key == nullptr ? reg : reg.Select(key);
    fputs(selected.Serialize().c_str(), stdout);
    return kOk;
}

bool ParseNumber(const char* text, uint32_t* out) {
    // strtoull accepts a sign and wraps negatives around: -18446744073709551615 would come out as
    // 1 and pass the range check below.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 0);
    // The end check refuses trailing text such as 12k, and the limit accepts 4294967295 but
    // refuses 4294967296.
    if (errno != 0 || *end != '\0' || v > 0xffffffffULL) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    if (i < argc && (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)) {
        Usage(stdout);
        return kOk;
    }
    if (i + 1 < argc && strcmp(argv[i], "-f") == 0) {
        // The set functions take no path, so the option travels through the environment variable
        // and must be in place before the first registry call. A lone -f without a file is not
        // taken here; it becomes the command and ends in the usage text.
        setenv(KWIN_REGISTRY_ENV, argv[i + 1], 1);
        i += 2;
    }
    if (i >= argc) {
        Usage(stderr);
        return kUsage;
    }
    const char* cmd = argv[i++];
    const int left = argc - i;
    char** rest = argv + i;
    // The argument count is part of each match, so a known command with the wrong number of words
    // falls through to the usage message, and rest is only indexed where the word exists.
    if (strcmp(cmd, "get") == 0 && (left == 1 || left == 2)) {
        return Get(rest[0], left == 2 ? rest[1] : nullptr);
    }
    if (strcmp(cmd, "set") == 0 && left == 3) {
        int32_t rc = KwinRegSetString(rest[0], rest[1], rest[2]);
        return rc == KWIN_OK ? kOk : Fail(rc, rest[0]);
    }
    if (strcmp(cmd, "setdword") == 0 && left == 3) {
        uint32_t n = 0;
        if (!ParseNumber(rest[2], &n)) {
            fprintf(stderr, "kreg: %s: not a 32-bit unsigned number\n", rest[2]);
            return kUsage;
        }
        int32_t rc = KwinRegSetDword(rest[0], rest[1], n);
        return rc == KWIN_OK ? kOk : Fail(rc, rest[0]);
    }
    if (strcmp(cmd, "list") == 0 && left <= 1) {
        return List(left == 1 ? rest[0] : nullptr);
    }
    Usage(stderr);
    return kUsage;
}
