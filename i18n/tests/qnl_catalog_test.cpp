/*
 * Checks how catalog names turn into files: language ids and locale names are normalised, the
 * search path's templates are expanded per locale, the first candidate that exists is opened, and
 * a ten-slot cache hands the same catalog back until its slot is reused. A trace callback collects
 * the paths tried into a vector, so the order of the search can be compared and not just its
 * outcome. Catalogs are written into a temporary folder, and the relative templates rely on that
 * folder being the working directory. The cache outlives a close, so without a reset an open can
 * be answered by a catalog whose file is gone.
 */
#include <string>
#include <vector>

#include "i18n/qnl_catalog.h"
#include "i18n/qnl_catfile.h"
#include "i18n/tests/qnl_test_util.h"
#include "i18n/tools/qnl_catwriter.h"

using qnltest::QnlEnv;
using qnltest::WriteFile;

namespace {

// The library is told size, not the real room, so size must not exceed the 64 bytes of b.
std::string Norm(const char* n, size_t size = 32) {
    char b[64];
    qnl_locale_normalize(n, b, size);
    return b;
}
std::string Fallback(const char* n) {
    char b[32];
    qnl_locale_fallback(n, b, sizeof b);
    return b;
}

// Ids that share a language byte can differ by region: 0x0404 gives zh_TW and 0x0804 gives zh_CN,
// while 0x0C04 gives plain zh. Ids without a known language, such as 0x0017, give C.
TEST(LocaleNames, FromLanguageId) {
    struct Case {
        uint16_t id;
        const char* loc;
    } cases[] = {{0x0404, "zh_TW"}, {0x0804, "zh_CN"}, {0x0C04, "zh"}, {0x0416, "pt_BR"},
                 {0x0816, "pt"},    {0x041A, "hr"},    {0x0C1A, "hr"},  // Serbian is never found
                 {0x0409, "en"},    {0x0000, "C"},     {0x0017, "C"},   {0x0411, "ja"}};
    for (const Case& c : cases) EXPECT_STREQ(c.loc, qnl_locale_from_langid(c.id)) << c.id;
}

// Both functions get the same raw input. ENUS437 normalises to en_US and falls back to C, while
// fr_CA keeps its name and falls back to fr_FR. Names such as english come back from the fallback
// as their first five characters.
TEST(LocaleNames, NormaliseAndFallback) {
    struct Case {
        const char* in;
        const char* norm;
        const char* fallback;
    } cases[] = {
        {"american", "C", "C"},       {"Jp_JP", "ja_JP", "ja_JP"}, {"cz", "cs", "cs"},
        {"ENUS437", "en_US", "C"},    {"DE.UTF8", "de", "de"},     {"de", "de", "de"},
        {"en_us.1252", "en_US", "C"}, {"de-DE-x", "de_DE", "de"},  {"english", "english", "engli"},
        {"C", "C", "C"},              {"C.UTF-8", "C.UTF-8", "C.UTF"}, {"POSIX", "POSIX", "POSIX"},
        {"fr_CA", "fr_CA", "fr_FR"},  {"pt_PT", "pt_PT", "pt_BR"}, {"zh_TW", "zh_TW", "zh_TW"},
        {"de_DE", "de_DE", "de"},     {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.norm, Norm(c.in)) << c.in;
        EXPECT_EQ(c.fallback, Fallback(c.in)) << c.in;
    }
    // A size of 5 leaves room for four characters and the terminator.
    EXPECT_EQ("engl", Norm("english", 5));
    char b[4] = "x";
    // With a size of 0 the call may not write even a terminator, so b must keep its x.
    EXPECT_EQ(0, qnl_default_locale(b, 0));
    EXPECT_STREQ("x", b);
}

class CatalogTest : public QnlEnv {
protected:
    void SetUp() override {
        QnlEnv::SetUp();
        qnl_cat_cache_reset();
        qnl_cat_set_trace(&CatalogTest::Record, &tried);
    }
    // The trace is removed while tried still exists; a later open would otherwise make Record
    // write into a destroyed vector.
    void TearDown() override {
        qnl_cat_set_trace(nullptr, nullptr);
        qnl_cat_cache_reset();
        QnlEnv::TearDown();
    }
    // Static because the hook takes a plain function pointer; ctx carries the address of tried
    // that SetUp passed.
    static void Record(const char* path, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(path);
    }
    // Writes a catalog whose only text is message 1 of set 1. The tests store a text that tells
    // the files apart, so a lookup shows which one was opened. A rel without a slash needs no
    // folder.
    void MakeCatalog(const std::string& rel, const std::string& text) {
        const size_t slash = rel.rfind('/');
        if (slash != std::string::npos) tmp.mkdirs(rel.substr(0, slash));
        qnlcat::Catalog c;
        c[1][1] = text;
        WriteFile(tmp / rel, qnlcat::WriteBinary(c));
    }
    std::vector<std::string> tried;
};

// No candidate exists in any case, so each search runs to its end and the trace shows all of it.
// Templates are the outer loop and locales the inner one: fr_CA under %L/%N gives fr_CA, fr, the
// fallback fr_FR and then C. Repeats are part of the expected order, as when the locale C tries
// each template twice.
TEST_F(CatalogTest, CandidateOrder) {
    struct Case {
        const char* what;
        const char* lang;   // LANG
        const char* lcAll;  // LC_ALL, or null
        int32_t flags;
        const char* nlspath;
        std::vector<std::string> tried;
    } cases[] = {
        {"two templates with drive letters", "en_US.ISO8859-1", nullptr, 0,
         "C:\\nls\\msg\\%L\\%N;D:\\x\\%l\\%N",
         {"C:\\nls\\msg\\en_US\\w.cat", "C:\\nls\\msg\\en\\w.cat", "C:\\nls\\msg\\C\\w.cat",
          "C:\\nls\\msg\\C\\w.cat", "D:\\x\\en\\w.cat", "D:\\x\\en\\w.cat", "D:\\x\\C\\w.cat",
          "D:\\x\\C\\w.cat"}},
        {"fr_CA", "fr_CA", nullptr, 0, "%L/%N", {"fr_CA/w.cat", "fr/w.cat", "fr_FR/w.cat", "C/w.cat"}},
        {"empty path", "C", nullptr, 0, "", {"w.cat.cat", "w.cat.cat"}},
        {"empty LC_ALL counts with flags", "de", "", 1, "%L/%N", {"/w.cat", "C/w.cat"}},
        {"flags 0 ignore LC_ALL", "de", "", 0, "%L/%N", {"de/w.cat", "C/w.cat"}},
        {"territory, and the normalised locale first", "pt_BR.UTF-8", nullptr, 0, "%l-%t-%c-%%N-%q%",
         {"pt-BR--%w.cat-%q%", "pt---%w.cat-%q%", "C---%w.cat-%q%"}},
        {"code-set part", "english.utf8", nullptr, 0, "%l-%t-%c-%L",
         {"english--utf8-english.utf8", "en---en", "engli---engli", "C---C"}},
        {"empty template between colons", "C", nullptr, 0, "a/%N::b/%N",
         {"a/w.cat", "a/w.cat", "", "", "b/w.cat", "b/w.cat"}},
        {"a colon after a non-letter separates", "C", nullptr, 0, ".:x/%N",
         {".", ".", "x/w.cat", "x/w.cat"}},
        {"locales that leave the tree are not tried", "../../etc", nullptr, 0, "%L/%N",
         {"C/w.cat"}},
    };
    for (const Case& c : cases) {
        // Record only appends, so the paths of the previous case must go first.
        tried.clear();
        setenv("LANG", c.lang, 1);
        // Null and empty differ here. An empty LC_ALL is set and, with flags 1, wins over LANG and
        // gives "/w.cat"; a null one must be unset, or the value of an earlier case would remain.
        if (c.lcAll) setenv("LC_ALL", c.lcAll, 1);
        else unsetenv("LC_ALL");
        qnl_set_nlspath(c.nlspath);
        setenv("NLSPATH", c.nlspath, 1);  // an empty override falls back to NLSPATH
        EXPECT_EQ(nullptr, qnl_catopen("w.cat", c.flags)) << c.what;
        EXPECT_EQ(c.tried, tried) << c.what;
    }
}

// With fr_CA the first template tries fr_CA, fr, fr_FR and C before the second is used at all.
// That is why nls/C/w.cat wins over other/fr/w.cat, although the latter fits the language better.
TEST_F(CatalogTest, FirstExistingCandidateIsOpened) {
    setenv("LANG", "fr_CA.UTF-8", 1);
    qnl_set_nlspath("nls/%L/%N:other/%l/%N");
    struct Case {
        std::vector<std::string> files;
        const char* opened;  // text of message 1, or null
    } cases[] = {
        {{"nls/fr_CA/w.cat", "nls/fr/w.cat"}, "nls/fr_CA/w.cat"},
        {{"nls/fr_FR/w.cat", "nls/C/w.cat"}, "nls/fr_FR/w.cat"},
        {{"nls/C/w.cat", "other/fr/w.cat"}, "nls/C/w.cat"},
        {{"other/fr/w.cat"}, "other/fr/w.cat"},
        {{}, nullptr},
    };
    for (const Case& c : cases) {
        // The name w.cat is the same in each case, so a catalog cached by the last one could
        // answer without a search.
        qnl_cat_cache_reset();
        ::system(("rm -rf " + (tmp / "nls") + " " + (tmp / "other")).c_str());
        for (const std::string& f : c.files) MakeCatalog(f, f);
        qnl_catalog_t* cat = qnl_catopen("w.cat", 0);
        if (!c.opened) {
            EXPECT_EQ(nullptr, cat);
            continue;
        }
        ASSERT_NE(nullptr, cat) << c.opened;
        EXPECT_STREQ(c.opened, qnl_catgets(cat, 1, 1, "none"));
        qnl_catclose(cat);
    }
    // A damaged catalog that is found first ends the search: the good one later is not used.
    qnl_cat_cache_reset();
    tmp.mkdirs("nls/fr_FR");
    // Begins with the right eight magic bytes but is only 15 bytes long, so it is found as a
    // catalog and then fails to load.
    WriteFile(tmp / "nls/fr_FR/w.cat", "*velqar*garbage");
    MakeCatalog("nls/C/w.cat", "good");
    EXPECT_EQ(nullptr, qnl_catopen("w.cat", 0));
    // A folder is not a catalog.
    tmp.mkdirs("nls/fr_FR/w.cat.d");
    ::remove((tmp / "nls/fr_FR/w.cat").c_str());
    ::rename((tmp / "nls/fr_FR/w.cat.d").c_str(), (tmp / "nls/fr_FR/w.cat").c_str());
    // The search passes over the folder now standing at nls/fr_FR/w.cat and goes on to nls/C,
    // unlike with the damaged file above, which ended it.
    qnl_catalog_t* cat = qnl_catopen("w.cat", 0);
    ASSERT_NE(nullptr, cat);
    EXPECT_STREQ("good", qnl_catgets(cat, 1, 1, "none"));
    // A name with a separator is a path.
    EXPECT_EQ(nullptr, qnl_catopen("nls/none.cat", 0));
    EXPECT_NE(nullptr, qnl_catopen((tmp / "nls/C/w.cat").c_str(), 0));
    EXPECT_EQ(nullptr, qnl_catopen("", 0));
    EXPECT_EQ(nullptr, qnl_catopen(nullptr, 0));
}

TEST_F(CatalogTest, CacheCountsOpensAndEvictsTheOldestFree) {
    qnl_set_nlspath("%N");
    MakeCatalog("a.cat", "a");
    qnl_catalog_t* a = qnl_catopen("a.cat", 1);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0, qnl_catclose(a));
    ::remove((tmp / "a.cat").c_str());  // the cache answers without the file
    EXPECT_EQ(a, qnl_catopen("a.cat", 1));
    EXPECT_EQ(0, qnl_catclose(a));
    // Two opens were matched by two closes, so a third has nothing to release and reports -1.
    EXPECT_EQ(-1, qnl_catclose(a));
    EXPECT_EQ(-1, qnl_catclose(nullptr));

