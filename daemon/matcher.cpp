#include "matcher.hpp"

#include <arpa/inet.h>
#include <hs/hs.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "address_locator.hpp"
#include "pattern_tail.hpp"

namespace gatewardend {

namespace {

struct database_free {
  void operator()(hs_database_t* database) const { hs_free_database(database); }
};
struct scratch_free {
  void operator()(hs_scratch_t* scratch) const { hs_free_scratch(scratch); }
};
struct compile_error_free {
  void operator()(hs_compile_error_t* error) const {
    hs_free_compile_error(error);
  }
};
using database_ptr = std::unique_ptr<hs_database_t, database_free>;
using scratch_ptr = std::unique_ptr<hs_scratch_t, scratch_free>;

// Whether text is an IP address: IPv4, or IPv6 with an optional zone.
bool is_address(std::string_view text) {
  if (text.empty() || text.size() >= 64) return false;
  char copy[64];
  text.copy(copy, text.size());
  copy[text.size()] = '\0';
  unsigned char bytes[16];
  // An IPv4 address has no ':', an IPv6 one always.
  if (text.find(':') == std::string_view::npos)
    return inet_pton(AF_INET, copy, bytes) == 1;
  if (char* zone = std::strchr(copy, '%')) {
    if (zone[1] == '\0') return false;
    *zone = '\0';
  }
  return inet_pton(AF_INET6, copy, bytes) == 1;
}

// One pattern of one guard: what Hyperscan matches, and how its address is
// then taken.
struct one_pattern {
  std::size_t guard = 0;
  line_kind kind = line_kind::failure;
  std::unique_ptr<RE2> exact;  // the pattern itself, its group "address"
  int address_group = 0;       // that group's number in exact
  std::optional<address_locator> locator;
  // What Hyperscan looks for: the pattern, or the head of one that has a
  // tail (which is then checked from the line's end).
  std::string expression;
  std::optional<pattern_tail> tail;
};

constexpr std::string_view named_forms[] = {"(?P<address>", "(?<address>"};

// Where the group "address" opens in pattern, and its opening's length.
std::pair<std::size_t, std::size_t> find_group(const std::string& pattern) {
  for (const std::string_view form : named_forms) {
    const std::size_t at = pattern.find(form);
    if (at != std::string::npos) return {at, form.size()};
  }
  return {std::string::npos, 0};
}

// The pattern as Hyperscan reads it: the group "address" as a plain group.
std::string for_hyperscan(const std::string& pattern) {
  const auto [at, size] = find_group(pattern);
  return pattern.substr(0, at) + "(?:" + pattern.substr(at + size);
}

one_pattern compile_exact(std::size_t guard, line_kind kind,
                          const std::string& pattern) {
  const auto [at, size] = find_group(pattern);
  if (at == std::string::npos)
    throw pattern_error(guard, pattern, "it has no group (?P<address>...)");
  // RE2 of Debian 12 reads only the (?P<name>...) form.
  const std::string spelled =
      pattern.substr(0, at) + "(?P<address>" + pattern.substr(at + size);
  RE2::Options options;
  options.set_log_errors(false);
  // Bytes, as Hyperscan reads them: a log line need not be UTF-8.
  options.set_encoding(RE2::Options::EncodingLatin1);
  one_pattern compiled;
  compiled.guard = guard;
  compiled.kind = kind;
  compiled.exact = std::make_unique<RE2>(spelled, options);
  if (!compiled.exact->ok())
    throw pattern_error(guard, pattern, compiled.exact->error());
  const auto& names = compiled.exact->NamedCapturingGroups();
  const auto address = names.find("address");
  if (address == names.end())
    throw pattern_error(guard, pattern, "it has no group (?P<address>...)");
  compiled.address_group = address->second;
  compiled.locator = address_locator::of(spelled);
  if (auto split = pattern_tail::of(spelled)) {
    compiled.expression = std::move(split->head);
    compiled.tail = std::move(split->tail);
  } else {
    compiled.expression = for_hyperscan(pattern);
  }
  return compiled;
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// Escapes that never match a line feed: escaped punctuation, \d, \w, \t
// (and \b, which matches no character, alike at a line's ends and a
// text's).
bool is_escape_within_line(char c) {
  return !is_alnum(c) || c == 'd' || c == 'w' || c == 't' || c == 'b';
}

// Whether expression (as Hyperscan reads it, without flags: '.' is no line
// feed, and '^' and '$' stand at each line's ends) matches within a line of
// a text of many lines just where it matches in the line alone: when it
// holds nothing but plain characters, '.', '^', '$', the escapes above,
// groups (?:...), quantifiers, and classes of those (a negated one only
// when it names \n, a range only between plain characters, which are all
// above the line feed).  Anything else (\A, flags, \s, [^,], ...) might
// reach over a line's end, or stand only at the text's ends.
bool is_line_local(std::string_view expression) {
  const std::size_t size = expression.size();
  for (std::size_t i = 0; i < size; ++i) {
    const char c = expression[i];
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c == '\\') {
      if (++i == size || !is_escape_within_line(expression[i])) return false;
    } else if (c == '(') {
      if (i + 1 < size && expression[i + 1] == '?' &&
          expression.compare(i, 3, "(?:") != 0)
        return false;
    } else if (c == '[') {
      std::size_t at = i + 1;
      const bool negated = at < size && expression[at] == '^';
      if (negated) ++at;
      const std::size_t first = at;
      bool names_feed = false;
      bool after_escape = false;
      for (; at < size && (expression[at] != ']' || at == first); ++at) {
        const char each = expression[at];
        if (static_cast<unsigned char>(each) < 0x20) return false;
        if (each == '[' && at + 1 < size && expression[at + 1] == ':')
          return false;  // a class by name, [:space:]
        if (each == '-' && at != first && at + 1 < size &&
            expression[at + 1] != ']' &&
            (after_escape || expression[at + 1] == '\\'))
          return false;  // a range from or to an escape, [\t-\r]
        after_escape = each == '\\';
        if (!after_escape) continue;
        if (++at == size) return false;
        if (expression[at] == 'n') {
          names_feed = true;
        } else if (!is_escape_within_line(expression[at])) {
          return false;
        }
      }
      if (at == size || names_feed != negated) return false;
      i = at;
    }
  }
  return true;
}

// The patterns that matched one line, in the order of their numbers, each
// with where its first match in the line ended.
class hits {
 public:
  struct hit {
    unsigned id;
    std::size_t end;
  };
  void clear() { hits_.clear(); }
  void add(unsigned id, std::size_t end) {
    for (hit& seen : hits_) {
      if (seen.id == id) {
        seen.end = std::min(seen.end, end);
        return;
      }
    }
    hits_.push_back({id, end});
  }
  const std::vector<hit>& sorted() {
    std::sort(hits_.begin(), hits_.end(),
              [](const hit& a, const hit& b) { return a.id < b.id; });
    return hits_;
  }
  bool empty() const { return hits_.empty(); }

