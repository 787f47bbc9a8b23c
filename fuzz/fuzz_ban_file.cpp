// Any bytes as a ban file: reading them either raises one of the two
// documented errors or gives bans whose rewrite reads back the same, with
// nothing to report.  Each line, read alone, gives the same ban (or the same
// report) as the reading of the whole file, each report is one short line of
// printable ASCII, no start lies ahead of the reading's clock, and a ban's
// own line, its length included, reads back as that ban.  The same bytes as
// a ban history file: its reading never throws, reports only short
// printable lines, takes only lines that read back as themselves, and its
// rewrite reads back the same entries.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "address.hpp"
#include "store/ban_file.hpp"
#include "store/ban_history.hpp"
#include "temp_dir.hpp"

namespace {

using dovrik::_ban;

// Where the input is written and its rewrite goes: on a memory file system
// where there is one, since each rewrite is synced to disk.
const gatewarden_support::temp_dir& scratch() {
  static const gatewarden_support::temp_dir dir(
      access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp", "gatewarden-fuzz");
  return dir;
}

bool same(const _ban& a, const _ban& b) {
  return a.ip == b.ip && a.start == b.start && a.duration == b.duration;
}

bool same(const std::vector<_ban>& a, const std::vector<_ban>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_ban_file: %s\n", what);
  abort();
}

// The clock at which the input is read: any start after it is taken as it.
const time_t now = 1766371200;

// The bans of content as parse_ban_line() and refused_ban_target() give them
// line by line, and the number of lines to report, or false when a line
// raises one of the documented errors: any line whose number is bad, but a
// last line without a line feed and without a number.
bool parse_lines(const std::string& content, std::vector<_ban>& bans,
                 std::size_t& reports) {
  std::string::size_type begin = 0;
  while (begin < content.size()) {
    std::string::size_type end = content.find('\n', begin);
    const bool cut = end == std::string::npos;
    if (cut) end = content.size();
    const std::string line = content.substr(begin, end - begin);
    begin = end + 1;
    if (line.empty()) continue;
    // A lift line takes away the bans of its key listed before it.
    const std::string lift = "lifted ";
    if (line.compare(0, lift.size(), lift) == 0) {
      const std::string target = line.substr(lift.size());
      if (!dovrik::refused_ban_target(target).empty()) {
        ++reports;
        continue;
      }
      const std::string key = dovrik::address_key(target);
      bans.erase(std::remove_if(bans.begin(), bans.end(),
                                [&key](const _ban& listed) {
                                  return dovrik::address_key(listed.ip) == key;
                                }),
                 bans.end());
      continue;
    }
    _ban ban;
    try {
      if (!dovrik::parse_ban_line(line, ban)) {
        ++reports;
        continue;
      }
    } catch (const std::invalid_argument&) {
      if (!cut) return false;
      ++reports;
      continue;
    } catch (const std::out_of_range&) {
      return false;
    }
    if (!dovrik::refused_ban_target(ban.ip).empty()) {
      ++reports;
      continue;
    }
    if (ban.start > now) {
      ++reports;
      ban.start = now;
    }
    bans.push_back(ban);
  }
  return true;
}

// Whether an error's or a report's text is one short line of printable ASCII,
// whatever the file held: the path, the line's number, the problem and at
// most 80 bytes of the line, each byte escaped in at most four.
bool is_short_printable_line(const std::string& text, const std::string& path) {
  const std::size_t most = 4 * path.size() + std::size_t{4 * 80 + 200};
  if (text.size() > most) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The bytes at input read as a ban history file.
void check_history(const std::string& input, const std::string& rewrite) {
  std::map<std::string, dovrik::past_bans> history;
  const auto report = [&input](const std::string& text) {
    check(is_short_printable_line(text, input),
          "a history report's text that is long or not printable");
  };
  dovrik::read_history_file(input, history, report);
  for (const auto& [key, bans] : history) {
    std::string line = dovrik::format_history_line(key, bans);
    line.pop_back();
    std::string again_key;
    dovrik::past_bans again;
    check(dovrik::parse_history_line(line, again_key, again) &&
              again_key == key && again.count == bans.count &&
              again.end == bans.end,
          "a history entry's line reads back as another");
  }
  check(static_cast<bool>(dovrik::write_history_file(rewrite, history)),
        "the history's rewrite failed");
  std::map<std::string, dovrik::past_bans> reread;
  std::size_t reported = 0;
  dovrik::read_history_file(rewrite, reread,
                            [&reported](const std::string&) { ++reported; });
  check(reported == 0, "the history's rewrite has lines to report");
  check(reread.size() == history.size(),
        "the history's rewrite reads back as other entries");
  for (const auto& [key, bans] : history) {
    const auto found = reread.find(key);
    check(found != reread.end() && found->second.count == bans.count &&
              found->second.end == bans.end,
          "the history's rewrite reads back as other entries");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const std::string input = scratch().file("input");
  const std::string rewrite = scratch().file("rewrite");
  std::ofstream(input, std::ios::binary | std::ios::trunc) << content;
  check_history(input, rewrite);

  std::vector<_ban> bans;
  std::size_t reported = 0;
  const auto report = [&reported, &input](const std::string& text) {
    ++reported;
    check(is_short_printable_line(text, input),
          "a report's text that is long or not printable");
  };
  bool readable = true;
  try {
    dovrik::read_ban_file(input, bans, now, report);
  } catch (const std::invalid_argument& error) {
    readable = false;
    check(is_short_printable_line(error.what(), input),
          "an error's text that is long or not printable");
  } catch (const std::out_of_range& error) {
    readable = false;
    check(is_short_printable_line(error.what(), input),
          "an error's text that is long or not printable");
  }
  std::vector<_ban> by_line;
  std::size_t reports_by_line = 0;
  check(parse_lines(content, by_line, reports_by_line) == readable,
        "the file and its lines disagree on whether they can be read");
  if (!readable) return 0;
  check(same(bans, by_line), "the file and its lines give different bans");
  check(reported == reports_by_line,
        "the file and its lines give different reports");

  for (const _ban& ban : bans) {
    std::string line = dovrik::format_ban_line(ban);
    check(!line.empty() && line.back() == '\n',
          "a ban line without its line feed");
    line.pop_back();
    check(line.find('\n') == std::string::npos,
          "a ban line with two line feeds");
    _ban again;
    check(dovrik::parse_ban_line(line, again) && same(again, ban),
          "a ban's line reads back as another ban");
  }

  check(static_cast<bool>(dovrik::write_ban_file(rewrite, bans)),
        "the rewrite failed");
  std::vector<_ban> reread;
  reported = 0;
  dovrik::read_ban_file(rewrite, reread, now, report);
  check(same(reread, bans), "the rewrite reads back as other bans");
  check(reported == 0, "the rewrite has lines to report");
  return 0;
}
