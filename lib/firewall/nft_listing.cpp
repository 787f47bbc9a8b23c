/*
 * Reads nft's JSON listing and records which of one table's four ban sets exist, what they hold
 * and whether their packets are dropped. parse_nft_listing() hands a json_reader to
 * read_listing(), which passes each set, chain and rule to its own function and skips other kinds
 * of object. These functions collect an object's members first and judge them at its end, so the
 * order of the members does not matter. Objects of other tables are read through as well, since
 * the reader can only go forward, but change nothing in the result.
 */
#include "firewall/nft_listing.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "address.hpp"
#include "firewall/json_reader.hpp"

namespace dovrik {

namespace {

// The four sets by their names, as nft_listing::sets orders them.
const char* const set_names[2][2] = {{"banned4", "banned4net"},
                                     {"banned6", "banned6net"}};

// An object of one member, {"key": value}: opens it and reads its key; the
// caller reads the value, then closes it with close_single().
bool open_single(json_reader& reader, std::string& key) {
  // An empty object makes this false while reader.ok() stays true, so callers must test the result
  // itself.
  bool first = true;
  return reader.begin_object() && reader.next_member(first, key);
}

bool close_single(json_reader& reader) {
  // One member has been read, so first starts as false. A second member makes next_member() return
  // true and the object is refused, though the reader itself has not failed.
  bool first = false;
  std::string key;
  return !reader.next_member(first, key) && reader.ok();
}

// Where an object of the listing belongs.
struct owner {
  std::string family;
  std::string table;
  // The family counts too: a table of the same name in family ip is a different table.
  bool is(const std::string& ours) const {
    return family == "inet" && table == ours;
  }
};

// Reads the member family or key_of_table into at; true when the member
// was one of them (read or failed: see reader.ok()).
bool read_owner(json_reader& reader, const std::string& key,
                const char* key_of_table, owner& at) {
  // Sets, chains and rules name their table under "table", a table object names itself under
  // "name"; hence the key is a parameter.
  std::string* const into = key == "family"       ? &at.family
                            : key == key_of_table ? &at.table
                                                  : nullptr;
  if (into == nullptr) return false;
  reader.read_string(*into);
  return true;
}

// {"addr": "192.0.2.0", "len": 24} as "192.0.2.0/24".
bool read_prefix(json_reader& reader, std::string& element) {
  std::string address;
  // The -1 stays when "len" is missing and is refused below, as read_count() gives nothing
  // negative.
  int64_t length = -1;
  bool first = true;
  std::string key;
  if (!reader.begin_object()) return false;
  while (reader.next_member(first, key)) {
    if (key == "addr")
      reader.read_string(address);
    else if (key == "len")
      reader.read_count(length);
    else
      reader.skip_value();
  }
  // 128 is the limit for both families here; the text still has to pass parse_network() in
  // read_set().
  if (!reader.ok() || address.empty() || length < 0 || length > 128)
    return false;
  element = address + "/" + std::to_string(length);
  return true;
}

// An element's value: "192.0.2.1" or {"prefix": {...}}.  element stays
// empty for any other form.
bool read_value(json_reader& reader, std::string& element) {
  if (reader.peek() == '"') return reader.read_string(element);
  if (reader.peek() != '{') return reader.skip_value();
  std::string key;
  if (!open_single(reader, key)) return false;
  if (key == "prefix") {
    if (!read_prefix(reader, element)) return false;
  } else if (!reader.skip_value()) {
    return false;
  }
  return close_single(reader);
}

// One item of "elem": a value, or {"elem": {"val": value, "timeout": ...}}.
bool read_element(json_reader& reader, std::string& element) {
  // Which form an object has shows only in its key, and the reader cannot go back once that is
  // read. So "prefix" is handled here as well as in read_value().
  if (reader.peek() != '{') return read_value(reader, element);
  std::string key;
  if (!open_single(reader, key)) return false;
  if (key == "prefix") {
    if (!read_prefix(reader, element)) return false;
  } else if (key == "elem") {
    bool first = true;
    if (!reader.begin_object()) return false;
    while (reader.next_member(first, key))
      if (!(key == "val" ? read_value(reader, element) : reader.skip_value()))
        return false;
    if (!reader.ok()) return false;
  } else if (!reader.skip_value()) {
    return false;
  }
  return close_single(reader);
}

bool read_set(json_reader& reader, const std::string& table,
              nft_listing& listing) {
  owner at;
  std::string name;
  // Elements are held back until the whole object is read, because the set's name and table may
  // come after them.
  std::vector<std::string> elements;
  bool first = true;
  std::string key;
  if (!reader.begin_object()) return false;
  while (reader.next_member(first, key)) {
    if (read_owner(reader, key, "table", at)) continue;
    if (key == "name") {
      reader.read_string(name);
    } else if (key == "elem") {
      bool first_element = true;
      if (!reader.begin_array()) return false;
      while (reader.next_item(first_element)) {
        std::string element;
        if (!read_element(reader, element)) return false;
        // Forms that read_value() does not know, such as a range, leave element empty and are
        // passed over without failing the listing.
        if (!element.empty()) elements.push_back(std::move(element));
      }
    } else {
      reader.skip_value();
    }
  }
  if (!reader.ok()) return false;
  if (!at.is(table)) return true;
  for (const bool ipv6 : {false, true}) {
    for (const bool network : {false, true}) {
      if (name != set_names[ipv6][network]) continue;
      nft_listing::set_state& set = listing.sets[ipv6][network];
      set.present = true;
      for (const std::string& element : elements) {
        ip_network parsed;
        if (!parse_network(element, parsed)) return false;
        // One that the library would not put here is not one of its bans.
        if (parsed.ipv6 != ipv6 ||
            (parsed.prefix != (ipv6 ? 128u : 32u)) != network)
          continue;
        // network_text() is also what nft_commands.cpp spells its elements with, so one target has
        // the same text in both places.
        set.elements.insert(network_text(parsed));
      }
    }
  }
  return true;
}

bool read_chain(json_reader& reader, const std::string& table, bool& hooked) {
  owner at;
  std::string name;
  std::string hook;
  bool first = true;
  std::string key;
  if (!reader.begin_object()) return false;
  while (reader.next_member(first, key)) {
    if (read_owner(reader, key, "table", at)) continue;
    if (key == "name")
      reader.read_string(name);
    else if (key == "hook")
      reader.read_string(hook);
    else
      reader.skip_value();
  }
  // A chain without a hook gets no packets by itself, so the name alone is not enough. hooked is
  // only ever set here: a later chain that does not match leaves it true.
  if (reader.ok() && at.is(table) && name == "input" && hook == "input")
    hooked = true;
  return reader.ok();
}

// {"payload": {"protocol": "ip", "field": "saddr"}} as "ip saddr".
bool read_left(json_reader& reader, std::string& left) {
  // left stays empty for anything but a payload, for instance the interface match of the loopback
  // rule; read_expressions() then records "other".
  if (reader.peek() != '{') return reader.skip_value();
  std::string key;
  if (!open_single(reader, key)) return false;
  if (key != "payload") return reader.skip_value() && close_single(reader);
  std::string protocol;
  std::string field;
  bool first = true;
  if (!reader.begin_object()) return false;
  while (reader.next_member(first, key)) {
    if (key == "protocol")
      reader.read_string(protocol);
    else if (key == "field")
      reader.read_string(field);
    else
      reader.skip_value();
  }
  if (!reader.ok()) return false;
  left = protocol + " " + field;
  return close_single(reader);
}

// The statements of a rule: "ip saddr @banned4", then "drop", when it is
// the match of a source address with a set and a drop; empty otherwise.
bool read_expressions(json_reader& reader, std::vector<std::string>& parts) {
  bool first = true;
  if (!reader.begin_array()) return false;
  while (reader.next_item(first)) {
    std::string key;
    if (!open_single(reader, key)) return false;
    // Each statement adds exactly one part, known or not, so that read_rule() can tell from the
    // count whether a rule holds anything more than the match and the drop.
    if (key == "drop") {
      if (!reader.read_null()) return false;
      parts.emplace_back("drop");
    } else if (key == "match") {
      std::string op;
      std::string left;
      std::string right;
      bool first_member = true;
      if (!reader.begin_object()) return false;
      while (reader.next_member(first_member, key)) {
        // A right side that is not a string is skipped and leaves right empty, which makes the
        // statement "other".
        if (key == "op")
          reader.read_string(op);
        else if (key == "left")
          read_left(reader, left);
        else if (key == "right" && reader.peek() == '"')
          reader.read_string(right);
        else
          reader.skip_value();
      }
      if (!reader.ok()) return false;
      std::string part = "other";
      if (op == "==" && !left.empty() && !right.empty()) {
        part = left;
        part += ' ';
        part += right;
      }
      parts.push_back(std::move(part));
    } else {
      if (!reader.skip_value()) return false;
      parts.emplace_back("other");
    }
    if (!close_single(reader)) return false;
  }
  return reader.ok();
}

// Marks in dropped the sets whose packets the rule drops.
bool read_rule(json_reader& reader, const std::string& table,
               bool (&dropped)[2][2]) {
  owner at;
  std::string chain;
  std::vector<std::string> parts;
  bool first = true;
  std::string key;
  if (!reader.begin_object()) return false;
  while (reader.next_member(first, key)) {
    if (read_owner(reader, key, "table", at)) continue;
    if (key == "chain") {
      reader.read_string(chain);
    } else if (key == "expr") {
      if (!read_expressions(reader, parts)) return false;
    } else {
      reader.skip_value();
    }
  }
  if (!reader.ok()) return false;
  // Exactly two parts are required, because a further statement could narrow what the rule drops.
  // The loopback rule gives "other", "other" and is passed over here.
  if (!at.is(table) || chain != "input" || parts.size() != 2 ||
      parts[1] != "drop")
    return true;
  // The parts "ip saddr @banned4" and "drop" set dropped[0][0]; "ip6 saddr @banned6net" and "drop"
  // set dropped[1][1]. A match that crosses family and set, such as "ip saddr @banned6", equals
  // none of the four texts.
  for (const bool ipv6 : {false, true})
    for (const bool network : {false, true})
      if (parts[0] == std::string(ipv6 ? "ip6" : "ip") + " saddr @" +
                          set_names[ipv6][network])
        dropped[ipv6][network] = true;
  return true;
}

bool read_listing(json_reader& reader, const std::string& table,
                  nft_listing& listing) {
  std::string key;
  if (!open_single(reader, key) || key != "nftables") return false;
  // Kept apart from listing until the end, since a set, its rule and the chain are separate items
  // of the array and none of them alone shows that packets are dropped.
  bool hooked = false;
  bool dropped[2][2] = {};
  bool first = true;
  if (!reader.begin_array()) return false;
  while (reader.next_item(first)) {
    if (!open_single(reader, key)) return false;
    bool read = true;
    if (key == "set") {
      read = read_set(reader, table, listing);
    } else if (key == "chain") {
      read = read_chain(reader, table, hooked);
    } else if (key == "rule") {
      read = read_rule(reader, table, dropped);
    } else if (key == "table") {
      owner at;
      bool first_member = true;
      if (!reader.begin_object()) return false;
      while (reader.next_member(first_member, key))
        if (!read_owner(reader, key, "name", at)) reader.skip_value();
      // Joined with the earlier value, so that another table listed later does not clear it.
      listing.table_present = listing.table_present || at.is(table);
    } else {
      read = reader.skip_value();
    }
    // Also catches a fault in the table branch, which leaves read true: close_single() returns
    // false once the reader has failed.
    if (!read || !close_single(reader)) return false;
  }
  // The loop ends on a fault as well as at the bracket, so ok() comes first. Then the outer object
  // must close and only white space may follow, which refuses a listing that is cut short or has
  // text after it.
  if (!reader.ok() || !close_single(reader) || !reader.at_end()) return false;
  // A drop rule works only in a chain that packets pass through, so both findings are needed for
  // each set.
  for (const bool ipv6 : {false, true})
    for (const bool network : {false, true})
      listing.sets[ipv6][network].dropped = hooked && dropped[ipv6][network];
  return true;
}

}  // namespace

bool parse_nft_listing(const std::string& text, const std::string& table,
                       nft_listing& listing) {
  // Clears what an earlier call left. When the result is false, listing may be partly filled, so
  // it is meaningful only after true.
  listing = nft_listing{};
  json_reader reader(text);
  return read_listing(reader, table, listing);
}

}  // namespace dovrik
