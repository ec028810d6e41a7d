/*
 * Checks the binary catalog reader against bytes laid out by hand, damaged copies of them, random
 * catalogs and eight threads at once, and then checks the source compiler by round trips. Flag 1
 * opens a catalog lazily, so a set is read at its first lookup, and adding flag 2 reads it whole
 * at open and closes the file. Much follows from that difference: when damage inside a set is
 * noticed, whether the file may disappear, and which code set the texts come in. The tests call
 * the reader directly and free each catalog themselves.
 */
#include <sys/wait.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "i18n/qnl_catalog.h"
#include "i18n/qnl_catfile.h"
#include "i18n/tests/qnl_test_util.h"
#include "i18n/tools/qnl_catwriter.h"

using qnltest::QnlEnv;
using qnltest::WriteFile;

namespace {

// Builds catalog bytes by hand, straight from the layout, so writer and reader cannot share a
// misreading of it.
struct Bytes {
    std::string b;
    // Appends the most significant byte first, so 28 becomes 00 00 00 1C whatever the byte order
    // of the host.
    void be32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xFF);
    }
    // Overwrites four bytes in place and leaves all offsets as they were. There is no bounds
    // check, so off + 4 must not pass the end of b.
    void set32(size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    }
};

// Sets 0 and 2 live, set 1 deleted between them; set 2 holds a deleted message 2.
std::string HandFixture() {
    // Offsets are written out as numbers, so a change of any size means redoing those after it.
    // The header is 8 magic bytes and five words, 28 in all; a set record is seven words, also 28;
    // an index entry is three words, 12 bytes. Hence the first index starts at 28 + 3 * 28 = 112.
    Bytes f;
    f.b = "*velqar*";
    f.be32(1);
    f.be32(0xDEADBEEF);  // reserved words are not read
    f.be32(0xDEADBEEF);
    f.be32(2);    // live sets
    f.be32(28);   // first set record
    // 28: set 0 -> next 56
    f.be32(0); f.be32(56); f.be32(112); f.be32(136); f.be32(10); f.be32(2); f.be32(0);
    // 56: set 1, deleted -> next 84
    f.be32(1); f.be32(84); f.be32(0); f.be32(0); f.be32(0); f.be32(0); f.be32(1);
    // 84: set 2 -> next 0
    f.be32(2); f.be32(0); f.be32(146); f.be32(182); f.be32(9); f.be32(3); f.be32(0);
    // 112: index of set 0
    f.be32(1); f.be32(0); f.be32(0);
    // Message 3 follows message 1 directly, so numbers may have gaps. Its text starts at 5, just
    // after the four letters of zero and their terminator.
    f.be32(3); f.be32(5); f.be32(0);
    // 136: texts of set 0
    f.b += std::string("zero\0", 5) + std::string("tri\0", 4) + std::string("\0", 1);
    // 146: index of set 2
    f.be32(1); f.be32(0); f.be32(0);
    // The last word marks message 2 as deleted, yet its text xx still takes up bytes 3 to 5 of the
    // block.
    f.be32(2); f.be32(3); f.be32(1);
    f.be32(5); f.be32(6); f.be32(0);
    // 182: texts of set 2
    f.b += std::string("a1\0", 3) + std::string("xx\0", 3) + std::string("a5\0", 3);
    // The block of set 2 is nine bytes from 182, so the file ends at 191, right on the terminator
    // of a5.
    return f.b;
}

class CatFileTest : public QnlEnv {
protected:
    void TearDown() override {
        qnl_cat_cache_reset();
        QnlEnv::TearDown();
    }
    std::string Path(const char* name) { return tmp / name; }
};

