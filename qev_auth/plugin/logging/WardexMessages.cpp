/*
 * Wraps the header's compile-time lookup and table as ordinary functions over the same data.
 */
#include "qev_auth/plugin/logging/WardexMessages.h"

const WardexMessage* FindWardexMessage(int32_t number) { return wardex_messages::Find(number); }

const WardexMessage* WardexMessageTable(size_t* count) {
  if (count) *count = wardex_messages::kCount;
  return wardex_messages::kMessages;
}
