// The numbered messages of the plug-in and the object space manager: one table of number,
// built-in default text, letter and level. The texts are the defaults the catalog
// "wardexmsg.cat" (set 1) overrides; the catalog's message source is generated from this
// table (tools/wardexmsg_source), so the two cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t kWardexMessageSet = 1;
constexpr const char* kWardexCatalogName = "wardexmsg.cat";

struct WardexMessage {
  int32_t number;
  char letter;    // 'E', 'W', 'I', 'D'; '\0' for a text only used inside other messages
  int32_t level;  // -1: written whatever the settings
  const char* text;
};

// The entry of a number, or null. The table is sorted by number.
const WardexMessage* FindWardexMessage(int32_t number);
const WardexMessage* WardexMessageTable(size_t* count);
