#include "address_locator.hpp"

#include <cstring>
#include <utility>

namespace gatewardend {

namespace {

bool is_address_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F') || c == '.' || c == ':';
}

bool is_zone_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '-';
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// Characters with a meaning of their own in a pattern.
bool is_meta(char c) { return std::strchr(".[]()*+?{}|^$\\", c) != nullptr; }

bool is_quantifier(char c) { return c == '*' || c == '?' || c == '{'; }

// Whether the character at 'at' of pattern is escaped by a backslash.
bool escaped(std::string_view pattern, std::size_t at) {
  std::size_t slashes = 0;
  while (at > slashes && pattern[at - slashes - 1] == '\\') ++slashes;
  return slashes % 2 == 1;
}

// Whether the group starts outside every other group: the parentheses before
// it, not escaped and outside character classes, are balanced.
bool at_top_level(std::string_view pattern, std::size_t group) {
  int depth = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < group; ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
      if (i + 1 < group && pattern[i + 1] == ']') ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    }
  }
  return depth == 0 && !in_class;
}

// The fixed text at the start of rest: plain characters and escaped
// punctuation, up to the first other token; a last character that a
// quantifier makes optional is left out.
std::string fixed_text(std::string_view rest) {
  std::string text;
  std::size_t i = 0;
  while (i < rest.size()) {
    char c = rest[i];
    std::size_t next = i + 1;
    if (c == '\\') {
      if (next >= rest.size() || is_alnum(rest[next])) break;
      c = rest[next];
      ++next;
    } else if (is_meta(c)) {
      break;
    }
    if (next < rest.size() && is_quantifier(rest[next])) break;
    text.push_back(c);
    i = next;
  }
  return text;
}

}  // namespace

address_locator::address_locator(bool at_line_start, char before,
                                 std::string after)
    : at_line_start_(at_line_start),
      before_(before),
      after_(std::move(after)) {}

std::optional<address_locator> address_locator::of(std::string_view pattern) {
  const std::size_t group = pattern.find(address_group);
  if (group == std::string_view::npos ||
      pattern.find(address_group, group + 1) != std::string_view::npos)
    return std::nullopt;
  // Flags (a case-insensitive match) or branches at the top would make the
  // fixed texts optional or different.
  int depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (c == '(') {
      ++depth;
      if (i + 1 < pattern.size() && pattern[i + 1] == '?' && i != group &&
          pattern.compare(i, 3, "(?:") != 0)
        return std::nullopt;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      return std::nullopt;
    }
  }
  if (!at_top_level(pattern, group)) return std::nullopt;

  bool at_line_start = false;
  char before = '\0';
  if (group == 1 && pattern[0] == '^') {
    at_line_start = true;
  } else if (group >= 1 &&
             (escaped(pattern, group - 1) ? !is_alnum(pattern[group - 1])
                                          : !is_meta(pattern[group - 1]))) {
    // A plain character, or punctuation escaped ("\[").
    before = pattern[group - 1];
  } else {
    return std::nullopt;
  }
  if (!at_line_start && (is_address_char(before) || before == '%'))
    return std::nullopt;

  const std::string_view rest = pattern.substr(group + address_group.size());
  if (rest == "$") return address_locator(at_line_start, before, std::string());
  if (!rest.empty() && is_quantifier(rest[0])) return std::nullopt;
  std::string after = fixed_text(rest);
  if (after.empty() || is_zone_char(after[0]) || after[0] == ':' ||
      after[0] == '%')
    return std::nullopt;
  return address_locator(at_line_start, before, std::move(after));
}

std::optional<std::string_view> address_locator::find(
    std::string_view line) const {
  std::optional<std::string_view> found;
  // An empty fixed text stands for the line's end.
  const std::size_t first = after_.empty() ? line.size() : line.find(after_);
  for (std::size_t end = first; end != std::string_view::npos;
       end = after_.empty() ? std::string_view::npos
                            : line.find(after_, end + 1)) {
    // The run before the fixed text: an address, with its zone if it has one.
    std::size_t start = end;
    while (start > 0 && is_zone_char(line[start - 1])) --start;
    if (start > 0 && line[start - 1] == '%' && start < end) {
      --start;
    } else {
      start = end;
    }
    const std::size_t zone = start;
    while (start > 0 && is_address_char(line[start - 1])) --start;
    if (start == zone) continue;
    const bool bounded =
        at_line_start_ ? start == 0 : start > 0 && line[start - 1] == before_;
    if (!bounded) continue;
    if (found) return std::nullopt;
    found = line.substr(start, end - start);
  }
  return found;
}

}  // namespace gatewardend
