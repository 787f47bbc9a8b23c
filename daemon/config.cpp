/*
 * Turns a TOML file into checked settings, and settings back into TOML. read_config parses the
 * whole file, passes the manager table to read_manager and the guard tables one by one to
 * read_guard; both overwrite the defaults of their structs with what the file sets. One reader
 * goes along and holds the path for the messages: its checks either return a usable value or throw
 * config_error, so callers do not test for failure. Checks across several keys or guards run once
 * the parts that they compare have been read. describe goes the other way and relies on what these
 * checks have established.
 */
#include "config.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>
#include <sstream>

#include "address.hpp"
#include "presets.hpp"

namespace gatewardend {

namespace {

// Typed access to TOML nodes. A getter takes the node and its full key, such as
// "manager.fail_limit", which it needs only to say where a mistake is.
class reader {
 public:
  explicit reader(std::string path) : path_(std::move(path)) {}

  [[noreturn]] void fail(const toml::node* at, const std::string& key,
                         const std::string& what) const {
    std::string line = path_ + ":";
    if (at != nullptr && at->source().begin.line != 0)
      line += std::to_string(at->source().begin.line) + ":";
    if (!key.empty()) line += " " + key + ":";
    throw config_error(line + " " + what);
  }

  // Refuses every key of table that is not in known.
  void only(const toml::table& table, const std::string& where,
            std::initializer_list<const char*> known) const {
    for (const auto& [key, value] : table) {
      const std::string name(key.str());
      if (std::none_of(known.begin(), known.end(),
                       [&](const char* each) { return name == each; }))
        fail(&value, where + name, "unknown key");
    }
  }

  std::string text(const toml::node& node, const std::string& key) const {
    const auto* value = node.as_string();
    if (value == nullptr) fail(&node, key, "must be a string");
    const std::string& got = value->get();
    // A TOML string can hold a NUL through an escape, and a path later passed on as a C string
    // would end there, naming another file than the one written here.
    if (got.find('\0') != std::string::npos)
      fail(&node, key, "must not hold a NUL byte");
    return got;
  }

  // The bounds are inclusive. They must lie within 0 and the largest uint32_t, since the cast at
  // the end is lossless only because of them.
  uint32_t number(const toml::node& node, const std::string& key, int64_t least,
                  int64_t most) const {
    const auto* value = node.as_integer();
    if (value == nullptr) fail(&node, key, "must be an integer");
    const int64_t got = value->get();
    if (got < least || got > most)
      fail(&node, key,
           "must be from " + std::to_string(least) + " to " +
               std::to_string(most) + ", not " + std::to_string(got));
    return static_cast<uint32_t>(got);
  }

  // A wrong element is reported at its own line, under the key of the array. An empty array is
  // accepted here; callers that need an entry check for it themselves.
  std::vector<std::string> texts(const toml::node& node,
                                 const std::string& key) const {
    const auto* array = node.as_array();
    if (array == nullptr) fail(&node, key, "must be an array of strings");
    std::vector<std::string> all;
    for (const toml::node& each : *array) all.push_back(text(each, key));
    return all;
  }

