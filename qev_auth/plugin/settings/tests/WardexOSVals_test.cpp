// Section records: the option table, typed values, list rules, inheritance and paths.
#include "qev_auth/plugin/settings/WardexOSVals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Copies the entries into strings, so the result stays valid when the section changes later. A
// null list comes back as an empty vector, while a wrong type is reported and the reading goes on.
std::vector<std::string> ListOf(const WardexOSVals& s, const char* name) {
  int32_t type = -1, status = -1;
  auto* list = static_cast<const PtrList*>(s.findValue(name, &type, &status));
  EXPECT_EQ(type, OSValList);
  std::vector<std::string> out;
  for (int i = 0; list && i < list->count(); ++i) out.push_back(static_cast<const char*>(list->get(i)));
  return out;
}
// Long and int options are both read as 32-bit numbers. The name must exist in the section's
// table, because the value is dereferenced without a further test.
int32_t NumberOf(const WardexOSVals& s, const char* name) {
  int32_t type = -1, status = -1;
  const void* v = s.findValue(name, &type, &status);
  EXPECT_TRUE(type == OSValLong || type == OSValInt) << name;
  return *static_cast<const int32_t*>(v);
}
// Returns a copy, so a text taken before a setValue or a new initFromDefaults can still be
// compared afterwards.
std::string TextOf(const WardexOSVals& s, const char* name) {
  int32_t type = -1, status = -1;
  const void* v = s.findValue(name, &type, &status);
  EXPECT_EQ(type, OSValString) << name;
  return static_cast<const char*>(v);
}