TEST_F(CatFileTest, HandAssembledCatalog) {
    WriteFile(Path("hand.cat"), HandFixture());
    // The same lookups must give the same answers whether sets are read on demand or all at open.
    for (int32_t flags : {1, 3}) {
        qnl_catalog_t* cat = qnl_cat_read(Path("hand.cat").c_str(), flags, nullptr);
        ASSERT_NE(nullptr, cat) << flags;
        // Counts live sets only; the deleted set 1 is in the chain but not in this number.
        EXPECT_EQ(2, cat->setCount);
        // With flag 2 the descriptor must be -1. Without it fd is compared with itself, so any
        // value passes.
        EXPECT_EQ((flags & 2) ? -1 : cat->fd, cat->fd);
        const char* d = "default";
        EXPECT_STREQ("zero", qnl_catgets(cat, 0, 1, d));  // set 0 is searchable
        EXPECT_STREQ("tri", qnl_catgets(cat, 0, 3, d));
        EXPECT_EQ(d, qnl_catgets(cat, 0, 2, d));
        EXPECT_EQ(d, qnl_catgets(cat, 0, 0, d));  // message 0 never is
        EXPECT_EQ(d, qnl_catgets(cat, 1, 1, d));  // the deleted set
        EXPECT_STREQ("a1", qnl_catgets(cat, 2, 1, d));
        EXPECT_EQ(d, qnl_catgets(cat, 2, 2, d));  // the deleted message
        // Messages are found by number and not by position: 5 is the third entry of its index.
        EXPECT_STREQ("a5", qnl_catgets(cat, 2, 5, d));
        EXPECT_EQ(d, qnl_catgets(cat, -1, 1, d));
        qnl_cat_free(cat);
    }
    // Preloaded: the file is closed at open, so removing it changes nothing.
    qnl_catalog_t* cat = qnl_cat_read(Path("hand.cat").c_str(), 3, nullptr);
    ASSERT_NE(nullptr, cat);
    EXPECT_EQ(-1, cat->fd);
    ::remove(Path("hand.cat").c_str());
    EXPECT_STREQ("a5", qnl_catgets(cat, 2, 5, "d"));
    qnl_cat_free(cat);
}

// Each case changes one word of the good fixture. Damage to the header, the set chain or the
// extents in a set record is refused at open in both modes. Damage within an index shows only when
// that set is read, so a lazy open succeeds and the failure is confined to set 2.
TEST_F(CatFileTest, DamagedFilesAreRefused) {
    const std::string good = HandFixture();
    struct Case {
        const char* what;
        size_t off;
        uint32_t value;
        bool refusedLazily;  // false: only the damaged set fails, and a preload refuses the file
    } cases[] = {
        {"version 2", 8, 2, true},
        {"no live set", 20, 0, true},
        {"negative count", 20, 0xFFFFFFFF, true},
        {"count beyond the file", 20, 1000, true},
        {"more live sets than the chain", 20, 3, true},
        {"first set outside", 24, 0x7FFFFFF0, true},
        {"chain loops on a deleted record", 56 + 4, 56, true},
        {"sets out of order", 84, 0, true},
        {"index beyond the file", 84 + 20, 0x10000000, true},
        {"text block beyond the file", 84 + 16, 0x1000, true},
        {"text offset outside its block", 146 + 4, 9, false},
        {"message numbers out of order", 146 + 24, 1, false},
    };
    for (const Case& c : cases) {
        // Starts from the good bytes again, so that damage from different cases never adds up.
        Bytes f{good};
        f.set32(c.off, c.value);
        WriteFile(Path("bad.cat"), f.b);
        qnl_catalog_t* lazy = qnl_cat_read(Path("bad.cat").c_str(), 1, nullptr);
        EXPECT_EQ(c.refusedLazily, lazy == nullptr) << c.what;
        if (lazy) {
            // Set 0 has to stay readable although set 2 of the same file is bad.
            EXPECT_STREQ("zero", qnl_catgets(lazy, 0, 1, "d")) << c.what;
            EXPECT_STREQ("d", qnl_catgets(lazy, 2, 5, "d")) << c.what;
            EXPECT_STREQ("d", qnl_catgets(lazy, 2, 5, "d")) << c.what;  // retried, still bad
            qnl_cat_free(lazy);
        }
        EXPECT_EQ(nullptr, qnl_cat_read(Path("bad.cat").c_str(), 3, nullptr)) << c.what;
    }
    std::string magic = good;
    magic[0] = '#';
    std::string noNul = good;
    // The last byte of the file is the terminator of a5, so without it the text would run past its
    // block.
    noNul[good.size() - 1] = 'x';  // the last text of set 2 loses its terminator
    // 27 bytes is one short of the header, and 100 ends inside the third set record, which covers
    // 84 to 111.
    for (const std::string& bad : {magic, good.substr(0, 27), good.substr(0, 100)}) {
        WriteFile(Path("bad.cat"), bad);
        EXPECT_EQ(nullptr, qnl_cat_read(Path("bad.cat").c_str(), 1, nullptr));
    }
    // This fault lies inside a text block, so it is tried with a preload, which reads all the
    // blocks at open.
    WriteFile(Path("bad.cat"), noNul);
    EXPECT_EQ(nullptr, qnl_cat_read(Path("bad.cat").c_str(), 3, nullptr));
    ::mkdir(Path("dir.cat").c_str(), 0755);
    EXPECT_EQ(nullptr, qnl_cat_read(Path("dir.cat").c_str(), 1, nullptr));
}