  std::string absolute_path(const toml::node& node,
                            const std::string& key) const {
    std::string got = text(node, key);
    if (got.empty() || got.front() != '/')
      fail(&node, key, "must be an absolute path");
    return got;
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The largest count of minutes whose seconds still fit in a uint32_t: 4294967295 / 60 = 71582788,
// and 71582788 * 60 = 4294967280.
constexpr int64_t max_minutes = std::numeric_limits<uint32_t>::max() / 60;

// Keys that the file leaves out keep the value that manager came with. A new key has to be added
// both to the list of known keys and to the chain below: missing from the list it is refused,
// missing from the chain it is accepted without effect.
void read_manager(const reader& in, const toml::table& table,
                  manager_settings& manager) {
  in.only(table, "manager.",
          {"ban_minutes", "fail_minutes", "fail_limit", "ban_file", "firewall",
           "ipv4_prefix", "ipv6_prefix", "white_list", "control_socket",
           "report_socket", "report_group"});
  for (const auto& [key, value] : table) {
    const std::string name = "manager." + std::string(key.str());
    const std::string_view k = key.str();
    if (k == "ban_minutes") {
      manager.ban_minutes = in.number(value, name, 1, max_minutes);
    } else if (k == "fail_minutes") {
      manager.fail_minutes = in.number(value, name, 1, max_minutes);
    } else if (k == "fail_limit") {
      manager.fail_limit = in.number(value, name, 1, 1000000);
    } else if (k == "ban_file") {
      manager.ban_file = in.absolute_path(value, name);
    } else if (k == "firewall") {
      const std::string got = in.text(value, name);
      if (got == "nftables") {
        manager.firewall = dovrik::firewall_backend::nftables;
      } else if (got == "ufw") {
        manager.firewall = dovrik::firewall_backend::ufw;
      } else {
        in.fail(&value, name, R"(must be "nftables" or "ufw")");
      }
    } else if (k == "ipv4_prefix") {
      manager.ipv4_prefix = in.number(value, name, 16, 32);
    } else if (k == "ipv6_prefix") {
      manager.ipv6_prefix = in.number(value, name, 32, 128);
    } else if (k == "white_list") {
      const auto* array = value.as_array();
      if (array == nullptr)
        in.fail(&value, name, "must be an array of strings");
      for (const toml::node& each : *array) {
        const std::string entry = in.text(each, name);
        // Parsed only to check the entry. The text is what is kept, so describe shows it as the
        // user wrote it.
        dovrik::ip_network network;
        if (!dovrik::parse_network(entry, network))
          in.fail(&each, name, "\"" + entry + "\" is no address or network");
        manager.white_list.push_back(entry);
      }
    } else if (k == "control_socket") {
      manager.control_socket = in.text(value, name);
      // An empty string has to pass, as it is the one way to turn off a socket that has a default
      // path; absolute_path would refuse it.
      if (!manager.control_socket.empty() &&
          manager.control_socket.front() != '/')
        in.fail(&value, name, "must be an absolute path, or empty for none");
    } else if (k == "report_socket") {
      manager.report_socket = in.text(value, name);
      if (!manager.report_socket.empty() &&
          manager.report_socket.front() != '/')
        in.fail(&value, name, "must be an absolute path, or empty for none");
    } else if (k == "report_group") {
      manager.report_group = in.text(value, name);
    }
  }
  // Checked after the loop, when both keys have been taken, so their order in the table does not
  // matter.
  if (!manager.report_group.empty() && manager.report_socket.empty())
    in.fail(table.get("report_group"), "manager.report_group",
            "needs manager.report_socket");
}

// Guard names go into the state file and the status lines as they are.
bool valid_name(const std::string& name) {
  // With spaces, quotes and line breaks ruled out, a name stays one word wherever it is written
  // unquoted.
  return !name.empty() && name.size() <= 64 &&
         std::all_of(name.begin(), name.end(), [](char c) {
           // The cast matters: isalnum is undefined for a negative char, which a byte of UTF-8
           // text can be.
           return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                  c == '-' || c == '_' || c == '.';
         });
}

// A journal field name as journald takes it: upper-case letters, digits and
// '_', not starting with a digit.
bool valid_field(const std::string& field) {
  return !field.empty() && field.size() <= 64 &&
         std::isdigit(static_cast<unsigned char>(field[0])) == 0 &&
         std::all_of(field.begin(), field.end(), [](char c) {
           // Plain ranges instead of isupper, so the locale has no say in what counts as a letter.
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// Values are appended key by key, so all the matches of one field stand next to each other in
// journal_matches; describe depends on that when it groups them again.
void read_journal(const reader& in, const toml::node& node,
                  const std::string& where, guard_settings& guard) {
  const auto* table = node.as_table();
  if (table == nullptr)
    in.fail(&node, where, "must be a table of journal fields and values");
  guard.journal = true;
  for (const auto& [key, value] : *table) {
    const std::string field(key.str());
    std::string name = where;
    name += '.';
    name += field;
    // The one key that is an option and not a field. It cannot hide a field, because valid_field
    // takes no lower-case letters.
    if (field == "directory") {
      guard.journal_directory = in.absolute_path(value, name);
      continue;
    }
    if (!valid_field(field))
      in.fail(&value, name,
              "a journal field is upper-case letters, digits and '_'");
    const auto* array = value.as_array();
    // A single string counts as an array of one, so X = "a" and X = ["a"] give the same match.
    const std::vector<std::string> values =
        array != nullptr ? in.texts(value, name)
                         : std::vector<std::string>{in.text(value, name)};
    for (const std::string& each : values) {
      if (each.find('\n') != std::string::npos)
        in.fail(&value, name, "must be one line");
      guard.journal_matches.emplace_back(field, each);
    }
  }
  // Also reached when the table holds only "directory", or only fields with empty arrays, since
  // neither adds a match.
  if (guard.journal_matches.empty())
    in.fail(&node, where, "needs at least one field to match");
}

// index counts from 0 in the order of the file, so mistakes in the first [[guard]] are reported
// under "guard[0].".
guard_settings read_guard(const reader& in, const toml::table& table,
                          std::size_t index) {
  const std::string where = "guard[" + std::to_string(index) + "].";
  in.only(table, where, {"name", "file", "journal", "preset", "patterns"});
  guard_settings guard;
  const toml::node* name = table.get("name");
  if (name == nullptr) in.fail(&table, where + "name", "is missing");
  guard.name = in.text(*name, where + "name");
  if (!valid_name(guard.name))
    in.fail(name, where + "name",
            "must be 1 to 64 letters, digits, '-', '_' or '.'");
  const toml::node* file = table.get("file");
  const toml::node* journal = table.get("journal");
  // True when both are missing and when both are given: either way the guard has not exactly one
  // source.
  if ((file == nullptr) == (journal == nullptr))
    in.fail(&table, where + "file", "a guard has one source: file or journal");
  if (file != nullptr) guard.file = in.absolute_path(*file, where + "file");
  if (journal != nullptr) read_journal(in, *journal, where + "journal", guard);
  if (const toml::node* preset = table.get("preset")) {
    guard.preset = in.text(*preset, where + "preset");
    // Comes before the user's patterns are read, because it fills compiled_patterns and they are
    // appended to what it put there.
    if (!find_preset(guard.preset, guard.compiled_patterns)) {
      std::string known;
      for (const std::string& each : preset_names())
        known += (known.empty() ? "" : ", ") + each;
      in.fail(preset, where + "preset",
              "no preset \"" + guard.preset + "\" (there are " + known + ")");
    }
  }
  if (const toml::node* patterns = table.get("patterns")) {
    guard.patterns = in.texts(*patterns, where + "patterns");
    // Each pattern is kept twice: in patterns as the user's own, which describe prints, and among
    // the failures, where it joins those of the preset.
    for (const std::string& each : guard.patterns)
      guard.compiled_patterns.failures.push_back(each);
  }
  // Tested on the merged list, so an empty patterns array is fine beside a preset that has failure
  // patterns, but not alone.
  if (guard.compiled_patterns.failures.empty())
    in.fail(&table, where + "preset", "a guard needs a preset or patterns");
  return guard;
}

}  // namespace

daemon_settings read_config(const std::string& path) {
  const reader in(path);
  toml::table root;
  // toml++ reports a syntax error with its own exception type; rethrown as config_error it has the
  // same form as the other mistakes, and callers catch one type.
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& error) {
    const toml::source_region& where = error.source();
    throw config_error(path + ":" +
                       (where.begin.line != 0
                            ? std::to_string(where.begin.line) + ":"
                            : std::string()) +
                       " " + std::string(error.description()));
  }
  daemon_settings settings;
  settings.path = path;
  in.only(root, "", {"manager", "guard"});
  if (const toml::node* manager = root.get("manager")) {
    if (!manager->is_table()) in.fail(manager, "manager", "must be a table");
    read_manager(in, *manager->as_table(), settings.manager);
  }
  const toml::node* guards = root.get("guard");
  if (guards != nullptr) {
    const auto* array = guards->as_array();
    // Once this has passed, as_table() on an element is not null, which the loop and the pattern
    // check below rely on.
    if (array == nullptr || !array->is_array_of_tables())
      in.fail(guards, "guard", "must be [[guard]] tables");
    std::set<std::string> names;
    std::vector<guard_patterns> all;
    for (std::size_t i = 0; i < array->size(); ++i) {
      guard_settings guard = read_guard(in, *array->get(i)->as_table(), i);
      // insert reports false for a name already in the set, so of two guards with one name the
      // later is blamed, at the line of its name.
      if (!names.insert(guard.name).second)
        in.fail(array->get(i)->as_table()->get("name"),
                "guard[" + std::to_string(i) + "].name",
                "\"" + guard.name + "\" names another guard already");
      // Taken before guard is moved from, and in the order of the file: the index in a
      // pattern_error is then also the index into the TOML array.
      all.push_back(guard.compiled_patterns);
      settings.guards.push_back(std::move(guard));
    }
    // The matcher is built for its exceptions alone and dropped at once, so a bad pattern is found
    // here and not when the daemon starts to match.
    try {
      const matcher tried(all);
    } catch (const pattern_error& error) {
      const auto* table = array->get(error.guard())->as_table();
      const toml::node* at = table->get("patterns");
      // A guard with only a preset has no patterns node to point at; the line of its table is
      // given instead.
      in.fail(at != nullptr ? at : table,
              "guard[" + std::to_string(error.guard()) + "].patterns",
              error.what());
    }
  }
  // A report socket is enough by itself, as failures can then come in without a guard.
  if (settings.guards.empty() && settings.manager.report_socket.empty())
    in.fail(nullptr, "",
            "nothing to guard: no [[guard]] and no manager.report_socket");
  return settings;
}

namespace {

// toml++ adds the quotes and escapes when it prints a value, so backslashes in patterns and quotes
// in paths survive being read back.
std::string quoted_toml(const std::string& text) {
  std::ostringstream out;
  out << toml::value<std::string>(text);
  return out.str();
}

// Gives ["a", "b"] for two texts and [] for none, which texts() reads back as an empty list.
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string list = "[";
  for (std::size_t i = 0; i < texts.size(); ++i)
    list += (i == 0 ? "" : ", ") + quoted_toml(texts[i]);
  return list + "]";
}

}  // namespace

// Writes the preset by name and only the user's own patterns, not the merged list: read back, the
// merged list would add the preset's patterns a second time.
std::string describe(const daemon_settings& settings) {
  const manager_settings& m = settings.manager;
  std::string out = "# " + settings.path + ", defaults included\n[manager]\n";
  out += "ban_minutes = " + std::to_string(m.ban_minutes) + "\n";
  out += "fail_minutes = " + std::to_string(m.fail_minutes) + "\n";
  out += "fail_limit = " + std::to_string(m.fail_limit) + "\n";
  out += "ban_file = " + quoted_toml(m.ban_file) + "\n";
  out += std::string("firewall = ") +
         (m.firewall == dovrik::firewall_backend::nftables ? "\"nftables\""
                                                           : "\"ufw\"") +
         "\n";
  out += "ipv4_prefix = " + std::to_string(m.ipv4_prefix) + "\n";
  out += "ipv6_prefix = " + std::to_string(m.ipv6_prefix) + "\n";
  out += "white_list = " + quoted_list(m.white_list) +
         "  # and loopback, always\n";
  out += "control_socket = " + quoted_toml(m.control_socket) + "\n";
  out += "report_socket = " + quoted_toml(m.report_socket) + "\n";
  out += "report_group = " + quoted_toml(m.report_group) + "\n";
  for (const guard_settings& guard : settings.guards) {
    out += "\n[[guard]]\nname = " + quoted_toml(guard.name) + "\n";
    if (guard.journal) {
      // The values of one field as one array, in the order given.
      std::vector<std::pair<std::string, std::vector<std::string>>> fields;
      // Compares with the last field only, which suffices because read_journal leaves equal fields
      // adjacent. The pairs (A, x), (A, y), (B, z) become A = ["x", "y"], B = ["z"].
      for (const auto& [field, value] : guard.journal_matches) {
        if (fields.empty() || fields.back().first != field)
          fields.push_back({field, {}});
        fields.back().second.push_back(value);
      }
      out += "journal = {";
      for (std::size_t i = 0; i < fields.size(); ++i)
        out += (i == 0 ? " " : ", ") + fields[i].first + " = " +
               quoted_list(fields[i].second);
      // The comma can be written without a test, since read_journal refuses a journal without a
      // field and so one stands before it.
      if (!guard.journal_directory.empty())
        out += ", directory = " + quoted_toml(guard.journal_directory);
      out += " }\n";
    } else {
      out += "file = " + quoted_toml(guard.file) + "\n";
    }
    // Left out when empty, because read_guard looks up any preset that is present, even an empty
    // name.
    if (!guard.preset.empty())
      out += "preset = " + quoted_toml(guard.preset) + "\n";
    out += "patterns = " + quoted_list(guard.patterns) + "\n";
  }
  return out;
}

}  // namespace gatewardend