// The default table holds the general rows, a row with a null name, the single sign-on rows and
// another null row. The two counts must agree with those positions, so adding an option means
// changing its count as well.
TEST(WardexOSVals, EveryTableNameIsFoundWithItsDefault) {
  WardexOSVals general, sso;
  ASSERT_EQ(general.initFromDefaults("Remote"), 0);
  ASSERT_EQ(sso.initFromDefaults("sso"), 0);
  EXPECT_EQ(general.entryCount(), kOSGeneralOptionCount);
  EXPECT_EQ(sso.entryCount(), kOSSsoOptionCount);
  EXPECT_EQ(WardexOSValsDefaults[kOSGeneralOptionCount].name, nullptr);
  EXPECT_EQ(WardexOSValsDefaults[kOSGeneralOptionCount + 1 + kOSSsoOptionCount].name, nullptr);
  for (int i = 0; i < kOSGeneralOptionCount + 1 + kOSSsoOptionCount; ++i) {
    const WardexOSValsDefault& row = WardexOSValsDefaults[i];
    if (row.name == nullptr) continue;
    // Rows before the first null row belong to a general section and the later ones to a single
    // sign-on section; the null rows themselves were skipped above.
    const WardexOSVals& s = i < kOSGeneralOptionCount ? general : sso;
    int32_t type = -1, status = -1;
    EXPECT_NE(s.findValue(row.name, &type, &status), nullptr) << row.name;
    EXPECT_EQ(type, row.type) << row.name;
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(NumberOf(general, "query_interval"), 1440);
  EXPECT_EQ(NumberOf(general, "logging_level"), 3);
  EXPECT_EQ(TextOf(general, "objectspace_branch_root"), "/JXproxy");
  EXPECT_EQ(TextOf(sso, "trust_basis"), "IP_address");
  EXPECT_TRUE(ListOf(general, "domains").empty());
  EXPECT_STREQ(general.getHost(nullptr, 0), "");
  EXPECT_STREQ(general.getPath(nullptr, 0), "");
  // Entries must be in strictly ascending strcmp order, which also rules out duplicate names. A
  // new table row in the wrong place fails here.
  for (int i = 0; i + 1 < general.entryCount(); ++i) {
    EXPECT_LT(std::strcmp(general.entries()[i].name, general.entries()[i + 1].name), 0);
  }
}

// An unquoted value is split at blanks, tabs and carriage returns. A bare host is stored twice,
// plain and with :443; b.example.org:80 first loses its port and then counts as bare;
// c.example.org:8080 keeps its port and gets no second entry.
TEST(WardexOSVals, DomainsAddPort443AndDropPort80) {
  WardexOSVals s;
  ASSERT_EQ(s.initFromDefaults("Remote"), 0);
  ASSERT_EQ(s.setValue("domains", "a.example.org b.example.org:80\tc.example.org:8080\r", 0), 0);
  EXPECT_EQ(ListOf(s, "domains"),
            (std::vector<std::string>{"a.example.org", "a.example.org:443", "b.example.org",
                                      "b.example.org:443", "c.example.org:8080"}));
  // The comparison ignores case, and the match comes from the added :443 entry.
  EXPECT_EQ(s.matchesDomain("A.Example.ORG:443"), 1);
  EXPECT_EQ(s.matchesDomain("b.example.org"), 1);
  // The only stored entry for this host carries port 8080, so the host without a port does not
  // match.
  EXPECT_EQ(s.matchesDomain("c.example.org"), 0);

  WardexOSVals q;
  ASSERT_EQ(q.initFromDefaults("Remote"), 0);
  // The last argument marks the value as quoted: the text then stays one entry, blank included,
  // with no splitting and no :443 twin. Neither host in it can match on its own.
  ASSERT_EQ(q.setValue("domains", "a.example.org b.example.org", 1), 0);
  EXPECT_EQ(ListOf(q, "domains"), (std::vector<std::string>{"a.example.org b.example.org"}));
  EXPECT_EQ(q.matchesDomain("a.example.org"), 0);
  ASSERT_EQ(q.setValue("domains", "", 1), 0);  // an empty quoted value adds nothing
  EXPECT_EQ(ListOf(q, "domains").size(), 1u);

  WardexOSVals w;
  ASSERT_EQ(w.initFromDefaults("Remote"), 0);
  ASSERT_EQ(w.setValue("domains", "*.b.c", 0), 0);
  // The text after the star first occurs right behind the "a", where more text follows. Stopping
  // there would give 0, so the search has to go on to the occurrence at the end.
  EXPECT_EQ(w.matchesDomain("a.b.c.b.c"), 1);  // a later ".b.c" must still be found
  EXPECT_EQ(w.matchesDomain("a.b.d"), 0);
}

// A request asks the same host of a section several times; each answer is the section's own
// and follows every change to the section, also when one is renewed at the same address.
TEST(WardexOSVals, DomainMatchesFollowTheSectionAndItsChanges) {
  // Asking a, then b, then a again with one host shows whether a remembered answer is tied to its
  // section. An answer kept by host alone would hand a's 1 to b.
  WardexOSVals a, b;
  ASSERT_EQ(a.initFromDefaults("Remote"), 0);
  ASSERT_EQ(b.initFromDefaults("Remote"), 0);
  ASSERT_EQ(a.setValue("domains", "x.example.org", 0), 0);
  EXPECT_EQ(a.matchesDomain("x.example.org"), 1);
  EXPECT_EQ(b.matchesDomain("x.example.org"), 0);
  EXPECT_EQ(a.matchesDomain("x.example.org"), 1);
  EXPECT_EQ(a.matchesDomain("y.example.org"), 0);

  // Section b has already answered 0 for this host, so setValue must make that remembered answer
  // invalid.
  ASSERT_EQ(b.setValue("domains", "x.example.org", 0), 0);
  EXPECT_EQ(b.matchesDomain("x.example.org"), 1);
  ASSERT_EQ(a.initFromDefaults("Remote"), 0);  // the same record, read anew without domains
  EXPECT_EQ(a.matchesDomain("x.example.org"), 0);
  // The 0 just given for the renewed record must not survive the new pattern either.
  ASSERT_EQ(a.setValue("domains", "*.example.org", 0), 0);
  EXPECT_EQ(a.matchesDomain("x.example.org"), 1);
}

// Every lookup answers with the section's value of the moment, each section its own.
TEST(WardexOSVals, ValueLookupsFollowTheSectionAndItsChanges) {
  WardexOSVals a, b;
  ASSERT_EQ(a.initFromDefaults("Remote"), 0);
  ASSERT_EQ(b.initFromDefaults("Remote"), 0);
  // Reading the defaults first gives the lookups something to remember, so the checks after the
  // changes would notice a stale value.
  EXPECT_EQ(TextOf(a, "update_objectspace"), "yes");
  EXPECT_EQ(NumberOf(a, "logging_level"), NumberOf(b, "logging_level"));
  ASSERT_EQ(a.setValue("update_objectspace", "no", 0), 0);
  ASSERT_EQ(a.setValue("logging_level", "6", 0), 0);
  EXPECT_EQ(TextOf(a, "update_objectspace"), "no");
  EXPECT_EQ(TextOf(b, "update_objectspace"), "yes");
  EXPECT_EQ(NumberOf(a, "logging_level"), 6);
  // Inheriting also changes what b answers: its own "yes" was a default, not a set value, so a's
  // "no" takes its place.
  ASSERT_EQ(b.inheritFrom(a), 0);
  EXPECT_EQ(TextOf(b, "update_objectspace"), "no");
  // Starting the same record over brings back the defaults, although its address and the names
  // asked are unchanged.
  ASSERT_EQ(a.initFromDefaults("Remote"), 0);
  EXPECT_EQ(TextOf(a, "update_objectspace"), "yes");
  EXPECT_EQ(NumberOf(a, "logging_level"), 3);
}

// Many sections asked in turn for the same names, more than the lookups keep: each answer is
// its own section's value, before and after some of the values change.
TEST(WardexOSVals, ManySectionsAskedInTurnKeepTheirOwnValues) {
  std::vector<WardexOSVals> sections(150);
  // Odd sections start with "no" and even ones with "yes"; from round 1 on, each third section
  // flips. Section 3 gives "no" in round 0, then 3 + 1 = 4 is even and gives "yes".
  auto expectedText = [](size_t i, int round) { return (i + (round > 0 && i % 3 == 0)) % 2 ? "no" : "yes"; };
  // Levels run from 0 to 6 and move up by 2 in each third section from round 1 on. Section 3 goes
  // from 3 to 5, and section 6 goes from 6 to 8 % 7 = 1.
  auto expectedLevel = [](size_t i, int round) { return static_cast<int32_t>((i + (round > 0 && i % 3 == 0 ? 2 : 0)) % 7); };
  for (size_t i = 0; i < sections.size(); ++i) {
    ASSERT_EQ(sections[i].initFromDefaults("Remote"), 0);
    ASSERT_EQ(sections[i].setValue("update_objectspace", expectedText(i, 0), 0), 0);
    ASSERT_EQ(sections[i].setValue("logging_level", std::to_string(expectedLevel(i, 0)).c_str(), 0), 0);
  }
  for (int round = 0; round < 3; ++round) {
    // Values change once, before round 1 is read. Round 2 then reads the same values again, now
    // that the lookups have seen them.
    if (round == 1) {
      for (size_t i = 0; i < sections.size(); i += 3) {
        ASSERT_EQ(sections[i].setValue("update_objectspace", expectedText(i, 1), 0), 0);
        ASSERT_EQ(sections[i].setValue("logging_level", std::to_string(expectedLevel(i, 1)).c_str(), 0), 0);
      }
    }
    // Each round walks through all sections before returning to the first, so an entry remembered
    // for one section may have been displaced by the time it is asked again.
    for (size_t i = 0; i < sections.size(); ++i) {
      EXPECT_EQ(TextOf(sections[i], "update_objectspace"), expectedText(i, round)) << i << " " << round;
      EXPECT_EQ(NumberOf(sections[i], "logging_level"), expectedLevel(i, round)) << i << " " << round;
    }
  }
}

// Request threads ask the same sections at once, each of its own host: no answer crosses
// from one thread to another.
TEST(WardexOSVals, ThreadsAskingAtOnceGetTheirOwnAnswers) {
  // All values are set before the threads start, and the threads only read. The test therefore
  // covers concurrent lookups, not changes made during them.
  WardexOSVals a, b;
  ASSERT_EQ(a.initFromDefaults("Remote"), 0);
  ASSERT_EQ(b.initFromDefaults("Remote"), 0);
  ASSERT_EQ(a.setValue("domains", "x.example.org", 0), 0);
  ASSERT_EQ(b.setValue("domains", "y.example.org", 0), 0);
  ASSERT_EQ(b.setValue("update_objectspace", "no", 0), 0);
  // The threads count their mismatches here, and the main thread makes a single check after
  // joining them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const char* host = t % 2 == 0 ? "x.example.org" : "y.example.org";
      // Even threads ask for a's host and odd ones for b's. The expected answers are therefore
      // opposite, 1 and 0 or 0 and 1, and an answer leaking between threads is counted as wrong.
      const int inA = t % 2 == 0 ? 1 : 0;
      for (int i = 0; i < 2000; ++i) {
        if (a.matchesDomain(host) != inA || b.matchesDomain(host) != 1 - inA) ++wrong;
        int32_t type = -1;
        const char* mine = static_cast<const char*>(
            (inA ? a : b).findValue("update_objectspace", &type, nullptr));
        if (std::strcmp(mine, inA ? "yes" : "no") != 0) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Lookups remember where a name stands; one buffer holding another name answers for that name.
TEST(WardexOSVals, ANameIsFoundByItsTextWhateverBufferHoldsIt) {
  WardexOSVals s;
  ASSERT_EQ(s.initFromDefaults("Remote"), 0);
  // The buffer keeps its address while its text changes, and the names share the start "update_".
  // A lookup that trusted the pointer or compared just a prefix would return the earlier option's
  // value.
  char name[32] = "update_objectspace";
  EXPECT_EQ(TextOf(s, name), "yes");
  std::strcpy(name, "update_admin_userid");
  EXPECT_EQ(TextOf(s, name), "");
  std::strcpy(name, "update_objectspace");
  EXPECT_EQ(TextOf(s, name), "yes");
  std::strcpy(name, "domains");
  EXPECT_EQ(ListOf(s, name).size(), 0u);
}

TEST(WardexOSVals, ListRulesByOption) {
  WardexOSVals s;
  ASSERT_EQ(s.initFromDefaults("Local"), 0);
  // For login_method the first word is the entry and the rest of the line is its URL list, so this
  // value makes one entry and not three.
  ASSERT_EQ(s.setValue("login_method", "forms /a/x /b", 0), 0);
  // Option names are matched without regard to case, and a second value is appended to the list
  // instead of replacing the first.
  ASSERT_EQ(s.setValue("LOGIN_METHOD", "basic", 1), 0);
  // A tab ends the first word just as a blank does.
  ASSERT_EQ(s.setValue("form_type", "text/html\t/c /d", 0), 0);
  // Here each word becomes an entry of its own, and the doubled blank does not produce an empty
  // one.
  ASSERT_EQ(s.setValue("accept_sso", "vexa  palisar", 0), 0);
  // A route is kept whole with its blank, and the empty value that follows adds no entry.
  ASSERT_EQ(s.setValue("route", "http://r1/ x", 0), 0);
  ASSERT_EQ(s.setValue("route", "", 0), 0);
  int32_t type, status;
  auto* methods = static_cast<const PtrList*>(s.findValue("login_method", &type, &status));
  ASSERT_EQ(methods->count(), 2);
  auto* first = static_cast<const char*>(methods->get(0));
  EXPECT_STREQ(OSListEntryWord(first), "forms");
  EXPECT_STREQ(OSListEntryUrls(first), "/a/x /b");
  EXPECT_STREQ(OSListEntryUrls(static_cast<const char*>(methods->get(1))), "");
  auto* types = static_cast<const PtrList*>(s.findValue("form_type", &type, &status));
  EXPECT_STREQ(OSListEntryWord(static_cast<const char*>(types->get(0))), "text/html");
  EXPECT_STREQ(OSListEntryUrls(static_cast<const char*>(types->get(0))), "/c /d");
  EXPECT_EQ(ListOf(s, "accept_sso"), (std::vector<std::string>{"vexa", "palisar"}));
  EXPECT_EQ(ListOf(s, "route"), (std::vector<std::string>{"http://r1/ x"}));
}

TEST(WardexOSVals, KeysAliasesAndUnknownNames) {
  WardexOSVals s, sso;
  ASSERT_EQ(s.initFromDefaults("Global"), 0);
  ASSERT_EQ(sso.initFromDefaults("SSO"), 0);
  // form_session_timeout is another name for form_ssl_timeout, and form_session_size for
  // form_ssl_sessions. The value is found under the second name, and the aliases too are accepted
  // in any case.
  EXPECT_EQ(s.setValue("form_session_timeout", "45", 0), 0);
  EXPECT_EQ(s.setValue("Form_Session_Size", "7", 0), 0);
  EXPECT_EQ(s.setValue("Logging_Level", "5", 0), 0);
  EXPECT_EQ(NumberOf(s, "form_ssl_timeout"), 45);
  EXPECT_EQ(NumberOf(s, "form_ssl_sessions"), 7);
  EXPECT_EQ(NumberOf(s, "logging_level"), 5);
  EXPECT_EQ(s.setValue("trust_basis", "x", 0), 0);    // single sign-on key: ignored
  EXPECT_EQ(s.setValue("Trust_Basis", "x", 0), 223);  // only the exact name is ignored
  EXPECT_EQ(s.setValue("no_such_option", "x", 0), 223);
  // An overlong name must be turned down like any unknown one, without being cut to a shorter name
  // that might exist.
  EXPECT_EQ(s.setValue(std::string(100, 'k').c_str(), "x", 0), 223);
  EXPECT_EQ(sso.setValue("Trust_List", "a b", 0), 0);
  EXPECT_EQ(ListOf(sso, "trust_list"), (std::vector<std::string>{"a", "b"}));
  // A single sign-on section does not know the general options and reports 223, while a general
  // section quietly accepts the exact name trust_basis.
  EXPECT_EQ(sso.setValue("domains", "x", 0), 223);
  EXPECT_EQ(sso.setValue("route", "x", 0), 223);
}

// Leading blanks and a plus sign are skipped and the digits are read up to the first other
// character, so "  +12x" gives 12 and "1 2" gives 1. Text without digits and negative numbers give
// 0, and too large a number stops at INT32_MAX. setValue returns 0 in all these cases.
TEST(WardexOSVals, NumbersNeverFailAndStayInRange) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"  +12x", 12}, {"abc", 0},        {"", 0},          {"-5", 0},
      {"007", 7},     {"2147483647", INT32_MAX}, {"99999999999999999999", INT32_MAX}, {"1 2", 1},
  };
  for (const auto& c : cases) {
    WardexOSVals s;
    ASSERT_EQ(s.initFromDefaults("Global"), 0);
    ASSERT_EQ(s.setValue("user_cache_size", c.text, 0), 0);
    EXPECT_EQ(NumberOf(s, "user_cache_size"), c.value) << c.text;
  }
}

