// The process-wide message catalog object: numbered texts from "wardexmsg.cat", set 1, with
// the built-in text whenever there is no catalog or no such message. It also holds the
// LC_TIME locale of log-line dates, kept in its own locale object so that the host process's
// locale is never changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <locale.h>

// How the catalog object reaches a message catalog. The default backend is the
// internationalisation library's catalogs when it is built in, else none at all (every text
// is its built-in default).
struct CatalogBackend {
  void* (*open)(const char* name, int32_t flags);
  const char* (*get)(void* catalog, int32_t set, int32_t number, const char* defaultText);
  int32_t (*close)(void* catalog);
};
const CatalogBackend* DefaultCatalogBackend();

class MessageCatalog {
 public:
  explicit MessageCatalog(const CatalogBackend* backend = DefaultCatalogBackend());
  ~MessageCatalog();
  MessageCatalog(const MessageCatalog&) = delete;
  MessageCatalog& operator=(const MessageCatalog&) = delete;

  // Sets the date locale from the environment, then opens the catalog unless
  // QMPLUGINNLSOFF is set. The catalog is loaded whole at open, so that lookups from many
  // worker threads only read it.
  void open();
  // The LC_TIME locale for log-line dates ("" takes it from the environment).
  void setLocale(const char* name);
  // Notes whether QMPLUGINNLSOFF is set; when it is, open() opens no catalog. Only this
  // object is affected: the internationalisation library's search path and data directory,
  // which the code-set converters share, are left alone.
  void applyNlsSwitch();
  // The catalog's text of the number, or defaultText.
  const char* get(int32_t number, const char* defaultText) const;
  void close();

  bool opened() const { return opened_ != 0; }
  // Changes whenever the catalog is opened or closed: texts looked up under one value stay
  // what they are until it changes. Starts at 1.
  uint32_t generation() const { return generation_.load(std::memory_order_acquire); }
  const char* localeName() const { return localeName_; }
  locale_t timeLocale() const { return timeLocale_; }

  // Closes and opens again through another backend. For tests only: no lookup may run
  // meanwhile.
  void reopenWith(const CatalogBackend* backend);

 private:
  int opened_ = 0;
  void* catalog_ = nullptr;
  char localeName_[64] = "C";
  const char* catalogName_;
  bool nlsOff_ = false;
  locale_t timeLocale_ = static_cast<locale_t>(0);
  const CatalogBackend* backend_;
  std::atomic<uint32_t> generation_{1};
};

// The one instance, built on first use and kept until the process ends.
MessageCatalog& GlobalMessageCatalog();
