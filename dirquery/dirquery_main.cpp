// The CGI program: one request per process, the answer on standard output. Exit status 0 for
// an answer (an error status in the answer included), 2 for a command line it does not take or
// a run from a console without a query.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dirquery/dirquery.h"

namespace {

void Usage(FILE* to) {
  std::fputs("usage: dirquery [QUERY]\n"
             "The directory-listing CGI: answers the query of QUERY_STRING, or of QUERY when\n"
             "run from a console, as \"dirlist=/folder\".\n"
             "  -h, --help  this text\n",
             to);
}

}  // namespace

int main(int argc, char** argv) {
  // QUERY_STRING wins even when empty; a console user may give the query as the argument.
  const char* query = std::getenv("QUERY_STRING");
  if (query == nullptr && argc > 1) {
    // A query never starts with "-": from a console that is an option.
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
      Usage(stdout);
      return 0;
    }
    if (argc > 2 || argv[1][0] == '-') {
      std::fprintf(stderr, "dirquery: unknown argument '%s'\n", argv[argc > 2 ? 2 : 1]);
      Usage(stderr);
      return 2;
    }
    query = argv[1];
  }
  std::string answer = DirqueryAnswer(query);
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fflush(stdout);
  // Run from a console with nothing to answer: the status line alone would not say why.
  if (query == nullptr) {
    std::fputs("dirquery: no query: run it as a CGI (QUERY_STRING) or give the query as its "
               "argument, as in: dirquery dirlist=/\n",
               stderr);
    return 2;
  }
  return 0;
}