TEST(WardexOSVals, InheritanceFillsOnlyUnsetOptions) {
  WardexOSVals parent, child;
  ASSERT_EQ(parent.initFromDefaults("Global"), 0);
  ASSERT_EQ(child.initFromDefaults("Junction"), 0);
  ASSERT_EQ(parent.setValue("logging_level", "1", 0), 0);
  ASSERT_EQ(parent.setValue("realm", "Parent Realm", 0), 0);
  ASSERT_EQ(parent.setValue("accept_sso", "vexa", 0), 0);
  ASSERT_EQ(parent.setValue("domains", "p.example.org", 0), 0);
  ASSERT_EQ(parent.setValue("route", "http://p/", 0), 0);
  ASSERT_EQ(parent.setValue("query_command", "http://p/q", 0), 0);
  // This is the one option the child sets itself, so it must keep its 9 through both inheritances.
  ASSERT_EQ(child.setValue("user_cache_size", "9", 0), 0);
  ASSERT_EQ(child.inheritFrom(parent), 0);
  EXPECT_EQ(NumberOf(child, "user_cache_size"), 9);
  EXPECT_EQ(NumberOf(child, "logging_level"), 1);
  EXPECT_EQ(TextOf(child, "realm"), "Parent Realm");
  // query_command, domains and route stay with the section that set them, even though the child
  // has no value of its own.
  EXPECT_EQ(TextOf(child, "query_command"), "");
  EXPECT_TRUE(ListOf(child, "domains").empty());
  EXPECT_TRUE(ListOf(child, "route").empty());
  int32_t type, status;
  EXPECT_EQ(child.findValue("accept_sso", &type, &status),
            parent.findValue("accept_sso", &type, &status));  // shared, not copied
  // Texts are copied, unlike the list above, so the two sections hold different pointers for
  // realm.
  EXPECT_NE(child.findValue("realm", &type, &status), parent.findValue("realm", &type, &status));
  // The inherited options stay unset: a second parent overrides them again.
  WardexOSVals second;
  ASSERT_EQ(second.initFromDefaults("Remote"), 0);
  ASSERT_EQ(second.setValue("logging_level", "4", 0), 0);
  ASSERT_EQ(child.inheritFrom(second), 0);
  EXPECT_EQ(NumberOf(child, "logging_level"), 4);
  EXPECT_EQ(NumberOf(child, "user_cache_size"), 9);
}

