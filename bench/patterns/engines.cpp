// The two engines that could match gatewardend's patterns, on the same log:
// Hyperscan (the matcher, as gatewardend scan uses it, many lines at a time,
// and as the daemon's sources use it, a line at a time) and RE2 alone (a
// RE2::Set finds the patterns that match a line, then the first one's own
// RE2 takes its address).  Prints lines a second and what each found.
// Usage: gatewardend-engines PRESET FILE

#include <re2/re2.h>
#include <re2/set.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "matcher.hpp"
#include "presets.hpp"

namespace {

using gatewardend::guard_patterns;
using gatewardend::line_kind;
using gatewardend::line_match;
using gatewardend::matcher;

struct result {
  double seconds = 0;
  std::size_t matched = 0;
};

template <typename Work>
result best_of_three(const Work& work) {
  result best;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t matched = work();
    const std::chrono::duration<double> took =
        std::chrono::steady_clock::now() - start;
    if (round == 0 || took.count() < best.seconds)
      best = {took.count(), matched};
  }
  return best;
}

std::vector<std::string_view> split_lines(const std::string& text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text.data() + start, end - start);
    start = end + 1;
  }
  return lines;
}

void show(const char* what, const result& r, std::size_t lines) {
  std::printf("%-34s %12.0f lines/s  %.3f s  matched=%zu\n", what,
              static_cast<double>(lines) / r.seconds, r.seconds, r.matched);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gatewardend-engines PRESET FILE\n");
    return 2;
  }
  guard_patterns patterns;
  if (!gatewardend::find_preset(argv[1], patterns)) {
    std::fprintf(stderr, "gatewardend-engines: no preset %s\n", argv[1]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  const std::vector<std::string_view> lines = split_lines(text);

  const matcher compiled({patterns});
  show("hyperscan, many lines at once", best_of_three([&] {
         std::size_t matched = 0;
         compiled.scan_lines(text, [&](std::size_t, line_kind kind,
                                       std::string_view, std::string_view) {
           matched += kind == line_kind::failure ? 1 : 0;
         });
         return matched;
       }),
       lines.size());
  show("hyperscan, a line at a time", best_of_three([&] {
         std::size_t matched = 0;
         line_match found;
         for (const std::string_view line : lines)
           matched += compiled.match(0, line, found) ? 1 : 0;
         return matched;
       }),
       lines.size());

  RE2::Options options;
  options.set_log_errors(false);
  RE2::Set set(options, RE2::UNANCHORED);
  std::vector<std::unique_ptr<RE2>> each;
  for (const std::string& pattern : patterns.failures) {
    set.Add(pattern, nullptr);
    each.push_back(std::make_unique<RE2>(pattern, options));
  }
  set.Compile();
  show("re2, a set then the pattern", best_of_three([&] {
         std::size_t matched = 0;
         std::vector<int> hits;
         re2::StringPiece address;
         for (const std::string_view line : lines) {
           if (!set.Match(line, &hits)) continue;
           const RE2& first = *each[static_cast<std::size_t>(hits[0])];
           if (RE2::PartialMatch(line, first, &address)) ++matched;
         }
         return matched;
       }),
       lines.size());
  return 0;
}
