// Fixtures shared by the i18n tests: a temporary folder, files, converter images, and a reset of
// the library's process-wide state.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "i18n/qnl_codeset.h"
#include "platform/win/kwin_locale.h"

namespace qnltest {

// Owns one folder for its lifetime. When mkdtemp fails the path is empty, and the destructor then
// removes nothing.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qnl_test_XXXXXX";
        const char* p = mkdtemp(tmpl);
        path_ = p ? p : "";
    }
    ~TempDir() {
        if (!path_.empty()) {
            // FTW_DEPTH hands over the contents before their folder, since remove works only on an
            // empty one. FTW_PHYS keeps the walk from following links out of the tree.
            nftw(path_.c_str(), [](const char* f, const struct stat*, int, struct FTW*) {
                return ::remove(f);
            }, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
    // Creates each level in turn: "d/codeset" makes d, then d/codeset. The result of mkdir is
    // ignored, so levels that already exist do no harm.
    void mkdirs(const std::string& rel) const {
        std::string cur = path_;
        size_t start = 0;
        while (start <= rel.size()) {
            size_t slash = rel.find('/', start);
            if (slash == std::string::npos) slash = rel.size();
            cur += "/" + rel.substr(start, slash - start);
            ::mkdir(cur.c_str(), 0755);
            start = slash + 1;
        }
    }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Little-endian: 0x1234 is stored as 34 12. The image must already reach past off + 1, because
// nothing here grows it.
inline void Put16(std::string& img, size_t off, uint16_t v) {
    img[off] = static_cast<char>(v & 0xFF);
    img[off + 1] = static_cast<char>(v >> 8);
}

inline void Put32(std::string& img, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) img[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A minimal converter image: header, fixed tables, T at the end of the fixed area.
inline std::string MakeImage(const std::string& name, uint16_t type, size_t size = 1760,
                             uint16_t scheme = 0) {
    std::string img(size, '\0');
    Put32(img, 0, 1760);
    std::memcpy(&img[8], "ucv", 3);
    // At most 21 bytes are copied, so byte 37 stays zero and ends even the longest name.
    std::memcpy(&img[16], name.data(), name.size() < 21 ? name.size() : 21);
    Put16(img, 48, type);
    Put16(img, 50, scheme);
    return img;
}

// Puts every process-wide setting back to a known state and runs the test in an empty folder.
class QnlEnv : public ::testing::Test {
protected:
    void SetUp() override {
        // The library is reset before the variables and folders change, so nothing kept from an
        // earlier test outlives the new settings.
        qnl_term();
        for (const char* v : {"QNL_CODESET", "QNLDIR", "NLSPATH", "BINDIR", "LANG", "LC_ALL",
                              "LC_MESSAGES", "LC_CTYPE"}) {
            unsetenv(v);
        }
        qnl_set_dir("");
        qnl_set_nlspath("");
        KwinSetLocaleOverride(0x0409, 1252, 437);
        char buf[4096];
        oldCwd_ = getcwd(buf, sizeof buf) ? buf : "/";
        // Relative lookups now land in the empty folder, so a test sees only the files it writes.
        ASSERT_EQ(0, chdir(tmp.path().c_str()));
    }
    void TearDown() override {
        qnl_term();
        qnl_set_dir("");
        qnl_set_nlspath("");
        KwinSetLocaleOverride(0, 0, 0);
        // The old folder is restored here because tmp is destroyed after TearDown, and its folder
        // should not be the current one by then.
        if (chdir(oldCwd_.c_str()) != 0) {
        }
    }
    TempDir tmp;

private:
    std::string oldCwd_;
};

}  // namespace qnltest
