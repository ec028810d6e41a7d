// The CGI program: one request per process, the answer on standard output, exit status 0.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dirquery/dirquery.h"

int main(int argc, char** argv) {
  // QUERY_STRING wins even when empty; a console user may give the query as the argument.
  const char* query = std::getenv("QUERY_STRING");
  if (query == nullptr && argc > 1) query = argv[1];
  std::string answer = DirqueryAnswer(query);
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fflush(stdout);
  return 0;
}