// Unset texts share the table's defaults and inherited lists are the parent's: every value
// must still belong to exactly one section (the ASan build checks the frees).
TEST(WardexOSVals, ValuesOutliveTheSectionTheyCameFrom) {
  WardexOSVals child;
  ASSERT_EQ(child.initFromDefaults("Junction"), 0);
  {
    WardexOSVals parent;
    ASSERT_EQ(parent.initFromDefaults("Remote"), 0);
    ASSERT_EQ(parent.setValue("realm", "Parent Realm", 0), 0);
    ASSERT_EQ(parent.setValue("trust_list", "a b", 0), 0);  // not a general option: ignored
    // The parent is destroyed at the end of this block, so the reads below would touch freed
    // memory if the child had merely borrowed its values.
    ASSERT_EQ(child.inheritFrom(parent), 0);
  }
  EXPECT_EQ(TextOf(child, "realm"), "Parent Realm");
  // Neither section set this option, so the value is the table's default. Destroying the parent
  // must not have released it.
  EXPECT_EQ(TextOf(child, "logging_flags"), "EWI");

  WardexOSVals parent;
  ASSERT_EQ(parent.initFromDefaults("Remote"), 0);
  ASSERT_EQ(parent.setValue("accept_sso", "vexa", 0), 0);
  ASSERT_EQ(child.inheritFrom(parent), 0);
  // A value set after inheritance replaces the shared list, leaving the parent's alone.
  ASSERT_EQ(child.setValue("accept_sso", "other", 0), 0);
  EXPECT_EQ(ListOf(child, "accept_sso"), std::vector<std::string>{"other"});
  EXPECT_EQ(ListOf(parent, "accept_sso"), std::vector<std::string>{"vexa"});
  // Setting a text twice, then starting the section over, keeps nothing of the old values.
  ASSERT_EQ(child.setValue("logging_flags", "E", 0), 0);
  // The second value replaces a text the section already owns, which has to be released exactly
  // once.
  ASSERT_EQ(child.setValue("logging_flags", "EW", 0), 0);
  EXPECT_EQ(TextOf(child, "logging_flags"), "EW");
  EXPECT_EQ(TextOf(parent, "logging_flags"), "EWI");
  // The record now holds an own text, an inherited text and a list of its own. Starting over must
  // drop all three and fall back to the defaults.
  ASSERT_EQ(child.initFromDefaults("Junction"), 0);
  EXPECT_EQ(TextOf(child, "logging_flags"), "EWI");
  EXPECT_EQ(TextOf(child, "realm"), "");
  EXPECT_TRUE(ListOf(child, "accept_sso").empty());
  EXPECT_STREQ(child.getHost(nullptr, 0), "");
  // The word given to initFromDefaults does not become the type name, which is still empty
  // afterwards.
  EXPECT_STREQ(child.getTypeName(), "");
}