// Builds random catalogs and compares each lookup with the in-memory model, including numbers
// outside the stored ranges. The seed is fixed, so a failure comes back on the next run.
TEST_F(CatFileTest, LookupsMatchALinearSearch) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        qnlcat::Catalog model;
        const uint32_t sets = 1 + rng() % 6;
        uint32_t setNo = rng() % 2;
        for (uint32_t s = 0; s < sets; ++s) {
            uint32_t msg = 1 + rng() % 2;
            // May be 0, so sets without any message are tested too.
            const uint32_t msgs = rng() % 12;
            for (uint32_t m = 0; m < msgs; ++m) {
                model[setNo][msg] = "s" + std::to_string(setNo) + "m" + std::to_string(msg);
                // Even rounds number the messages without gaps and odd rounds skip up to three, so
                // the search meets both dense and sparse indexes.
                msg += 1 + (round % 2 ? rng() % 4 : 0);
            }
            // Creates the set even when the loop above added no message to it.
            model[setNo];
            setNo += 1 + (round % 3 ? rng() % 3 : 0);
        }
        WriteFile(Path("r.cat"), qnlcat::WriteBinary(model));
        qnl_catalog_t* cat = qnl_cat_read(Path("r.cat").c_str(), 1, nullptr);
        ASSERT_NE(nullptr, cat);
        for (int32_t s = -1; s <= static_cast<int32_t>(setNo) + 1; ++s) {
            // The highest possible number is 2 + 10 * 4 = 42, so 60 also covers misses beyond the
            // last message.
            for (int32_t m = -1; m <= 60; ++m) {
                const char* want = "absent";
                auto si = model.find(static_cast<uint32_t>(s));
                // The cast above turns a negative s into a huge key, so the sign is tested here on
                // the signed value.
                if (s >= 0 && m >= 1 && si != model.end()) {
                    auto mi = si->second.find(static_cast<uint32_t>(m));
                    if (mi != si->second.end()) want = mi->second.c_str();
                }
                EXPECT_STREQ(want, qnl_catgets(cat, s, m, "absent")) << s << "/" << m;
            }
        }
        qnl_cat_free(cat);
    }
}

TEST_F(CatFileTest, TextsComeInTheCodeSetCurrentAtSetLoad) {
    qnlcat::Catalog model;
    model[1][1] = "plain ASCII";
    model[1][2] = "caf\xC3\xA9 \xE2\x82\xAC";
    model[2][1] = "caf\xC3\xA9";
    WriteFile(Path("t.cat"), qnlcat::WriteBinary(model));
    setenv("QNL_CODESET", "UTF-8", 1);
    qnl_catalog_t* cat = qnl_cat_read(Path("t.cat").c_str(), 1, nullptr);
    ASSERT_NE(nullptr, cat);
    // This first lookup loads set 1 while UTF-8 is current, which fixes the form of its texts for
    // as long as the catalog is open.
    EXPECT_STREQ("plain ASCII", qnl_catgets(cat, 1, 1, "d"));
    EXPECT_STREQ("caf\xC3\xA9 \xE2\x82\xAC", qnl_catgets(cat, 1, 2, "d"));
    // A code set that changes the bytes: set 2, loaded now, comes in Latin-1 (the euro sign
    // has no place there); set 1 keeps the texts it was loaded with.
    qnl_set_dir(QNL_CONVERTER_DIR);
    qnl_codeset_t* latin1 = qnl_codeset_open("ISO88591");
    ASSERT_NE(nullptr, latin1);
    qnl_codeset_set_current(latin1);
    // The two bytes C3 A9 become the single byte E9, since set 2 had not been read before the
    // switch.
    EXPECT_STREQ("caf\xE9", qnl_catgets(cat, 2, 1, "d"));
    EXPECT_STREQ("caf\xC3\xA9 \xE2\x82\xAC", qnl_catgets(cat, 1, 2, "d"));
    // Null makes the built-in code set current, so the one closed next is no longer in use.
    qnl_codeset_set_current(nullptr);
    qnl_codeset_close(latin1);
    qnl_cat_free(cat);
}

