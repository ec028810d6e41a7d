/*
 * Finds the remote section whose domains match a host, and the junction of a server whose path
 * matches a request, without walking the sections one by one. An answer is a rank, the position of
 * the section in its list, and the lowest matching rank wins, just as the first match would in a
 * walk in file order. BuildOSLookupIndex fills one domain index from the remotes and a junction
 * index for each server with enough children. Ranks and server pointers describe the lists as they
 * stood at the build, so changed sections need a new index.
 */
#include "qev_auth/plugin/settings/WardexOSIndex.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/textdata/ScanPattern.h"
#include "qev_auth/plugin/settings/WardexOSVals.h"

namespace {

std::string Folded(const char* text, size_t length) {
  std::string out(text, length);
  for (char& c : out) c = static_cast<char>(AsciiToLower(static_cast<unsigned char>(c)));
  return out;
}

// Null when the value is not a list, which build treats as a remote without domains.
const PtrList* DomainsOf(const WardexOSVals& section) {
  int32_t type = -1;
  const void* v = section.findValue("domains", &type, nullptr);
  return type == OSValList ? static_cast<const PtrList*>(v) : nullptr;
}

}  // namespace

OSByteTrie::OSByteTrie() : nodes_(1) {}

// Node 0 is the root and never anyone's child, so 0 can stand for "no such child". The binary
// search relies on add keeping the kids sorted by byte.
uint32_t OSByteTrie::child(uint32_t node, unsigned char c) const {
  const auto& kids = nodes_[node].kids;
  auto it = std::lower_bound(kids.begin(), kids.end(), c,
                             [](const std::pair<unsigned char, uint32_t>& k, unsigned char b) {
                               return k.first < b;
                             });
  return it != kids.end() && it->first == c ? it->second : 0;
}

void OSByteTrie::add(const char* key, size_t length, int slot, uint32_t rank) {
  uint32_t node = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    uint32_t next = child(node, c);
    if (next == 0) {
      next = static_cast<uint32_t>(nodes_.size());
      nodes_.emplace_back();
      // Taken only after emplace_back, because growing nodes_ may move the nodes and leave an
      // earlier reference dangling.
      auto& kids = nodes_[node].kids;
      auto it = std::lower_bound(kids.begin(), kids.end(), c,
                                 [](const std::pair<unsigned char, uint32_t>& k, unsigned char b) {
                                   return k.first < b;
                                 });
      kids.emplace(it, c, next);
    }
    node = next;
  }
  // When several keys end at this node, the lowest rank stays, so the order of adding does not
  // matter.
  uint32_t& r = nodes_[node].rank[slot];
  if (rank < r) r = rank;
}

// A borrowed name is kept as a view of the section's own text, which must outlive the index; any
// other is first copied into names_.
void OSDomainIndex::addExact(std::string_view folded, bool borrowed, uint32_t rank) {
  auto it = exact_.find(folded);
  if (it != exact_.end()) {
    if (rank < it->second) it->second = rank;
    return;
  }
  if (!borrowed) {
    names_.emplace_back(folded);
    folded = names_.back();
  }
  exact_.emplace(folded, rank);
}