// Blocks of an arena lie side by side over several chunks: each section keeps its own
// values, and a section started over leaves its arena block to the arena (the ASan build
// checks the frees).
TEST(WardexOSVals, SectionsShareAnArenaWithoutSharingValues) {
  // The arena is declared before the sections and so is destroyed after them; their blocks must
  // stay valid until the sections are gone.
  OSValsArena arena;
  std::vector<WardexOSVals> sections(40);
  for (size_t i = 0; i < sections.size(); ++i) {
    // Sections 4, 9, 14 and so on up to 39 are single sign-on ones, so blocks of both kinds lie
    // among each other in the arena.
    ASSERT_EQ(sections[i].initFromDefaults(i % 5 == 4 ? "SSO" : "Remote", &arena), 0);
    const std::string n = std::to_string(i);
    if (sections[i].isSsoSection()) {
      ASSERT_EQ(sections[i].setValue("trust_list", ("t" + n).c_str(), 0), 0);
    } else {
      ASSERT_EQ(sections[i].setValue("domains", ("h" + n).c_str(), 0), 0);
      ASSERT_EQ(sections[i].setValue("ssl_server_cert", ("c" + n).c_str(), 0), 0);
      ASSERT_EQ(sections[i].setValue("update_objectspace", ("u" + n).c_str(), 0), 0);
    }
  }
  // Reading starts after all sections have been written, so a block overlapping its neighbour
  // would show up as a value with the wrong number.
  for (size_t i = 0; i < sections.size(); ++i) {
    const std::string n = std::to_string(i);
    if (sections[i].isSsoSection()) {
      EXPECT_EQ(ListOf(sections[i], "trust_list"), std::vector<std::string>{"t" + n});
    } else {
      EXPECT_EQ(ListOf(sections[i], "domains"), (std::vector<std::string>{"h" + n, "h" + n + ":443"}));
      EXPECT_EQ(TextOf(sections[i], "ssl_server_cert"), "c" + n);
      EXPECT_EQ(TextOf(sections[i], "update_objectspace"), "u" + n);
    }
  }
  // Section 0 gives up its arena block for storage outside the arena, while section 1 is started
  // over inside it. Section 2 is read afterwards to show that its values were not disturbed.
  ASSERT_EQ(sections[0].initFromDefaults("Junction"), 0);
  ASSERT_EQ(sections[1].initFromDefaults("Junction", &arena), 0);
  EXPECT_TRUE(ListOf(sections[1], "domains").empty());
  EXPECT_EQ(TextOf(sections[2], "ssl_server_cert"), "c2");
  // Destroys the sections while the arena still exists, so a wrong free would show up here.
  sections.clear();
}

