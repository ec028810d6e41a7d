// The object-space configuration (osdef.conf): the Global, Local, Remote, Junction and single
// sign-on sections of the file, linked into a tree, and the typed option lookups that answer
// for any request URL with the section that governs it. The plug-in and the object space
// manager read the same file with this class.
//
// A line is a comment, a blank line, a header "[kind]", "[kind: name]" or
// "[kind: name = route]", or "key = value" ("key = \"text\"" keeps the text whole). The file
// is written by the settings utility and the configuration tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "qev_auth/plugin/textdata/PtrList.h"
#include "qev_auth/plugin/settings/WardexOSVals.h"

struct ThreadHandle;
struct OSLookupIndex;

// Result codes of readConfigFile.
constexpr int kOSCfgOk = 0;
constexpr int kOSCfgNoMemory = 100;
constexpr int kOSCfgNotOpened = 220;
constexpr int kOSCfgBadLine = 221;
constexpr int kOSCfgNoSection = 223;

constexpr size_t kOSCfgLineMax = 4095;

class WardexOSCfgCls {
 public:
  WardexOSCfgCls();
  ~WardexOSCfgCls();
  WardexOSCfgCls(const WardexOSCfgCls&) = delete;
  WardexOSCfgCls& operator=(const WardexOSCfgCls&) = delete;

  // Each read replaces the sections of an earlier one.
  // 0; 220 when the file cannot be opened; 221 for a bad line (message 110), a junction
  // without a parent (message 115) or a read error; 100 when memory cannot be had. An empty
  // path means no file: Local is Global. th receives the messages and may be null.
  int readConfigFile(ThreadHandle* th, const char* path);
  // The same over an open stream (which stays the caller's); path only names it in messages.
  int readConfigStream(ThreadHandle* th, FILE* stream, const char* path);

  // Global for "Global" (any case), else a new section of the kind, filed by kind.
  WardexOSVals* createSection(const char* kind, int* status);
  // The section that answers a lookup of the option key for the url; for a single sign-on
  // option the url is an entry name and the result may be null.
  const WardexOSVals* findSection(ThreadHandle* th, const char* url, const char* key);
  const WardexOSVals* lookupSectionCache(ThreadHandle* th, const char* host, const char* url);
  void storeSectionCache(ThreadHandle* th, const char* host, const char* url,
                         const WardexOSVals* section);

  // Typed lookups by exact option name. *status (may be null) is 0 when a section answered,
  // 223 when none did; a type that does not match gives the neutral value.
  int getBoolValue(ThreadHandle* th, const char* key, const char* url, int32_t* status = nullptr);
  int32_t getLongValue(ThreadHandle* th, const char* key, const char* url,
                       int32_t* status = nullptr);
  int32_t getIntValue(ThreadHandle* th, const char* key, const char* url,
                      int32_t* status = nullptr);
  // The string ("" for another type or no section). A found string is also copied, at most
  // size - 1 characters, into the buffer when one is given; otherwise the buffer is untouched.
  const char* getStringValue(ThreadHandle* th, const char* key, const char* url, char* buffer,
                             size_t size, int32_t* status = nullptr);
  const PtrList* getListValue(ThreadHandle* th, const char* key, const char* url,
                              int32_t* status = nullptr);

  // Host and junction path of the section that answers the url.
  const char* getSectionHost(ThreadHandle* th, const char* url, char* buffer, size_t size,
                             int32_t* status = nullptr);
  const char* getSectionPath(ThreadHandle* th, const char* url, char* buffer, size_t size,
                             int32_t* status = nullptr);
  // 1 when the url's host matches the Local section's domains.
  int isLocalHost(ThreadHandle* th, const char* url);

  // Login-method settings. The url chooses the section, the list url the entry of its list
  // (every caller passes ""). The texts live as long as the configuration.
  const char* findListEntryForUrl(ThreadHandle* th, const PtrList* list, const char* listUrl);
  const char* getLoginMethod(ThreadHandle* th, const char* url, const char* listUrl);
  const char* getFormLoginFile(ThreadHandle* th, const char* url, const char* listUrl);
  const char* getFormLoginErrorFile(ThreadHandle* th, const char* url, const char* listUrl);
  const char* getFormLogoutFile(ThreadHandle* th, const char* url, const char* listUrl);
  const char* getFormLogoutUrl(ThreadHandle* th, const char* url, const char* listUrl);
  const char* getFormType(ThreadHandle* th, const char* url, const char* listUrl);

  // The object space manager's definitions: Local, then each Remote, then each Junction
  // (built into qevosm only). 0, or 100.
  int getQueryDefinitions(PtrList** list);

  const WardexOSVals* globalSection() const { return global_; }
  const WardexOSVals* localSection() const { return local_; }
  const PtrList& remoteSections() const { return remotes_; }
  const PtrList& junctionSections() const { return junctions_; }
  const PtrList& ssoSections() const { return ssos_; }
  bool loaded() const { return loaded_ != 0; }
  // Changes whenever the sections change (a read, a new section), and no two configurations
  // share one: what a caller works out from the sections holds while the number stays.
  uint64_t sectionsNumber() const { return sectionsNumber_; }

 private:
  void reset();
  int readLines(ThreadHandle* th, FILE* stream, const char* path);
  int finishTree(ThreadHandle* th);
  const WardexOSVals* sectionFor(ThreadHandle* th, const char* key, const char* url,
                                 int32_t* status);
  // The section that governs a split URL, by the index or else in file order.
  const WardexOSVals* searchSections(const char* host, const char* path) const;

  WardexOSVals* global_ = nullptr;
  WardexOSVals* local_ = nullptr;
  PtrList remotes_;
  PtrList junctions_;
  PtrList ssos_;
  int32_t loaded_ = 0;
  // Every section created, Global included, so that all of them are freed together.
  PtrList owned_;
  // The option blocks of the sections in owned_, freed after them.
  OSValsArena arena_;
  // Built when a read completes, so that a lookup does not walk every section; without it
  // (a failed read, no memory) the sections are walked in order, with the same answers.
  OSLookupIndex* index_ = nullptr;
  // Changes with every change of the sections (see findSection's use in request contexts).
  uint64_t sectionsNumber_;
};

// The one configuration of the process, filled at initialisation and never destroyed.
WardexOSCfgCls& GlobalOSConfig();