bool OSDomainIndex::build(const PtrList& remotes) {
  try {
    exact_.reserve(static_cast<size_t>(remotes.count()) * 2);
    for (int r = 0; r < remotes.count(); ++r) {
      const auto* remote = static_cast<const WardexOSVals*>(remotes.get(r));
      const PtrList* domains = DomainsOf(*remote);
      for (int d = 0; domains && d < domains->count(); ++d) {
        const char* pattern = static_cast<const char*>(domains->get(d));
        if (pattern == nullptr) continue;
        const uint32_t rank = static_cast<uint32_t>(r);
        const size_t n = std::strlen(pattern);
        size_t lead = 0;
        while (lead < n && pattern[lead] == '*') ++lead;
        size_t trail = n;
        while (trail > lead && pattern[trail - 1] == '*') --trail;
        const bool innerStar = std::memchr(pattern + lead, '*', trail - lead) != nullptr;
        if (lead == n && n > 0) {
          if (rank < anyHost_) anyHost_ = rank;
        } else if (innerStar || (lead > 0 && trail < n)) {
          others_.emplace_back(rank, pattern);
        } else if (lead > 0) {
          std::string stem = Folded(pattern + lead, n - lead);
          // Suffixes are stored backwards, ".org" as "gro.", so that a walk from the end of the
          // host meets them as prefixes.
          std::reverse(stem.begin(), stem.end());
          suffixes_.add(stem.data(), stem.size(), 0, rank);
        } else if (trail < n) {
          std::string stem = Folded(pattern, trail);
          prefixes_.add(stem.data(), stem.size(), 0, rank);
        } else {
          bool folded = true;
          for (size_t i = 0; folded && i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(pattern[i]);
            folded = AsciiToLower(c) == c;
          }
          if (folded) {
            addExact(std::string_view(pattern, n), true, rank);
          } else {
            const std::string copy = Folded(pattern, n);
            addExact(copy, false, rank);
          }
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

uint32_t OSDomainIndex::find(const char* host) const {
  if (host == nullptr) return kOSNoRank;
  const size_t n = std::strlen(host);
  // Request hosts arrive folded already; folding again costs little and keeps the index
  // right for any caller.
  char buffer[1024];
  std::string longHost;
  const char* folded = buffer;
  if (n < sizeof buffer) {
    for (size_t i = 0; i < n; ++i)
      buffer[i] = static_cast<char>(AsciiToLower(static_cast<unsigned char>(host[i])));
    buffer[n] = '\0';
  } else {
    longHost = Folded(host, n);
    folded = longHost.c_str();
  }
  // Starts from the rank of the "*" patterns; each later step can only lower it.
  uint32_t best = anyHost_;
  if (!exact_.empty()) {
    auto it = exact_.find(std::string_view(folded, n));
    if (it != exact_.end() && it->second < best) best = it->second;
  }
  auto keep = [&best](size_t, uint32_t r, uint32_t) {
    if (r < best) best = r;
  };
  if (!prefixes_.empty()) prefixes_.walk(folded, n, false, keep);
  if (!suffixes_.empty()) suffixes_.walk(folded, n, true, keep);
  for (const auto& o : others_) {
    // others_ was filled in rising rank order, so from here on no entry can improve the result.
    // Running this loop last keeps the costly wildcard matches few.
    if (o.first >= best) break;
    if (WildcardMatch(folded, o.second, 0)) best = o.first;
  }
  return best;
}

// Slot 0 holds paths that match whole segments, slot 1 the stems of paths ending in "*". Case is
// kept, unlike in domains, and a star elsewhere in a path is an ordinary byte.
bool OSJunctionIndex::build(const PtrList& children) {
  try {
    for (int c = 0; c < children.count(); ++c) {
      const auto* junction = static_cast<const WardexOSVals*>(children.get(c));
      const char* path = junction->getPath(nullptr, 0);
      const uint32_t rank = static_cast<uint32_t>(c);
      const size_t n = std::strlen(path);
      if (n == 0) {
        if (rank < emptyPath_) emptyPath_ = rank;
      } else if (path[n - 1] == '*') {
        paths_.add(path, n - 1, 1, rank);
      } else if (path[n - 1] == '/') {
        paths_.add(path, n, 0, rank);
      } else {
        // With the slash added, "/app" matches "/app" and "/app/x" but not "/apple".
        std::string withSlash(path, n);
        withSlash.push_back('/');
        paths_.add(withSlash.data(), withSlash.size(), 0, rank);
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

uint32_t OSJunctionIndex::find(const char* requestPath) const {
  uint32_t best = emptyPath_;
  const size_t rn = std::strcspn(requestPath, "?");
  // The request path up to its query, with "/" added when it does not end in one; the
  // stems of "*" paths are compared against the path as it stands.
  const bool slash = rn > 0 && requestPath[rn - 1] == '/';
  auto visit = [&best, rn](size_t depth, uint32_t withSlash, uint32_t stem) {
    if (withSlash < best) best = withSlash;
    if (depth <= rn && stem < best) best = stem;
  };
  if (slash) {
    paths_.walk(requestPath, rn, false, visit);
    return best;
  }
  char buffer[1025];
  if (rn + 1 <= sizeof buffer) {
    std::memcpy(buffer, requestPath, rn);
    buffer[rn] = '/';
    paths_.walk(buffer, rn + 1, false, visit);
  } else {
    std::string withSlash(requestPath, rn);
    withSlash.push_back('/');
    paths_.walk(withSlash.data(), withSlash.size(), false, visit);
  }
  return best;
}

// The caller owns the result. Null means that memory ran out, and the sections must then be walked
// in order.
OSLookupIndex* BuildOSLookupIndex(const WardexOSVals* local, const PtrList& remotes) {
  OSLookupIndex* index = new (std::nothrow) OSLookupIndex;
  if (index == nullptr) return nullptr;
  bool ok = index->remotes.build(remotes);
  try {
    auto add = [index, &ok](const WardexOSVals* server) {
      // Servers with few children get no entry, so a missing entry does not mean that a server has
      // no junctions.
      if (server == nullptr || server->children.count() < kOSJunctionIndexMin) return;
      if (index->junctions.count(server)) return;
      ok = ok && index->junctions[server].build(server->children);
    };
    add(local);
    for (int r = 0; ok && r < remotes.count(); ++r) add(static_cast<const WardexOSVals*>(remotes.get(r)));
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  // A partly filled index would miss sections and give wrong answers, so it is dropped whole.
  if (!ok) {
    delete index;
    return nullptr;
  }
  return index;
}
