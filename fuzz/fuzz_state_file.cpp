// Any bytes as gatewardend's state file: the reader never crashes; a refusal
// leaves no state and gives a one-line printable reason; an accepted file
// holds only what the daemon can have written (guard names, at most
// max_older_files rotated files a guard, journal cursors, failures of a
// client key with an address and a count above 0), and is written back with
// exactly its lines, in the writer's order; that file, saved and loaded
// again, gives the same state.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "address.hpp"
#include "state_file.hpp"
#include "temp_dir.hpp"

namespace {

// The abort is what makes the fuzzer keep the input as a failing one; the message gives only the
// size of text, so raw bytes never reach the terminal.
void check(bool condition, const char* what, const std::string& text) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_state_file: %s (%zu bytes)\n", what, text.size());
  std::abort();
}

bool same_position(const gatewardend::file_position& a,
                   const gatewardend::file_position& b) {
  return a.device == b.device && a.inode == b.inode && a.offset == b.offset &&
         a.tail_hash == b.tail_hash;
}

bool same(const gatewardend::daemon_state& a,
          const gatewardend::daemon_state& b) {
  // With the sizes equal, finding each key of a in b proves that the keys are the same. Without
  // this test an a of {x} would match a b of {x, y}, as the loops below walk a alone.
  if (a.journals != b.journals || a.files.size() != b.files.size() ||
      a.failures.size() != b.failures.size())
    return false;
  for (const auto& [name, positions] : a.files) {
    const auto other = b.files.find(name);
    // Given both ends of both ranges, std::equal is false for lists of different lengths too, and
    // it compares the older positions in order.
    if (other == b.files.end() ||
        !same_position(positions.current, other->second.current) ||
        !std::equal(positions.older.begin(), positions.older.end(),
                    other->second.older.begin(), other->second.older.end(),
                    same_position))
      return false;
  }
  for (const auto& [key, pending] : a.failures) {
    const auto other = b.failures.find(key);
    if (other == b.failures.end() || pending.address != other->second.address ||
        pending.count != other->second.count ||
        pending.first != other->second.first)
      return false;
  }
  return true;
}

// The lines without their line feeds, duplicates kept: "b\na\n" and "b\na" both give {"a", "b"},
// while "a\na\n" gives two entries and so differs from "a\n". An empty text gives none.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    const std::string::size_type end = text.find('\n', start);
    // For a last line without a line feed end is npos, and substr() cuts the huge count to what is
    // left.
    lines.push_back(text.substr(start, end - start));
    // Needed before the step below: npos + 1 is 0, which would start over at the first line
    // without end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool is_guard_name(const std::string& name) {
  // The test for empty is needed, since find_first_not_of() finds nothing wrong in an empty name.
  return !name.empty() && name.size() <= 64 &&
         name.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyz"
             "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") == std::string::npos;
}

void check_state(const gatewardend::daemon_state& state,
                 const std::string& text) {
  for (const auto& [name, positions] : state.files) {
    check(is_guard_name(name), "a file source of no guard name", text);
    check(positions.older.size() <= gatewardend::max_older_files,
          "more rotated files than the daemon follows", text);
  }
  for (const auto& [name, cursor] : state.journals) {
    check(is_guard_name(name), "a journal source of no guard name", text);
    check(!cursor.empty() && cursor.find_first_of(" \n") == std::string::npos,
          "a cursor that its line cannot hold", text);
  }
  for (const auto& [key, pending] : state.failures) {
    dovrik::ip_network network;
    // Only whether the key can be read matters here; the network it gives is not used.
    check(dovrik::parse_network(key, network), "a failure of no client key",
          text);
    check(dovrik::is_ip_literal(pending.address),
          "a failure of no address literal", text);
    check(pending.count > 0, "a failure counted 0 times", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so one directory serves all the inputs of the process, and a later save meets the file
  // that an earlier input left under the same name.
  static const gatewarden_support::temp_dir scratch("/tmp", "fuzz-state");
  const std::string text(reinterpret_cast<const char*>(data), size);
  gatewardend::daemon_state state;
  std::string problem;
  if (!gatewardend::parse_state(text, state, problem)) {
    check(!problem.empty(), "a refusal without a reason", text);
    for (const char c : problem)
      check(c >= 0x20 && c < 0x7f, "a reason with an unprintable byte", text);
    // The state was fresh before the call, so this catches a reader that stores some lines and
    // then refuses a later one.
    check(same(state, gatewardend::daemon_state()),
          "a refused file leaves state behind", text);
    return 0;
  }
  check_state(state, text);
  const std::string written = gatewardend::format_state(state);
  // Compared sorted, because the input may hold its lines in another order than the writer's.
  check(sorted_lines(written) == sorted_lines(text),
        "the file written back holds other lines than the file read", text);
  const std::string path = scratch.file("bans.db.state");
  check(gatewardend::save_state(path, state), "the state cannot be saved",
        text);
  gatewardend::daemon_state loaded;
  check(gatewardend::load_state(path, loaded, problem),
        "the file written is refused", text);
  check(same(loaded, state), "the file written gives another state", text);
  // The text is compared as well, which would show a difference in order or in something that
  // same() does not look at.
  check(gatewardend::format_state(loaded) == written,
        "the state loaded is written otherwise", text);
  return 0;
}