    qnl_cat_cache_reset();
    std::vector<qnl_catalog_t*> open;
    // Eleven files for ten slots: c10 is the one that finds the cache full.
    for (int i = 0; i < 11; ++i) MakeCatalog("c" + std::to_string(i), "c" + std::to_string(i));
    for (int i = 0; i < 10; ++i) {
        open.push_back(qnl_catopen(("c" + std::to_string(i)).c_str(), 0));
        ASSERT_NE(nullptr, open.back());
    }
    EXPECT_EQ(nullptr, qnl_catopen("c10", 0));  // all ten in use
    // c3 is opened twice and closed once: still held, never evicted.
    EXPECT_EQ(open[3], qnl_catopen("c3", 0));
    EXPECT_EQ(0, qnl_catclose(open[3]));
    EXPECT_EQ(nullptr, qnl_catopen("c10", 0));
    // This was the only open of c6, so its slot becomes free and is the only one that c10 can
    // take.
    EXPECT_EQ(0, qnl_catclose(open[6]));
    qnl_catalog_t* c10 = qnl_catopen("c10", 0);
    ASSERT_NE(nullptr, c10);
    EXPECT_STREQ("c10", qnl_catgets(c10, 1, 1, ""));
    EXPECT_STREQ("c3", qnl_catgets(open[3], 1, 1, ""));
    // The nine others must still be the same objects, which shows that the eviction touched only
    // the slot of c6.
    for (int i = 0; i < 10; ++i) {
        if (i != 6) {
            EXPECT_EQ(open[i], qnl_catopen(("c" + std::to_string(i)).c_str(), 0)) << i;
        }
    }