 private:
  std::vector<hit> hits_;
};

int on_hit(unsigned id, unsigned long long /*from*/, unsigned long long to,
           unsigned /*flags*/, void* context) {
  static_cast<hits*>(context)->add(id, static_cast<std::size_t>(to));
  return 0;
}

}  // namespace

pattern_error::pattern_error(std::size_t guard, std::string pattern,
                             const std::string& why)
    : std::invalid_argument("pattern \"" + pattern + "\": " + why),
      guard_(guard),
      pattern_(std::move(pattern)) {}

struct matcher::compiled {
  std::vector<one_pattern> patterns;  // a pattern's number is its place here
  database_ptr database;
  // Whether every expression is line-local (is_line_local), so that one
  // scan of many lines finds what a scan of each line alone does.
  bool line_local = true;
  // Tells this database from any other, even one made later at the same
  // address, for the scratch spaces of each thread.
  std::uint64_t generation = next_generation++;
  static std::atomic<std::uint64_t> next_generation;

  // Hyperscan's scratch space for this database on the calling thread.
  hs_scratch_t* scratch() const {
    thread_local scratch_ptr space;
    thread_local std::uint64_t made_for = 0;
    if (made_for != generation) {
      hs_scratch_t* raw = space.release();
      const bool made = hs_alloc_scratch(database.get(), &raw) == HS_SUCCESS;
      space.reset(raw);
      made_for = made ? generation : 0;
      if (!made) return nullptr;
    }
    return space.get();
  }

