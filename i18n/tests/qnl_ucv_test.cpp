#include <string>
#include <sys/stat.h>

#include "i18n/qnl_codeset.h"
#include "i18n/qnl_steps.h"
#include "i18n/tests/qnl_test_util.h"

using qnltest::MakeImage;
using qnltest::Put16;
using qnltest::Put32;
using qnltest::QnlEnv;
using qnltest::WriteFile;

namespace {

class UcvTest : public QnlEnv {
protected:
    // The name field of the image that an open of name finds, or "" when none is found.
    std::string Found(const char* name) {
        uint32_t size = 0;
        const uint8_t* img = qnl_ucv_search(name, &size);
        if (!img) return "";
        std::string n(reinterpret_cast<const char*>(img) + 16);
        qnl_ucv_free(img);
        return n;
    }
    std::string Read(const std::string& prefix, const char* name) {
        uint32_t size = 0;
        const uint8_t* img = qnl_ucv_read(prefix.c_str(), name, &size);
        if (!img) {
            EXPECT_EQ(0u, size);
            return "";
        }
        std::string n(reinterpret_cast<const char*>(img) + 16);
        qnl_ucv_free(img);
        return n;
    }
};

TEST_F(UcvTest, SearchOrderOverFourFolders) {
    tmp.mkdirs("d/codeset");
    tmp.mkdirs("bin");
    tmp.mkdirs("generic/codeset");
    const std::string places[] = {"d/codeset/CS", "d/CS", "generic/codeset/CS", "CS"};
    const char* names[] = {"in-d-codeset", "in-d", "in-bindir", "in-cwd"};
    for (int i = 0; i < 4; ++i) WriteFile(tmp / places[i], MakeImage(names[i], QNL_CS_OS));

    // Without QNLDIR and BINDIR only the current folder is searched.
    EXPECT_EQ("in-cwd", Found("CS"));
    qnl_set_dir((tmp / "d").c_str());
    setenv("BINDIR", (tmp / "bin").c_str(), 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(names[i], Found("CS")) << i;
        ::remove((tmp / places[i]).c_str());
    }
    EXPECT_EQ("", Found("CS"));

    // A failure in one folder (here five redirections) moves the search to the next.
    for (int i = 0; i < 5; ++i) {
        WriteFile(tmp / ("d/codeset/" + std::string(i ? "R" + std::to_string(i) : "CS")),
                  "R" + std::to_string(i + 1) + "\n");
    }
    WriteFile(tmp / "d/codeset/R5", MakeImage("too-deep", QNL_CS_OS));
    WriteFile(tmp / "d/CS", MakeImage("in-d", QNL_CS_OS));
    EXPECT_EQ("in-d", Found("CS"));
}

TEST_F(UcvTest, RedirectionsStayBesideTheFile) {
    tmp.mkdirs("nls/codeset");
    tmp.mkdirs("other");
    const std::string dir = tmp / "nls/codeset/";
    std::string redirect = "1252\n";
    redirect.resize(20, ' ');
    WriteFile(dir + "CP1252", redirect);
    WriteFile(dir + "1252", MakeImage("windows-1252", QNL_CS_OS));
    EXPECT_EQ("windows-1252", Read(dir, "CP1252"));

    // Four redirections and then a converter succeed; a fifth redirection fails.
    WriteFile(dir + "A1", "A2");
    WriteFile(dir + "A2", "A3");
    WriteFile(dir + "A3", "A4");
    WriteFile(dir + "A4", "\t1252\r\n");
    EXPECT_EQ("windows-1252", Read(dir, "A1"));
    WriteFile(dir + "A0", "A1");
    EXPECT_EQ("", Read(dir, "A0"));

    // Targets that would leave the folder are refused even when they exist.
    WriteFile(tmp / "other/X", MakeImage("outside", QNL_CS_OS));
    WriteFile(tmp / "nls/X", MakeImage("parent", QNL_CS_OS));
    const char* escapes[] = {"../X", "../../other/X", "/etc/passwd", "..", ".", "a\\b", ""};
    for (const char* target : escapes) {
        WriteFile(dir + "ESC", target);
        EXPECT_EQ("", Read(dir, "ESC")) << target;
    }
}

TEST_F(UcvTest, SizeMarkAndFileKind) {
    const std::string dir = tmp.path() + "/";
    WriteFile(dir + "EXACT", MakeImage("exact", QNL_CS_OS, 1760));
    EXPECT_EQ("exact", Read(dir, "EXACT"));
    // 1759 bytes with the mark is a redirection; its bytes name no file.
    WriteFile(dir + "SHORT", MakeImage("short", QNL_CS_OS, 1760).substr(0, 1759));
    EXPECT_EQ("", Read(dir, "SHORT"));
    // Without the mark a large file is a redirection too.
    std::string nomark(2000, ' ');
    nomark.replace(100, 5, "EXACT");
    WriteFile(dir + "NOMARK", nomark);
    EXPECT_EQ("exact", Read(dir, "NOMARK"));
    // A folder or a FIFO is never read as a converter.
    ASSERT_EQ(0, ::mkdir((dir + "ADIR").c_str(), 0755));
    EXPECT_EQ("", Read(dir, "ADIR"));
    ASSERT_EQ(0, ::mkfifo((dir + "FIFO").c_str(), 0644));
    EXPECT_EQ("", Read(dir, "FIFO"));
    EXPECT_EQ("", Read(dir, ""));
}

TEST_F(UcvTest, PathLengthBoundary) {
    WriteFile(tmp / "N", MakeImage("n", QNL_CS_OS));
    // Extra slashes pad the prefix: prefix and name may have 253 characters, not 254.
    const std::string prefix = tmp.path() + std::string(252 - tmp.path().size(), '/');
    EXPECT_EQ("n", Read(prefix, "N"));
    EXPECT_EQ("", Read(prefix + "/", "N"));
}

uint8_t* Own(const std::string& img) {
    uint8_t* p = static_cast<uint8_t*>(std::malloc(img.size()));
    std::memcpy(p, img.data(), img.size());
    return p;
}

TEST_F(UcvTest, ImageFieldsAndChecks) {
    std::string img = MakeImage("IBM-1047", QNL_CS_SBCS, 1800, 0x1100);
    Put16(img, 56, 0x1234);
    Put16(img, 62, 0x5678);
    std::memcpy(&img[64], "copied-name-16by", 16);
    qnl_codeset_t* cs = qnl_codeset_from_image(Own(img), static_cast<uint32_t>(img.size()));
    ASSERT_NE(nullptr, cs);
    EXPECT_EQ(QNL_CS_EBCDIC_SBCS, cs->type);  // the scheme decides
    EXPECT_EQ(1u, cs->loaded);
    EXPECT_EQ(0x1234u, cs->value56);
    EXPECT_EQ(0x5678u, cs->value62);
    EXPECT_EQ(0, std::memcmp(cs->name, "copied-name-16by", 16));
    EXPECT_EQ(0u, cs->encState);
    EXPECT_EQ(0u, cs->decState);
    EXPECT_EQ(1800u, cs->tableSize);
    qnl_codeset_close(cs);

    struct Bad {
        const char* what;
        std::string img;
    };
    std::string noNul = MakeImage("x", QNL_CS_SBCS);
    std::memset(&noNul[16], 'A', 22);
    std::string farT = MakeImage("x", QNL_CS_SBCS);
    Put32(farT, 0, 1761);
    std::string farG = MakeImage("gb", QNL_CS_GB18030);
    Put16(farG, 38, 1760 - 31);
    Bad bad[] = {{"name without terminator", noNul}, {"T beyond the image", farT},
                 {"G table beyond the image", farG}};
    for (Bad& b : bad) {
        uint8_t* p = Own(b.img);
        EXPECT_EQ(nullptr, qnl_codeset_from_image(p, static_cast<uint32_t>(b.img.size())))
            << b.what;
        std::free(p);
    }
    std::string okG = MakeImage("gb", QNL_CS_GB18030);
    Put16(okG, 38, 1760 - 32);
    cs = qnl_codeset_from_image(Own(okG), 1760);
    EXPECT_NE(nullptr, cs);
    qnl_codeset_close(cs);
}

TEST_F(UcvTest, OpenRefusesTypesThisBuildCannotConvert) {
    WriteFile(tmp / "SB", MakeImage("sb", QNL_CS_SBCS));
    WriteFile(tmp / "PASS", MakeImage("pass", QNL_CS_OS));
    WriteFile(tmp / "U8", MakeImage("u8", QNL_CS_UTF8));
    WriteFile(tmp / "T5", MakeImage("t5", 5));
    WriteFile(tmp / "T7", MakeImage("t7", 7));
    WriteFile(tmp / "T99", MakeImage("t99", 99));
    // Types no converter exists for are refused, never read as pass-through bytes.
    for (const char* name : {"T5", "T7", "T99"}) {
        EXPECT_EQ(nullptr, qnl_codeset_open(name)) << name;
    }
    for (const char* name : {"SB", "PASS", "U8"}) {
        qnl_codeset_t* cs = qnl_codeset_open(name);
        ASSERT_NE(nullptr, cs) << name;
        uint32_t size = 0;
        EXPECT_NE(nullptr, qnl_codeset_table(cs, &size));
        EXPECT_EQ(1760u, size);
        qnl_codeset_close(cs);
    }
    // A name with a separator is a path and is not made canonical.
    qnl_codeset_t* cs = qnl_codeset_open((tmp / "PASS").c_str());
    EXPECT_NE(nullptr, cs);
    qnl_codeset_close(cs);
    cs = qnl_codeset_open("pass");  // made canonical: PASS
    EXPECT_NE(nullptr, cs);
    qnl_codeset_close(cs);
}

}  // namespace
