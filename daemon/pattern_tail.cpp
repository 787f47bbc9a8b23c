#include "pattern_tail.hpp"

#include <cstring>
#include <utility>

#include "address_locator.hpp"

namespace gatewardend {

namespace {

// The characters of an address and of a zone, one bit each, by byte: a
// line's address is read back a character at a time.
constexpr unsigned char address_bit = 1;
constexpr unsigned char zone_bit = 2;
constexpr std::array<unsigned char, 256> character_kinds = [] {
  std::array<unsigned char, 256> kinds{};
  for (unsigned c = 0; c < 256; ++c) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (digit || hex || c == '.' || c == ':') kinds[c] |= address_bit;
    if (digit || letter || c == '_' || c == '.' || c == '-')
      kinds[c] |= zone_bit;
  }
  return kinds;
}();

bool is_address_char(char c) {
  return (character_kinds[static_cast<unsigned char>(c)] & address_bit) != 0;
}

bool is_zone_char(char c) {
  return (character_kinds[static_cast<unsigned char>(c)] & zone_bit) != 0;
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// Characters with a meaning of their own in a pattern.
bool is_meta(char c) { return std::strchr(".[]()*+?{}|^$\\", c) != nullptr; }

bool is_quantifier(char c) { return std::strchr("*+?{", c) != nullptr; }

// The fixed character at pattern[at], plain or escaped punctuation; moves
// at past it.  False for any other token.
bool fixed_character(std::string_view pattern, std::size_t& at, char& c) {
  if (at >= pattern.size()) return false;
  c = pattern[at];
  if (static_cast<unsigned char>(c) < 0x20) return false;
  if (c == '\\') {
    if (at + 1 >= pattern.size() || is_alnum(pattern[at + 1])) return false;
    c = pattern[at + 1];
    at += 2;
    return true;
  }
  if (is_meta(c)) return false;
  ++at;
  return true;
}

// The class [...] at pattern[at] of fixed characters and ranges between
// them (no negation, no escapes by letter); moves at past its ']'.
bool parse_class(std::string_view pattern, std::size_t& at,
                 std::array<bool, 256>& in) {
  in.fill(false);
  ++at;  // the '['
  if (at < pattern.size() && (pattern[at] == '^' || pattern[at] == ']'))
    return false;
  while (at < pattern.size() && pattern[at] != ']') {
    char low = 0;
    if (pattern[at] == '[' || !fixed_character(pattern, at, low)) {
      // '-' and the other signs of a pattern stand for themselves in a class.
      if (at >= pattern.size() || pattern[at] == '[' || pattern[at] == '\\' ||
          static_cast<unsigned char>(pattern[at]) < 0x20)
        return false;
      low = pattern[at++];
    }
    char high = low;
    if (at + 1 < pattern.size() && pattern[at] == '-' &&
        pattern[at + 1] != ']') {
      ++at;
      if (!fixed_character(pattern, at, high) ||
          static_cast<unsigned char>(high) < static_cast<unsigned char>(low))
        return false;
    }
    for (unsigned c = static_cast<unsigned char>(low);
         c <= static_cast<unsigned char>(high); ++c)
      in[c] = true;
  }
  if (at >= pattern.size()) return false;
  ++at;  // the ']'
  return true;
}

// Where the last ".*" outside groups and classes is in pattern, or npos when
// there is none or the pattern has a '|' at the top, flags or groups other
// than (?:...) and the group "address", or quoted text.
std::size_t last_any_run(std::string_view pattern) {
  std::size_t found = std::string_view::npos;
  int depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size() && pattern[i + 1] == 'Q')
        return std::string_view::npos;
      ++i;
    } else if (c == '[') {
      // A class ends at the first ']' not escaped and not its first.
      ++i;
      if (i < pattern.size() && pattern[i] == '^') ++i;
      if (i < pattern.size() && pattern[i] == ']') ++i;
      for (; i < pattern.size() && pattern[i] != ']';
           i += pattern[i] == '\\' ? 2 : 1)
        if (pattern[i] == '[') return std::string_view::npos;  // [:name:]
    } else if (c == '(') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '?' &&
          pattern.compare(i, 3, "(?:") != 0 &&
          pattern.compare(i, address_group.size(), address_group) != 0)
        return std::string_view::npos;
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      return std::string_view::npos;
    } else if (c == '.' && depth == 0 && i + 1 < pattern.size() &&
               pattern[i + 1] == '*') {
      found = i;
    }
  }
  return found;
}

}  // namespace