  // The address of line for pattern id, whose expression's first match in
  // line ended at end, or nothing when the pattern does not match or its
  // group holds no IP address.
  std::optional<std::string_view> address(unsigned id, std::size_t end,
                                          std::string_view line) const {
    const one_pattern& pattern = patterns[id];
    std::optional<std::string_view> found;
    if (pattern.tail) {
      const auto tail = pattern.tail->find(line);
      if (!tail || tail->start < end) return std::nullopt;
      found = tail->address;
    } else if (pattern.locator) {
      found = pattern.locator->find(line);
    }
    if (!found) {
      re2::StringPiece groups[8];
      const int count = pattern.address_group + 1;
      if (count > 8) {
        std::vector<re2::StringPiece> many(count);
        if (!pattern.exact->Match(line, 0, line.size(), RE2::UNANCHORED,
                                  many.data(), count))
          return std::nullopt;
        found = std::string_view(many.back().data(), many.back().size());
      } else {
        if (!pattern.exact->Match(line, 0, line.size(), RE2::UNANCHORED, groups,
                                  count))
          return std::nullopt;
        found = std::string_view(groups[pattern.address_group].data(),
                                 groups[pattern.address_group].size());
      }
    }
    if (!is_address(*found)) return std::nullopt;
    return found;
  }

  // Of the patterns that Hyperscan found in line, the first failure, else
  // the first success, of guard (or of any guard when guard is npos) whose
  // address holds: its number and address.
  std::optional<std::pair<unsigned, std::string_view>> best(
      hits& found, std::size_t guard, std::string_view line) const {
    std::optional<std::pair<unsigned, std::string_view>> success;
    for (const auto& [id, end] : found.sorted()) {
      const one_pattern& pattern = patterns[id];
      if (guard != std::string::npos && pattern.guard != guard) continue;
      if (pattern.kind == line_kind::success && success) continue;
      const auto address = this->address(id, end, line);
      if (!address) continue;
      if (pattern.kind == line_kind::failure)
        return std::make_pair(id, *address);
      success = std::make_pair(id, *address);
    }
    return success;
  }

