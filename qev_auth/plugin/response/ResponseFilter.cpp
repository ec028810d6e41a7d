// The texts of the response filter in a request context: arming it for a response and
// disarming it again.
#include "qev_auth/plugin/response/ResponseFilter.h"

#include <cstdlib>
#include <cstring>

#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/response/WardexFormFields.h"

namespace {

char* CopyText(const char* text) {
  size_t n = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace

int ArmDatamorph(ThreadHandle* th, const char* find, const char* replacement) {
  if (th == nullptr) return 1;
  // Disarming first frees the texts of an earlier arming, which would leak if overwritten below,
  // and it means a refused call leaves no old texts in force.
  DisarmDatamorph(th);
  if (find == nullptr || *find == '\0' || replacement == nullptr ||
      !IsStrictBase64(replacement, std::strlen(replacement))) {
    return 1;
  }
  th->datamorphFind = CopyText(find);
  th->datamorphReplacement = CopyText(replacement);
  // One copy may have succeeded while the other failed. DisarmDatamorph frees whichever exists,
  // since free accepts null.
  if (th->datamorphFind == nullptr || th->datamorphReplacement == nullptr) {
    DisarmDatamorph(th);
    return 1;
  }
  th->datamorphArmed = 1;
  return 0;
}

void DisarmDatamorph(ThreadHandle* th) {
  if (th == nullptr) return;
  th->datamorphArmed = 0;
  // Each pointer is set to null once freed, so disarming twice, or disarming a context whose texts
  // were not set, frees null and does nothing.
  std::free(th->datamorphFind);
  th->datamorphFind = nullptr;
  std::free(th->datamorphReplacement);
  th->datamorphReplacement = nullptr;
  std::free(th->datamorphHeld);
  th->datamorphHeld = nullptr;
  th->datamorphHeldLength = 0;
}
