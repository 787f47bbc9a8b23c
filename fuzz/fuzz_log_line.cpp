// Any bytes as lines of a log, through every preset: a line that a preset
// matches gives an IP address, the very text that the pattern's own group
// takes (RE2, reading bytes as the matcher does), whether the matcher found it
// where the pattern's shape puts it or by the pattern; and a scan of all the
// lines at once finds what each line alone does.

#include <arpa/inet.h>
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "matcher.hpp"
#include "presets.hpp"

namespace {

void check(bool condition, const char* what, std::string_view line) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_log_line: %s: \"%.*s\" (%zu bytes)\n", what,
               static_cast<int>(line.size()), line.data(), line.size());
  std::abort();
}

struct preset_under_test {
  std::unique_ptr<gatewardend::matcher> compiled;
  std::vector<std::unique_ptr<RE2>> patterns;
};

std::vector<preset_under_test> make_presets() {
  std::vector<preset_under_test> all;
  for (const std::string& name : gatewardend::preset_names()) {
    gatewardend::guard_patterns patterns;
    gatewardend::find_preset(name, patterns);
    preset_under_test each;
    each.compiled = std::make_unique<gatewardend::matcher>(
        std::vector<gatewardend::guard_patterns>{patterns});
    RE2::Options bytes;
    bytes.set_encoding(RE2::Options::EncodingLatin1);
    for (const std::string& pattern : patterns.failures)
      each.patterns.push_back(std::make_unique<RE2>(pattern, bytes));
    all.push_back(std::move(each));
  }
  return all;
}

bool is_address(const std::string& text) {
  std::string bare = text.substr(0, text.find('%'));
  unsigned char bytes[16];
  return inet_pton(AF_INET, bare.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, bare.c_str(), bytes) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const std::vector<preset_under_test> presets = make_presets();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const preset_under_test& preset : presets) {
    std::vector<std::string> one_by_one;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      start = end + 1;
      gatewardend::line_match found;
      if (!preset.compiled->match(0, line, found)) continue;
      one_by_one.push_back(found.address);
      check(is_address(found.address), "not an address", line);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The first pattern whose group RE2 finds an address in must give the
      // same text.
      bool same = false;
      for (const auto& pattern : preset.patterns) {
        std::string address;
        if (RE2::PartialMatch(line, *pattern, &address) &&
            is_address(address)) {
          same = address == found.address;
          break;
        }
      }
      check(same, "not the pattern's own address", line);
    }
    std::vector<std::string> scanned;
    preset.compiled->scan_lines(
        text, [&](std::size_t, gatewardend::line_kind, std::string_view address,
                  std::string_view) { scanned.emplace_back(address); });
    check(scanned == one_by_one, "a scan of all lines differs", text);
  }
  return 0;
}