  // The best pattern of guard (npos: of any) for one line, scanned alone.
  std::optional<std::pair<unsigned, std::string_view>> judge(
      std::size_t guard, std::string_view line, hs_scratch_t* scratch) const;
};

std::atomic<std::uint64_t> matcher::compiled::next_generation{1};

matcher::matcher(const std::vector<guard_patterns>& guards)
    : compiled_(std::make_unique<compiled>()) {
  for (std::size_t i = 0; i < guards.size(); ++i) {
    for (const std::string& pattern : guards[i].failures) {
      compiled_->patterns.push_back(
          compile_exact(i, line_kind::failure, pattern));
    }
    for (const std::string& pattern : guards[i].successes) {
      compiled_->patterns.push_back(
          compile_exact(i, line_kind::success, pattern));
    }
  }
  if (compiled_->patterns.empty()) return;
  for (const one_pattern& pattern : compiled_->patterns)
    compiled_->line_local =
        compiled_->line_local && is_line_local(pattern.expression);
  std::vector<const char*> texts;
  // '^' and '$' at each line's ends, for a scan of many lines at once; a
  // line alone holds no line feed, so it matches as without the flag.
  std::vector<unsigned> flags(compiled_->patterns.size(), HS_FLAG_MULTILINE);
  std::vector<unsigned> ids;
  for (const one_pattern& pattern : compiled_->patterns) {
    ids.push_back(static_cast<unsigned>(texts.size()));
    texts.push_back(pattern.expression.c_str());
  }
  hs_database_t* database = nullptr;
  hs_compile_error_t* raw_error = nullptr;
  if (hs_compile_multi(texts.data(), flags.data(), ids.data(),
                       static_cast<unsigned>(texts.size()), HS_MODE_BLOCK,
                       nullptr, &database, &raw_error) != HS_SUCCESS) {
    const std::unique_ptr<hs_compile_error_t, compile_error_free> error(
        raw_error);
    const std::size_t which = error->expression >= 0
                                  ? static_cast<std::size_t>(error->expression)
                                  : 0;
    std::size_t guard = 0;
    std::size_t seen = 0;
    std::string pattern;
    for (std::size_t i = 0; i < guards.size(); ++i) {
      for (const auto* list : {&guards[i].failures, &guards[i].successes}) {
        for (const std::string& each : *list) {
          if (seen++ == which) {
            guard = i;
            pattern = each;
          }
        }
      }
    }
    throw pattern_error(guard, pattern, error->message);
  }
  compiled_->database.reset(database);
}

matcher::~matcher() = default;
matcher::matcher(matcher&&) noexcept = default;
matcher& matcher::operator=(matcher&&) noexcept = default;

namespace {

// A line without the carriage return of a CR LF line end.
std::string_view without_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::pair<unsigned, std::string_view>> matcher::compiled::judge(
    std::size_t guard, std::string_view line, hs_scratch_t* scratch) const {
  thread_local hits seen;
  seen.clear();
  if (hs_scan(database.get(), line.data(), static_cast<unsigned>(line.size()),
              0, scratch, on_hit, &seen) != HS_SUCCESS ||
      seen.empty())
    return std::nullopt;
  return best(seen, guard, line);
}

bool matcher::match(std::size_t guard, std::string_view line,
                    line_match& found) const {
  if (!compiled_->database) return false;
  hs_scratch_t* scratch = compiled_->scratch();
  if (scratch == nullptr) return false;
  const auto best = compiled_->judge(guard, without_return(line), scratch);
  if (!best) return false;
  found.kind = compiled_->patterns[best->first].kind;
  found.address.assign(best->second);
  return true;
}

namespace {

// A match of a scan of many lines: the pattern and where its match ended.
struct block_hit {
  unsigned id;
  unsigned long long end;
};

int on_block_hit(unsigned id, unsigned long long /*from*/,
                 unsigned long long to, unsigned /*flags*/, void* context) {
  static_cast<std::vector<block_hit>*>(context)->push_back({id, to});
  return 0;
}

// The end of the line that starts at start: its line feed, or the text's end.
std::size_t line_end(std::string_view text, std::size_t start) {
  const void* feed =
      std::memchr(text.data() + start, '\n', text.size() - start);
  return feed != nullptr ? static_cast<std::size_t>(
                               static_cast<const char*>(feed) - text.data())
                         : text.size();
}

}  // namespace

bool matcher::scan_lines(std::string_view text, const on_line& found) const {
  if (!compiled_->database) return true;
  hs_scratch_t* scratch = compiled_->scratch();
  if (scratch == nullptr) return false;
  const auto report = [&](std::string_view line, const auto& best) {
    if (best)
      found(compiled_->patterns[best->first].guard,
            compiled_->patterns[best->first].kind, best->second, line);
  };
  // Each line alone, where one scan of the text might find other matches,
  // or a line of a CR LF end is matched without its CR, which a scan of the
  // whole text would keep before its line feed.
  if (!compiled_->line_local ||
      std::memchr(text.data(), '\r', text.size()) != nullptr) {
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = line_end(text, start);
      const std::string_view line = text.substr(start, end - start);
      report(line, compiled_->judge(std::string::npos, without_return(line),
                                    scratch));
      start = end + 1;
    }
    return true;
  }
  // One scan of the whole text, then each match given to the line it ends
  // in: every expression matches within a line just where it does in the
  // line alone, and reaches over no line's end.
  thread_local std::vector<block_hit> ends;
  ends.clear();
  if (hs_scan(compiled_->database.get(), text.data(),
              static_cast<unsigned>(text.size()), 0, scratch, on_block_hit,
              &ends) != HS_SUCCESS)
    return false;
  if (!std::is_sorted(
          ends.begin(), ends.end(),
          [](const block_hit& a, const block_hit& b) { return a.end < b.end; }))
    std::stable_sort(
        ends.begin(), ends.end(),
        [](const block_hit& a, const block_hit& b) { return a.end < b.end; });
  thread_local hits seen;
  for (std::size_t next = 0; next < ends.size();) {
    // The line that holds the last character of the match (a pattern
    // matches no empty text).
    const std::size_t last = static_cast<std::size_t>(ends[next].end) - 1;
    const void* feed = memrchr(text.data(), '\n', last);
    const std::size_t start =
        feed != nullptr ? static_cast<std::size_t>(
                              static_cast<const char*>(feed) - text.data()) +
                              1
                        : 0;
    const std::size_t end = line_end(text, last);
    seen.clear();
    for (; next < ends.size() && ends[next].end - 1 <= end; ++next)
      seen.add(ends[next].id, static_cast<std::size_t>(ends[next].end) - start);
    const std::string_view line = text.substr(start, end - start);
    report(line, compiled_->best(seen, std::string::npos, line));
  }
  return true;
}

}  // namespace gatewardend
