/*
 * Reads strings from the registry and builds installation paths from them, handing each back as
 * malloc text that the caller frees, and wraps pthread_once with a null check.
 */
#include "platform/runtime/zq_util.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win/kwin_registry.h"

char* zq_registry_string(const char* key, const char* name) {
  if (key == nullptr || name == nullptr) return nullptr;
  // Building the string may throw; the caller sees null instead of an exception.
  try {
    std::string value;
    if (KwinRegGetString(key, name, &value) != KWIN_OK) return nullptr;
    char* copy = static_cast<char*>(std::malloc(value.size() + 1));
    if (copy != nullptr) std::memcpy(copy, value.c_str(), value.size() + 1);
    return copy;
  } catch (...) {
    return nullptr;
  }
}

char* zq_get_path(const char* suffix) {
  if (suffix == nullptr) suffix = "";
  char* base = zq_registry_string(ZQ_BASE_REGISTRY_KEY, "Path");
  if (base == nullptr) return nullptr;
  const size_t baseLength = std::strlen(base);
  // An empty path counts as no installation; otherwise the suffix "/x" would come back as a path
  // from the root.
  if (baseLength == 0) {
    std::free(base);
    return nullptr;
  }
  const size_t suffixLength = std::strlen(suffix);
  char* path = static_cast<char*>(std::malloc(baseLength + suffixLength + 1));
  if (path != nullptr) {
    std::memcpy(path, base, baseLength);
    // The extra byte is the suffix's terminating null, which ends the joined text.
    std::memcpy(path + baseLength, suffix, suffixLength + 1);
    for (char* p = path; *p != '\0'; ++p)
      if (*p == '\\') *p = '/';
  }
  std::free(base);
  return path;
}

int zq_pthread_once(pthread_once_t* control, void (*routine)(void)) {
  if (control == nullptr || routine == nullptr) return 1;
  return pthread_once(control, routine);
}
