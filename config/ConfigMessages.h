// The configuration tool's console messages: numbers with their built-in texts, looked up in
// set 1 of the catalog zqqltcfgmsg.cat with the built-in text as the default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ConfigMessage {
    int32_t number;
    const char* text;
};

constexpr const char* kConfigCatalogName = "zqqltcfgmsg.cat";
constexpr int32_t kConfigMessageSet = 1;

const ConfigMessage* ConfigMessageTable(size_t* count);
// The built-in text of a number, or null for a number the table does not hold.
const char* ConfigMessageDefault(int32_t number);

// The catalog text of the number, or its built-in text. The catalog is opened, read and closed
// for every message, so a catalog installed during the run is used from then on.
std::string getmsg(int32_t number);
// getmsg with a printf format argument list applied; the catalog text is used as a format only
// when its conversions match the built-in text's.
std::string formatmsg(int32_t number, ...);

// The message on standard output, flushed at once: the user follows a run as it goes.
void Say(int32_t number);
// Message 74, naming what failed, the same way.
void Failed(const std::string& what);