TEST(WardexOSVals, PathsAndCopies) {
  const struct {
    const char* in;
    // One trailing slash is removed, unless the path is just "/". "/a//" therefore becomes "/a/"
    // and not "/a".
    const char* stored;
  } cases[] = {{"/app/", "/app"}, {"/", "/"}, {"", ""}, {"/a//", "/a/"}, {"/x", "/x"}};
  for (const auto& c : cases) {
    WardexOSVals s;
    ASSERT_EQ(s.initFromDefaults("Junction"), 0);
    ASSERT_EQ(s.setPath(c.in), 0);
    EXPECT_STREQ(s.getPath(nullptr, 0), c.stored) << c.in;
  }
  WardexOSVals s;
  ASSERT_EQ(s.initFromDefaults("Junction"), 0);
  // A path may have up to 1023 characters; one more is refused with 221 instead of being cut.
  EXPECT_EQ(s.setPath(std::string(1023, 'p').c_str()), 0);
  EXPECT_EQ(s.setPath(std::string(1024, 'p').c_str()), 221);
  ASSERT_EQ(s.setHost("backend.example.org"), 0);
  // Filling the buffer with X shows that getHost really writes to it. The return value is the full
  // stored name, while the 8-byte buffer gets the first 7 characters and a terminator.
  char small[8] = "XXXXXXX";
  EXPECT_STREQ(s.getHost(small, sizeof small), "backend.example.org");
  EXPECT_STREQ(small, "backend");
}

}  // namespace
