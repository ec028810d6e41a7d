// The query of a listing request comes from any web client.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "dirquery/dirquery.h"
#include "fuzz/fuzz_temp.h"

// Before the first input, builds a scratch docroot with one folder and a configuration naming it,
// and points the environment there; each input, cut at its first NUL, then goes to DirqueryAnswer
// as a query.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::vector<char> tmpl = FuzzTempTemplate("dirquery_fuzz");
  const char* base = mkdtemp(tmpl.data());
  if (base == nullptr) return 0;
  std::string root = std::string(base) + "/www";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/docs").c_str(), 0755);
  std::ofstream(std::string(base) + "/dirquery.cfg") << "[server]\ndocroot=" << root << "\n";
  setenv("KESTRANE_WINDIR", base, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string query(reinterpret_cast<const char*>(data), size);
  query = query.c_str();  // the environment cannot carry a NUL
  std::string answer = DirqueryAnswer(query.c_str());
  // The 28 is 24 characters of header plus two CRLF pairs; an answer shorter than that compares
  // unequal and aborts too.
  if (answer.compare(0, 28, "content-type: text/plain\r\n\r\n") != 0) std::abort();
  return 0;
}
