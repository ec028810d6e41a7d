// Indexes that let the object-space configuration choose a request's section without
// walking every section: the Remote sections by their domain patterns, and the junctions
// of one server by their paths. Each answers exactly what the walk in file (or attachment)
// order answers: the first section that matches, by position.
//
// Built once after the file is read; the sections must not change afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qev_auth/plugin/textdata/PtrList.h"

class WardexOSVals;

constexpr uint32_t kOSNoRank = 0xffffffffu;

// A byte trie whose nodes keep, per kind of key ending there, the lowest rank given to it.
class OSByteTrie {
 public:
  OSByteTrie();
  // slot 0 or 1.
  void add(const char* key, size_t length, int slot, uint32_t rank);
  bool empty() const { return nodes_.size() == 1; }

  // Visits the node of every prefix of the text, the empty one included, as
  // visit(depth, rank of slot 0, rank of slot 1); reversed walks the text from its end.
  template <typename Visit>
  void walk(const char* text, size_t length, bool reversed, Visit&& visit) const {
    uint32_t node = 0;
    for (size_t depth = 0;; ++depth) {
      visit(depth, nodes_[node].rank[0], nodes_[node].rank[1]);
      if (depth == length) return;
      unsigned char c = static_cast<unsigned char>(reversed ? text[length - 1 - depth] : text[depth]);
      node = child(node, c);
      if (node == 0) return;
    }
  }

 private:
  struct Node {
    uint32_t rank[2] = {kOSNoRank, kOSNoRank};
    // Sorted by byte.
    std::vector<std::pair<unsigned char, uint32_t>> kids;
  };
  uint32_t child(uint32_t node, unsigned char c) const;  // 0 when there is none

  std::vector<Node> nodes_;
};

// The Remote sections by domain pattern. A pattern without "*" is a host name; one whose
// stars all stand at the end is a prefix, at the start a suffix; any other is tried by the
// wildcard rule itself. Patterns compare with ASCII letters folded.
class OSDomainIndex {
 public:
  // False when memory ran out.
  bool build(const PtrList& remotes);
  // The position of the first Remote section whose domains match the host, or kOSNoRank.
  uint32_t find(const char* host) const;

 private:
  // borrowed: the key is a section's own text, which outlives the index.
  void addExact(std::string_view folded, bool borrowed, uint32_t rank);

  // Keys view the sections' domain texts where those are folded already, else the folded
  // copies kept in names_, so a lookup needs no string of its own.
  std::deque<std::string> names_;
  std::unordered_map<std::string_view, uint32_t> exact_;
  OSByteTrie prefixes_;
  OSByteTrie suffixes_;  // reversed
  uint32_t anyHost_ = kOSNoRank;
  std::vector<std::pair<uint32_t, const char*>> others_;  // by rank
};

// One server's junctions by path, under the junction rule: a path ending in "*" covers every
// request path that begins with the rest of it; any other covers the request path when both,
// with "/" added where they end without one, begin the same; an empty path covers all. The
// request path is taken up to its "?".
class OSJunctionIndex {
 public:
  bool build(const PtrList& children);
  // The position of the first junction that covers the path, or kOSNoRank.
  uint32_t find(const char* requestPath) const;

 private:
  OSByteTrie paths_;  // slot 0: paths with "/" added; slot 1: the stems of "*" paths
  uint32_t emptyPath_ = kOSNoRank;
};

// Everything the lookup needs: the Remote index and one junction index per server that has
// enough junctions to be worth one (a short list is walked as it stands).
struct OSLookupIndex {
  OSDomainIndex remotes;
  std::unordered_map<const WardexOSVals*, OSJunctionIndex> junctions;
};

// Builds the index of the configuration's servers; null when memory ran out.
OSLookupIndex* BuildOSLookupIndex(const WardexOSVals* local, const PtrList& remotes);

// The number of junctions from which a server's junctions get an index.
constexpr int kOSJunctionIndexMin = 8;
