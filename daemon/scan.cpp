/*
 * Tries a preset's or a configuration's patterns on a log file and prints how many lines, failures
 * and distinct addresses it found. scan_main() checks the arguments, gathers the patterns and
 * opens the file; scan_file() then feeds the matcher blocks of whole lines, and the matcher's
 * callback fills the tally. The totals are printed after the whole file has been read, so a failed
 * read prints an error and no counts.
 */
#include "scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string_view>
#include <system_error>
#include <vector>

#include "config.hpp"
#include "descriptor_io.hpp"
#include "matcher.hpp"
#include "presets.hpp"

namespace gatewardend {

namespace {

// The count of each address: one hash of its text a line, no allocation for
// one seen before (an open table, half full at most).
class address_counts {
 public:
  void add(std::string_view address) {
    // Growing comes first, because it would invalidate the reference that find() returns. With
    // 1024 slots the 512th address still fits (512 * 2 is not above 1024), and the next call
    // doubles the table.
    if ((used_ + 1) * 2 > slots_.size()) grow();
    slot& found = find(slots_, address);
    if (found.count == 0) {
      found.address.assign(address);
      ++used_;
    }
    ++found.count;
  }
  std::size_t size() const { return used_; }
  // The order is that of the text, not of numbers: "10." comes before "9.".
  std::map<std::string, std::uint64_t> sorted() const {
    std::map<std::string, std::uint64_t> all;
    for (const slot& each : slots_)
      if (each.count != 0) all.emplace(each.address, each.count);
    return all;
  }

 private:
  struct slot {
    std::string address;
    // Zero marks a free slot, so a slot in use must have a count of at least 1.
    std::uint64_t count = 0;
  };
  // Returns the slot holding address, or the free one where it belongs. The mask works because the
  // size is a power of two (1024, then doubled), and the search wraps from the last slot to the
  // first. It ends because add() keeps free slots in the table.
  static slot& find(std::vector<slot>& slots, std::string_view address) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t at = std::hash<std::string_view>()(address) & mask;;
         at = (at + 1) & mask) {
      if (slots[at].count == 0 || slots[at].address == address)
        return slots[at];
    }
  }
  void grow() {
    std::vector<slot> larger(slots_.size() * 2);
    for (slot& each : slots_)
      if (each.count != 0) find(larger, each.address) = std::move(each);
    slots_.swap(larger);
  }
  std::vector<slot> slots_ = std::vector<slot>(1024);
  std::size_t used_ = 0;
};

// What a scan found so far.
struct tally {
  std::uint64_t lines = 0;
  std::uint64_t matched = 0;
  address_counts addresses;
};

// The line feeds in text, eight bytes at a time.
std::uint64_t count_feeds(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7f;
  std::uint64_t count = 0;
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    // Copied by memcpy() since text may start at any alignment.
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    const std::uint64_t bytes = word ^ (ones * '\n');  // 0 for a feed
    // The top bit of each byte that is not zero, then one for each zero.
    const std::uint64_t nonzero = ((bytes & low7) + low7) | bytes;
    // The multiplication adds all eight bytes up in the top one, which the shift brings down:
    // feeds in three of the bytes give 3. The sum is at most 8, so it cannot overflow.
    count += (((~nonzero >> 7) & ones) * ones) >> 56;
  }
  for (; at < text.size(); ++at) count += text[at] == '\n' ? 1 : 0;
  return count;
}

