// The walk of a file scan: which entries are visited, in which order, and how
// they are counted. What happens to each regular file is the caller's
// visitor, so hashing and judging stay apart from walking.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/match/set.h"

namespace detect {

struct walkCounts {
  int64_t scanned = 0;   // regular files the visitor read
  int64_t unread = 0;    // entries that could not be examined, listed or read
  int64_t excluded = 0;  // entries that matched an exclusion (an excluded folder is not entered)
};

enum class fileOutcome { hashed, unread };

// Called for each regular file of at most kMaxHashedBytes, with its path as
// walked; says whether the file was read.
using fileVisitor = std::function<fileOutcome(const std::string& path)>;

// Files larger than this count as unread without being opened.
inline constexpr int64_t kMaxHashedBytes = int64_t{256} << 20;

// Walks the roots in order, each depth first: an entry before its contents,
// the entries of a folder in ascending byte order of their names. Symbolic
// links are visited as entries of their own and never followed, roots
// included. A root's path is its text unchanged; every other path is its
// folder's path, "/" and its name, cleaned lexically. Once counts.scanned has
// reached maxFiles, the next entry examined ends the walk of every root (a
// remaining root that cannot be examined still counts as unread). A stop
// requested on stop ends the walk the same way, at the next entry. Never
// fails: every problem is counted. Runs on the caller's thread; visit is
// called from it, in walk order.
void walkRoots(const std::vector<std::string>& roots, const match::Set& exclusions, int64_t maxFiles,
               walkCounts& counts, const fileVisitor& visit, std::stop_token stop = {});

}  // namespace detect