    // Which catalogs stay cached shows once their files are gone.
    for (int i = 0; i < 11; ++i) ::remove((tmp / ("c" + std::to_string(i))).c_str());
    EXPECT_EQ(nullptr, qnl_catopen("c6", 0));

    // With several free slots the one with the smallest stamp goes, the lowest slot among
    // equal stamps; inserts take the counter without advancing it.
    qnl_cat_cache_reset();
    for (int i = 0; i < 11; ++i) MakeCatalog("c" + std::to_string(i), "c" + std::to_string(i));
    // Each catalog is closed before the next is opened, so all ten stay cached but free, with
    // equal stamps of 0.
    for (int i = 0; i < 10; ++i) qnl_catclose(qnl_catopen(("c" + std::to_string(i)).c_str(), 0));
    qnl_catclose(qnl_catopen("c0", 0));  // stamp 0 again, counter 1
    qnl_catclose(qnl_catopen("c0", 0));  // stamp 1: c1 is now the oldest
    // c0 has stamp 1 and c1 to c9 have 0, so the lowest slot among the equal ones, that of c1, is
    // given to c10.
    ASSERT_NE(nullptr, qnl_catopen("c10", 0));
    for (int i = 0; i < 11; ++i) ::remove((tmp / ("c" + std::to_string(i))).c_str());
    EXPECT_EQ(nullptr, qnl_catopen("c1", 0));
    EXPECT_NE(nullptr, qnl_catopen("c0", 0));
    EXPECT_NE(nullptr, qnl_catopen("c2", 0));
}

// EXPECT_EQ on two char pointers compares addresses, so a miss has to return the caller's own
// pointer and not a copy of its text. The misses cover a null catalog, message 0, a negative set,
// an absent message and an absent set.
TEST_F(CatalogTest, CatgetsReturnsTheDefaultPointer) {
    const char* def = "built-in";
    EXPECT_EQ(def, qnl_catgets(nullptr, 1, 1, def));
    qnl_set_nlspath("%N");
    MakeCatalog("g.cat", "text");
    qnl_catalog_t* cat = qnl_catopen("g.cat", 0);
    ASSERT_NE(nullptr, cat);
    EXPECT_STREQ("text", qnl_catgets(cat, 1, 1, def));
    EXPECT_EQ(def, qnl_catgets(cat, 1, 0, def));
    EXPECT_EQ(def, qnl_catgets(cat, -1, 1, def));
    EXPECT_EQ(def, qnl_catgets(cat, 1, 2, def));
    EXPECT_EQ(def, qnl_catgets(cat, 2, 1, def));
}

}  // namespace