TEST_F(CatFileTest, EightThreadsShareOneCatalog) {
    qnlcat::Catalog model;
    for (uint32_t s = 1; s <= 16; ++s) {
        // Each text spells its own address: set 3, message 7 holds 3007. Messages stay below 1000,
        // so no two texts are equal and a mixed-up answer is noticed.
        for (uint32_t m = 1; m <= 50; ++m) model[s][m] = std::to_string(s * 1000 + m);
    }
    WriteFile(Path("mt.cat"), qnlcat::WriteBinary(model));
    // Opened without the preload flag, so the threads also compete to load sets for the first
    // time.
    qnl_catalog_t* cat = qnl_cat_read(Path("mt.cat").c_str(), 1, nullptr);
    ASSERT_NE(nullptr, cat);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4000; ++i) {
                // Adding t makes the threads begin at different places: at i = 0 thread 3 asks for
                // set 4, message 4.
                const int32_t s = 1 + (i + t) % 16, m = 1 + (i * 7 + t) % 50;
                if (std::to_string(s * 1000 + m) != qnl_catgets(cat, s, m, "")) ++wrong;
            }
        });
    }
    // All threads must be done before the catalog they read is freed.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(0, wrong.load());
    qnl_cat_free(cat);
}

TEST_F(CatFileTest, CompilerRoundTrips) {
    // The catalog that the build rule compiled.
    qnlcat::Catalog built;
    std::string error;
    ASSERT_TRUE(qnlcat::ReadBinary(QNL_SAMPLE_CAT, &built, &error)) << error;
    EXPECT_EQ("Configuration Completed.", built[1][1]);
    EXPECT_EQ("Cannot open %s: error %d\n", built[1][2]);
    EXPECT_EQ("caf\xC3\xA9  continued", built[1][3]);
    EXPECT_EQ("seven", built[3][7]);

    // One blank separates number and text, so the second blank after 2 belongs to the text. A bare
    // 9 is a message with an empty text, and set 6 has no messages but still counts as a set.
    const std::string src =
        "$set 0\n"
        "1 tab\there, back\\\\slash, bell \\007, quote \\\"\n"
        "$set 5 a comment\n"
        "$ a comment line\n"
        "2  leading blank kept\n"
        "9\n"
        "$set 6\n";
    qnlcat::Catalog a, b, c;
    ASSERT_TRUE(qnlcat::ParseSource(src, &a, &error)) << error;
    EXPECT_EQ(" leading blank kept", a[5][2]);
    EXPECT_EQ("", a[5][9]);
    EXPECT_EQ(3u, a.size());
    const std::string bin = qnlcat::WriteBinary(a);
    WriteFile(Path("rt.cat"), bin);
    ASSERT_TRUE(qnlcat::ReadBinary(Path("rt.cat"), &b, &error)) << error;
    EXPECT_EQ(a, b);
    ASSERT_TRUE(qnlcat::ParseSource(qnlcat::DumpSource(b), &c, &error)) << error;
    // Compares bytes and not models, so going through the text form may not change the binary file
    // at all.
    EXPECT_EQ(bin, qnlcat::WriteBinary(c));

    // The program itself: compile, dump, and a refused source.
    WriteFile(Path("p.msg"), src);
    const std::string gencat = QNL_GENCAT;
    const std::string out = Path("p.cat"), dump = Path("p.txt");
    EXPECT_EQ(0, std::system((gencat + " -o " + out + " " + Path("p.msg")).c_str()));
    EXPECT_EQ(0, std::system((gencat + " --dump " + out + " > " + dump).c_str()));
    std::ifstream f(dump);
    std::string dumped((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(qnlcat::DumpSource(a), dumped);
    WriteFile(Path("bad.msg"), "$set 1\n1 ok\n1 twice\n");
    // Only a non-zero exit status is required; the message on stderr is dropped to keep the test
    // output readable.
    EXPECT_NE(0, std::system((gencat + " -o " + out + " " + Path("bad.msg") + " 2>/dev/null").c_str()));
}

TEST_F(CatFileTest, SourceErrors) {
    struct Case {
        const char* src;
        const char* error;
    } cases[] = {
        {"1 before set\n", "line 1: message before any $set"},
        {"$set 1\n0 zero\n", "line 2: bad message number"},
        {"$set 1\n1x text\n", "line 2: bad message number"},
        {"$set x\n", "line 1: bad set number"},
        {"$set 1\n$set 1\n", "line 2: set given twice"},
        {"$set 1\n2 a\n2 b\n", "line 3: message given twice"},
        {"$set 1\n1 bad \\q escape\n", "line 2: unknown escape"},
        {"$set 1\n1 \xC0\xAF\n", "line 2: text is not valid UTF-8"},
        {"$set 1\n1 cut \\", "line 2: continuation at the end"},
        {"$delset 1\n", "line 1: unknown directive"},
    };
    for (const Case& c : cases) {
        qnlcat::Catalog cat;
        std::string error;
        EXPECT_FALSE(qnlcat::ParseSource(c.src, &cat, &error)) << c.src;
        EXPECT_EQ(c.error, error) << c.src;
    }
}

}  // namespace
