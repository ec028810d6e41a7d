// A web server's reply and the listing in it reach the object space manager from the network.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "osm/Osm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  OsmSettings s;
  s.log = sink;
  QueryDefinition d;
  d.server_path = "/JXproxy/h";
  d.query_command = "http://h/cgi-bin/dirquery?dirlist=/";
  d.filesystem_type = (size & 1) ? "win32" : "unix";
  std::string reply(reinterpret_cast<const char*>(data), size);
  std::string headers, body;
  ParseHttpReply(reply, &headers, &body);
  bool hasStatus = false;
  std::vector<OsmEntry> entries;
  if (ParseListing(s, d, "u", body, &hasStatus, &entries) == 0) {
    for (const OsmEntry& e : entries) {
      // Every name kept is one component of an object path.
      if (e.name.empty() || e.name == "." || e.name == ".." ||
          e.name.find_first_of("/\\\r\n") != std::string::npos)
        std::abort();
    }
  }
  s.log = nullptr;
  return 0;
}