// Reads the file at descriptor in through the matcher, a block of whole
// lines at a time (a last line without a line feed counts too).  Returns
// false, errno set, when reading fails.
bool scan_file(int in, const matcher& compiled, tally& found) {
  constexpr std::size_t block = std::size_t{256} << 10;
  std::string buffer(block, '\0');
  std::size_t kept = 0;  // the start of a line that the last read cut
  const matcher::on_line count = [&](std::size_t, line_kind kind,
                                     std::string_view address,
                                     std::string_view) {
    if (kind != line_kind::failure) return;
    ++found.matched;
    found.addresses.add(address);
  };
  for (;;) {
    // The buffer is full of one unfinished line. Without more room read() would be asked for 0
    // bytes, and its 0 would pass for the end of the file.
    if (kept == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t got = read(in, &buffer[kept], buffer.size() - kept);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const std::size_t filled = kept + static_cast<std::size_t>(got);
    std::string_view whole(buffer.data(), filled);
    // While data comes, the matcher gets it up to the last line feed, or nothing if there is none.
    // At the end of the file whole stays as all the kept bytes, the last line without its feed.
    if (got > 0) {
      const std::size_t feed = whole.rfind('\n');
      whole = feed == std::string_view::npos ? std::string_view()
                                             : whole.substr(0, feed + 1);
    }
    found.lines += count_feeds(whole);
    if (got == 0 && !whole.empty() && whole.back() != '\n') ++found.lines;
    if (!compiled.scan_lines(whole, count)) {
      // Gives the caller a reason to print, as it reports every failure through errno.
      errno = ENOMEM;
      return false;
    }
    // With 100 bytes filled and the last feed at index 79, whole is 80 bytes and the other 20 move
    // to the front. This has to follow the scan, as whole points into buffer.
    kept = filled - whole.size();
    if (got == 0) return true;
    std::memmove(&buffer[0], &buffer[whole.size()], kept);
  }
}

}  // namespace

int scan_main(const std::vector<std::string>& args) {
  std::string preset;
  std::string config;
  std::string file;
  bool list = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option that comes last, without its value, fails this test and ends as an unexpected
    // argument.
    if (args[i] == "--preset" && i + 1 < args.size()) {
      preset = args[++i];
    } else if (args[i] == "--config" && i + 1 < args.size()) {
      config = args[++i];
    } else if (args[i] == "--list") {
      list = true;
    } else if (file.empty() && !args[i].empty() && args[i][0] != '-') {
      file = args[i];
    } else {
      std::cerr << "gatewardend scan: unexpected " << args[i] << "\n";
      return 2;
    }
  }
  // The two are equal when both or neither were given; exactly one is wanted.
  if (file.empty() || preset.empty() == config.empty()) {
    std::cerr << "usage: gatewardend scan (--preset NAME | --config PATH) "
                 "[--list] FILE\n";
    return 2;
  }
  std::vector<guard_patterns> guards(1);
  if (!preset.empty()) {
    if (!find_preset(preset, guards[0])) {
      std::string known;
      for (const std::string& each : preset_names())
        known += (known.empty() ? "" : ", ") + each;
      std::cerr << "gatewardend scan: no preset " << preset << " (there are "
                << known << ")\n";
      return 2;
    }
  } else {
    try {
      guards.clear();
      for (const guard_settings& guard : read_config(config).guards)
        guards.push_back(guard.compiled_patterns);
    } catch (const config_error& error) {
      std::cerr << error.what() << "\n";
      return 2;
    }
  }
  const dovrik::file_descriptor in(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    std::cerr << "gatewardend scan: cannot open " << file << ": "
              << std::generic_category().message(errno) << "\n";
    return 1;
  }
  // Started before the matcher is built, so the seconds printed include compiling the patterns.
  const auto start = std::chrono::steady_clock::now();
  tally found;
  bool read_all = false;
  int error = 0;
  {
    const matcher compiled(guards);
    read_all = scan_file(in.get(), compiled, found);
    // Saved inside the block, because destroying the matcher at its end may change errno.
    error = errno;
  }
  if (!read_all) {
    std::cerr << "gatewardend scan: cannot read " << file << ": "
              << std::generic_category().message(error) << "\n";
    return 1;
  }
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  if (list) {
    for (const auto& [address, count] : found.addresses.sorted())
      std::cout << address << " " << count << "\n";
  }
  std::printf("lines=%llu matched=%llu addresses=%zu seconds=%.3f\n",
              static_cast<unsigned long long>(found.lines),
              static_cast<unsigned long long>(found.matched),
              found.addresses.size(), took.count());
  return 0;
}

}  // namespace gatewardend
