// The index of banned keys: what it answers against a plain model of the
// same bans, and readers on other threads while a writer grows, shifts and
// shrinks its runs.

#include "ban_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "address.hpp"

namespace {

using dovrik::ban_index;
using dovrik::ip_network;

ip_network network(const std::string& text) {
  ip_network read;
  EXPECT_TRUE(dovrik::parse_network(text, read)) << text;
  return read;
}

// network(text), read once for each text.
const ip_network& read_once(const std::string& text) {
  static std::map<std::string, ip_network> read;
  const auto [found, fresh] = read.try_emplace(text);
  if (fresh) found->second = network(text);
  return found->second;
}

// The texts banned and asked about: addresses and networks of both families
// that nest in each other, few enough that keys come back again and again
// and fill runs of neighbouring slots.
std::vector<std::string> universe() {
  std::vector<std::string> texts = {
      "192.0.2.0/24",   "192.0.2.0/26",    "192.0.2.64/26",
      "192.0.2.0/30",   "198.51.100.0/24", "198.51.0.0/16",
      "2001:db8::/32",  "2001:db8::/64",   "2001:db8:0:1::/64",
      "2001:db8::/120", "2001:db8::/127",  "2001:db8:8000::/33"};
  for (int i = 0; i < 80; ++i) texts.push_back("192.0.2." + std::to_string(i));
  for (int i = 0; i < 20; ++i)
    texts.push_back("198.51.100." + std::to_string(i * 7));
  for (int i = 0; i < 40; ++i) {
    texts.push_back("2001:db8::" + std::to_string(i));
    texts.push_back("2001:db8:0:1::" + std::to_string(i));
  }
  // In the one spelling, which found networks are written in.
  for (std::string& text : texts) text = dovrik::network_text(network(text));
  return texts;
}

// What the index should hold: the bans of each key, each id with whether
// it keeps its key out.
using model = std::map<std::string, std::vector<std::pair<uint64_t, bool>>>;

// The longest listed network that holds asked (asked itself first), with an
// in-force ban when in_force_only; empty for none.
std::string cover_in(const model& bans, const ip_network& asked,
                     bool in_force_only) {
  std::string longest;
  unsigned longest_prefix = 0;
  for (const auto& [text, ids] : bans) {
    const ip_network& listed = read_once(text);
    if (listed.ipv6 != asked.ipv6 || listed.prefix > asked.prefix ||
        !dovrik::contains(listed, asked))
      continue;
    if (in_force_only && std::none_of(ids.begin(), ids.end(),
                                      [](const auto& id) { return id.second; }))
      continue;
    if (longest.empty() || listed.prefix > longest_prefix) {
      longest = text;
      longest_prefix = listed.prefix;
    }
  }
  return longest;
}

void expect_agrees(const ban_index& index, const model& bans,
                   const std::vector<std::string>& texts, int step) {
  for (const std::string& text : texts) {
    const ip_network& asked = read_once(text);
    for (const bool in_force_only : {false, true}) {
      EXPECT_EQ(index.covers(asked, in_force_only),
                !cover_in(bans, asked, in_force_only).empty())
          << text << " in force only " << in_force_only << " at step " << step;
    }
    ip_network found;
    const bool covered = index.longest_cover(asked, found);
    const std::string expected = cover_in(bans, asked, false);
    EXPECT_EQ(covered ? dovrik::network_text(found) : std::string(), expected)
        << text << " at step " << step;
    std::vector<uint64_t> ids;
    const auto listed = bans.find(text);
    if (listed != bans.end())
      for (const auto& [id, in_force] : listed->second) ids.push_back(id);
    EXPECT_EQ(index.ids(asked), ids) << text << " at step " << step;
  }
}

TEST(BanIndex, AnswersAsAPlainListOfTheSameBans) {
  const std::vector<std::string> texts = universe();
  std::mt19937 random(30);
  ban_index index;
  model bans;
  std::vector<std::pair<std::string, uint64_t>> listed;  // every ban, by id
  uint64_t next_id = 0;
  for (int step = 0; step < 4000; ++step) {
    const unsigned choice = random() % 10;
    if (choice < 5 || listed.empty()) {
      const std::string& text = texts[random() % texts.size()];
      // Now and then an id too large for a slot's own word.
      const uint64_t id =
          random() % 50 == 0 ? (uint64_t{1} << 60) + next_id++ : next_id++;
      const bool in_force = random() % 4 != 0;
      const bool first = bans.count(text) == 0;
      EXPECT_EQ(index.add(network(text), id, in_force), first) << text;
      bans[text].emplace_back(id, in_force);
      listed.emplace_back(text, id);
    } else if (choice < 9) {
      const std::size_t pick = random() % listed.size();
      const auto [text, id] = listed[pick];
      listed.erase(listed.begin() + static_cast<std::ptrdiff_t>(pick));
      auto& ids = bans[text];
      const auto ban = std::find_if(
          ids.begin(), ids.end(),
          [id = id](const auto& each) { return each.first == id; });
      const bool in_force = ban->second;
      ids.erase(ban);
      if (ids.empty()) bans.erase(text);
      EXPECT_EQ(index.remove(network(text), id, in_force),
                bans.count(text) == 0)
          << text;
    } else {
      // A ban in force whose rule the firewall did not confirm.
      for (auto& [text, ids] : bans) {
        const auto ban =
            std::find_if(ids.begin(), ids.end(),
                         [](const auto& each) { return each.second; });
        if (ban == ids.end() || random() % 3 != 0) continue;
        ban->second = false;
        index.leave_force(network(text));
        break;
      }
    }
    if (step % 11 == 0) expect_agrees(index, bans, texts, step);
    if (testing::Test::HasFailure()) return;
  }
  expect_agrees(index, bans, texts, -1);
}

// Readers never see a half-made change: the bans that stay listed are
// always found, those never made never, while a writer adds and removes
// others around them (their slots shift back into the gaps that removals
// leave, and the table grows under the readers).
TEST(BanIndex, ReadersOnOtherThreadsSeeEveryChangeWholeOrNotAtAll) {
  ban_index index;
  std::vector<ip_network> steady;
  std::vector<ip_network> absent;
  for (int i = 0; i < 64; ++i) {
    steady.push_back(network("192.0.2." + std::to_string(i * 2)));
    absent.push_back(network("192.0.2." + std::to_string(i * 2 + 1)));
  }
  for (std::size_t i = 0; i < steady.size(); ++i) index.add(steady[i], i, true);
  std::atomic<bool> writing{true};
  std::atomic<int> wrong{0};
  constexpr int reader_threads = 4;
  std::vector<std::thread> readers;
  readers.reserve(reader_threads);
  for (int reader = 0; reader < reader_threads; ++reader) {
    readers.emplace_back([&] {
      // At least one full pass even when the writer is done first.
      do {
        for (const ip_network& each : steady)
          if (!index.covers(each, true)) ++wrong;
        for (const ip_network& each : absent)
          if (index.covers(each, false)) ++wrong;
      } while (writing);
    });
  }
  std::mt19937 random(7);
  std::vector<ip_network> churn;
  uint64_t next_id = steady.size();
  // Bounded: a few thousand changes, then the readers stop.
  for (int step = 0; step < 40000; ++step) {
    if (churn.size() < 600 && random() % 2 == 0) {
      const ip_network each =
          network("198.51.100." + std::to_string(step % 250) + "/" +
                  std::to_string(24 + step % 9));
      if (index.add(each, next_id++, true))
        churn.push_back(each);
      else
        index.remove(each, next_id - 1, true);
    } else if (!churn.empty()) {
      const std::size_t pick = random() % churn.size();
      const std::vector<uint64_t> ids = index.ids(churn[pick]);
      for (const uint64_t id : ids) index.remove(churn[pick], id, true);
      churn.erase(churn.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    if (step % 5000 == 0) {
      // Many IPv6 keys at once, which make the table grow.
      for (int i = 0; i < 200; ++i)
        index.add(network("2001:db8::" + std::to_string(step / 5000) + ":" +
                          std::to_string(i)),
                  next_id++, true);
    }
  }
  writing = false;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
