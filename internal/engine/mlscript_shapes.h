// The script model's shape counts, matched by hand because they run up to
// 200,000 times per script and a regex engine's set-up per match outweighs
// the match. Each one finds exactly the successive leftmost, non-overlapping
// matches of the expression it names, at most cap of them, on UTF-8 text.
// Linear in the text; pure functions, any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace engine {

// "(?:[^"\\\n]|\\.)*" or the same with ', by quote; visit gets each match's length.
size_t eachQuoted(std::string_view text, char quote, size_t cap, const std::function<void(size_t)>& visit);
// ["']\s*[+&]\s*["']|["']\s*[+&]\s*[A-Za-z_]|[A-Za-z_)\]]\s*[+&]\s*["']
size_t countConcats(std::string_view text, size_t cap);
// [A-Za-z_][A-Za-z0-9_.]*\s*\(
size_t countCalls(std::string_view text, size_t cap);

}  // namespace engine