std::optional<pattern_tail::split> pattern_tail::of(std::string_view pattern) {
  const std::size_t any = last_any_run(pattern);
  if (any == std::string_view::npos || any == 0) return std::nullopt;
  // The head ends in a fixed character, so that it never matches empty.
  std::size_t last = any - 1;
  if (last > 0 && pattern[last - 1] == '\\') --last;
  char ignored = 0;
  if (!fixed_character(pattern, last, ignored) || last != any)
    return std::nullopt;
  std::size_t at = any + 2;
  if (at < pattern.size() && is_quantifier(pattern[at])) return std::nullopt;

  pattern_tail tail;
  bool anchored = false;
  while (at < pattern.size()) {
    char character = '\0';
    item each{item_kind::text, std::string(), 0};
    std::array<bool, 256> in_run{};
    if (pattern.compare(at, address_group.size(), address_group) == 0) {
      each.kind = item_kind::address;
      at += address_group.size();
    } else if (pattern[at] == '$' && at + 1 == pattern.size()) {
      anchored = true;
      break;
    } else if (pattern[at] == '[') {
      each.kind = item_kind::run;
      if (!parse_class(pattern, at, in_run) || at >= pattern.size() ||
          pattern[at] != '+')
        return std::nullopt;
      ++at;
    } else if (!fixed_character(pattern, at, character)) {
      return std::nullopt;
    }
    if (at < pattern.size() && is_quantifier(pattern[at])) return std::nullopt;
    if (each.kind == item_kind::text) {
      if (tail.items_.empty() || tail.items_.back().kind != item_kind::text)
        tail.items_.push_back(each);
      tail.items_.back().text.push_back(character);
      continue;
    }
    // A run or the address right after a fixed character that it cannot
    // hold: where it starts, read back, is then certain.
    if (tail.items_.empty() || tail.items_.back().kind != item_kind::text)
      return std::nullopt;
    const char before = tail.items_.back().text.back();
    const bool held =
        each.kind == item_kind::run
            ? in_run[static_cast<unsigned char>(before)]
            : is_address_char(before) || is_zone_char(before) || before == '%';
    if (held) return std::nullopt;
    if (each.kind == item_kind::run) {
      each.run = tail.runs_.size();
      tail.runs_.push_back(in_run);
    }
    tail.items_.push_back(std::move(each));
  }
  if (!anchored || tail.items_.empty()) return std::nullopt;
  std::size_t addresses = 0;
  for (const item& each : tail.items_)
    addresses += each.kind == item_kind::address ? 1 : 0;
  if (addresses != 1) return std::nullopt;
  return split{std::string(pattern.substr(0, any)), std::move(tail)};
}

std::optional<pattern_tail::match> pattern_tail::find(
    std::string_view line) const {
  std::size_t at = line.size();
  std::string_view address;
  for (auto each = items_.rbegin(); each != items_.rend(); ++each) {
    switch (each->kind) {
      case item_kind::text:
        // Short texts: compared here, faster than by a call.
        if (at < each->text.size()) return std::nullopt;
        for (auto c = each->text.rbegin(); c != each->text.rend(); ++c)
          if (line[--at] != *c) return std::nullopt;
        break;
      case item_kind::run: {
        const std::array<bool, 256>& in_run = runs_[each->run];
        const std::size_t end = at;
        while (at > 0 && in_run[static_cast<unsigned char>(line[at - 1])]) --at;
        if (at == end) return std::nullopt;
        break;
      }
      case item_kind::address: {
        // An address, then its zone where a '%' comes before the last run.
        const std::size_t end = at;
        while (at > 0 && is_zone_char(line[at - 1])) --at;
        std::size_t host_end = end;
        if (at < end && at > 0 && line[at - 1] == '%') host_end = at - 1;
        at = host_end;
        while (at > 0 && is_address_char(line[at - 1])) --at;
        if (at == host_end) return std::nullopt;
        address = line.substr(at, end - at);
        break;
      }
    }
  }
  return match{at, address};
}

}  // namespace gatewardend
