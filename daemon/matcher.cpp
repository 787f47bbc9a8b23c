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
  if (inet_pton(AF_INET, copy, bytes) == 1) return true;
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
  return compiled;
}

// The pattern as Hyperscan reads it: the group "address" as a plain group.
std::string for_hyperscan(const std::string& pattern) {
  const auto [at, size] = find_group(pattern);
  return pattern.substr(0, at) + "(?:" + pattern.substr(at + size);
}

// The patterns that matched one line, in the order of their numbers.
class hits {
 public:
  void clear() { ids_.clear(); }
  void add(unsigned id) {
    for (const unsigned seen : ids_)
      if (seen == id) return;
    ids_.push_back(id);
  }
  const std::vector<unsigned>& ids() {
    std::sort(ids_.begin(), ids_.end());
    return ids_;
  }
  bool empty() const { return ids_.empty(); }

 private:
  std::vector<unsigned> ids_;
};

int on_hit(unsigned id, unsigned long long /*from*/, unsigned long long /*to*/,
           unsigned /*flags*/, void* context) {
  static_cast<hits*>(context)->add(id);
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

  // The address of line for pattern id, or nothing when its group holds no
  // IP address.
  std::optional<std::string_view> address(unsigned id,
                                          std::string_view line) const {
    const one_pattern& pattern = patterns[id];
    std::optional<std::string_view> found;
    if (pattern.locator) found = pattern.locator->find(line);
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
    for (const unsigned id : found.ids()) {
      const one_pattern& pattern = patterns[id];
      if (guard != std::string::npos && pattern.guard != guard) continue;
      if (pattern.kind == line_kind::success && success) continue;
      const auto address = this->address(id, line);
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
  std::vector<std::string> expressions;
  for (std::size_t i = 0; i < guards.size(); ++i) {
    for (const std::string& pattern : guards[i].failures) {
      compiled_->patterns.push_back(
          compile_exact(i, line_kind::failure, pattern));
      expressions.push_back(for_hyperscan(pattern));
    }
    for (const std::string& pattern : guards[i].successes) {
      compiled_->patterns.push_back(
          compile_exact(i, line_kind::success, pattern));
      expressions.push_back(for_hyperscan(pattern));
    }
  }
  if (expressions.empty()) return;
  std::vector<const char*> texts;
  std::vector<unsigned> flags(expressions.size(), 0);
  std::vector<unsigned> ids;
  for (const std::string& expression : expressions) {
    ids.push_back(static_cast<unsigned>(texts.size()));
    texts.push_back(expression.c_str());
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

bool matcher::scan_lines(std::string_view text, const on_line& found) const {
  if (!compiled_->database) return true;
  hs_scratch_t* scratch = compiled_->scratch();
  if (scratch == nullptr) return false;
  // A scan of each line alone: faster than one scan of the text, whose
  // matches would each have to be traced back to their line.
  std::size_t start = 0;
  while (start < text.size()) {
    const void* feed =
        std::memchr(text.data() + start, '\n', text.size() - start);
    const std::size_t end =
        feed != nullptr ? static_cast<std::size_t>(
                              static_cast<const char*>(feed) - text.data())
                        : text.size();
    const std::string_view line = text.substr(start, end - start);
    const auto best =
        compiled_->judge(std::string::npos, without_return(line), scratch);
    if (best)
      found(compiled_->patterns[best->first].guard,
            compiled_->patterns[best->first].kind, best->second, line);
    start = end + 1;
  }
  return true;
}

}  // namespace gatewardend
