// Compiles a message source into a binary catalog, or dumps a catalog back to source text.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "i18n/tools/qnl_catwriter.h"

namespace {

// Both modes go through a Catalog in memory: compiling reads and parses the whole source before it
// opens any output, and dumping loads a catalog before it prints. main picks the mode from the
// exact number of arguments and the first of them. A source that fails to read or parse therefore
// leaves an existing OUTPUT as it was.
const char kUsage[] =
    "usage: qnlgencat -o OUTPUT.cat SOURCE.msg   compile a message source\n"
    "       qnlgencat --dump CATALOG.cat         print a catalog as message source\n"
    "       qnlgencat --help\n";

bool ReadFile(const char* path, std::string* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    *out = s.str();
    // Copying an empty file sets the fail bit of s, not of f, so an empty source reads as success
    // with an empty string.
    return !f.bad();
}

// Through a temporary file and a rename, so a build never sees half a catalog.
bool WriteFileAtomic(const std::string& path, const std::string& data) {
    // The name lies beside the target, so the rename stays within one directory, and the process
    // id keeps parallel runs apart.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first so the stream is closed even after a short write, and an error in
    // flushing counts too.
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::string error;
    if (argc == 3 && !std::strcmp(argv[1], "--dump")) {
        qnlcat::Catalog cat;
        if (!qnlcat::ReadBinary(argv[2], &cat, &error)) {
            std::fprintf(stderr, "qnlgencat: %s\n", error.c_str());
            return 1;
        }
        const std::string text = qnlcat::DumpSource(cat);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (argc == 4 && !std::strcmp(argv[1], "-o")) {
        std::string src;
        if (!ReadFile(argv[3], &src)) {
            std::fprintf(stderr, "qnlgencat: cannot read %s\n", argv[3]);
            return 1;
        }
        qnlcat::Catalog cat;
        if (!qnlcat::ParseSource(src, &cat, &error)) {
            std::fprintf(stderr, "qnlgencat: %s: %s\n", argv[3], error.c_str());
            return 1;
        }
        // Refused here, before the output is touched.
        if (cat.empty()) {
            std::fprintf(stderr, "qnlgencat: %s: no $set: a catalog holds at least one set\n", argv[3]);
            return 1;
        }
        if (!WriteFileAtomic(argv[2], qnlcat::WriteBinary(cat))) {
            std::fprintf(stderr, "qnlgencat: cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    std::fputs(kUsage, stderr);
    return 1;
}
