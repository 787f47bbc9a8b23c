#include "matcher.hpp"

#include <regex>
#include <utility>

namespace gatewardend {

namespace {

// ECMAScript regular expressions have no named groups: the group "address"
// becomes a plain one, whose number is the count of capturing groups
// opened before it.
struct one_pattern {
  std::regex expression;
  std::size_t address_group = 0;
};

one_pattern compile_one(std::size_t guard, const std::string& pattern) {
  static const std::string names[] = {"(?P<address>", "(?<address>"};
  std::string::size_type at = std::string::npos;
  std::size_t name_size = 0;
  for (const std::string& name : names) {
    at = pattern.find(name);
    if (at != std::string::npos) {
      name_size = name.size();
      break;
    }
  }
  if (at == std::string::npos)
    throw pattern_error(guard, pattern, "it has no group (?P<address>...)");
  std::size_t opened = 0;
  for (std::string::size_type i = 0; i < at; ++i) {
    if (pattern[i] == '\\') {
      ++i;
      continue;
    }
    if (pattern[i] == '(' && (i + 1 >= pattern.size() || pattern[i + 1] != '?'))
      ++opened;
  }
  const std::string plain =
      pattern.substr(0, at) + "(" + pattern.substr(at + name_size);
  try {
    return {std::regex(plain, std::regex::ECMAScript | std::regex::optimize),
            opened + 1};
  } catch (const std::regex_error& error) {
    throw pattern_error(guard, pattern, error.what());
  }
}

}  // namespace

pattern_error::pattern_error(std::size_t guard, std::string pattern,
                             const std::string& why)
    : std::invalid_argument("pattern \"" + pattern + "\": " + why),
      guard_(guard),
      pattern_(std::move(pattern)) {}

struct matcher::compiled {
  struct guard {
    std::vector<one_pattern> failures;
    std::vector<one_pattern> successes;
  };
  std::vector<guard> guards;
};

matcher::matcher(const std::vector<guard_patterns>& guards)
    : compiled_(std::make_unique<compiled>()) {
  for (std::size_t i = 0; i < guards.size(); ++i) {
    compiled::guard each;
    for (const std::string& pattern : guards[i].failures)
      each.failures.push_back(compile_one(i, pattern));
    for (const std::string& pattern : guards[i].successes)
      each.successes.push_back(compile_one(i, pattern));
    compiled_->guards.push_back(std::move(each));
  }
}

matcher::~matcher() = default;
matcher::matcher(matcher&&) noexcept = default;
matcher& matcher::operator=(matcher&&) noexcept = default;

bool matcher::match(std::size_t guard, std::string_view line,
                    line_match& found) const {
  if (guard >= compiled_->guards.size()) return false;
  const compiled::guard& patterns = compiled_->guards[guard];
  std::match_results<std::string_view::const_iterator> groups;
  const auto search = [&](const std::vector<one_pattern>& list,
                          line_kind kind) {
    for (const one_pattern& pattern : list) {
      if (std::regex_search(line.begin(), line.end(), groups,
                            pattern.expression) &&
          groups[pattern.address_group].matched) {
        found.kind = kind;
        found.address = groups[pattern.address_group].str();
        return true;
      }
    }
    return false;
  };
  return search(patterns.failures, line_kind::failure) ||
         search(patterns.successes, line_kind::success);
}

}  // namespace gatewardend
