// The ban list's array by id answers as the ordered map it stands for,
// through appends, removals here and there, and the squeezes they cause.

#include "ban_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using list = dovrik::ban_list<std::string>;

void expect_same(list& bans, const std::map<uint64_t, std::string>& model,
                 int step) {
  ASSERT_EQ(bans.size(), model.size()) << "at step " << step;
  EXPECT_EQ(bans.empty(), model.empty());
  using entries = std::vector<std::pair<uint64_t, std::string>>;
  entries listed;
  for (const auto& [id, text] : bans) listed.emplace_back(id, text);
  const entries expected(model.begin(), model.end());
  EXPECT_EQ(listed, expected) << "at step " << step;
}

TEST(BanList, AnswersAsAnOrderedMapByIdThroughRemovalsAndSqueezes) {
  std::mt19937 random(30);
  list bans;
  std::map<uint64_t, std::string> model;
  uint64_t next_id = 0;
  for (int step = 0; step < 20000; ++step) {
    const unsigned choice = random() % 8;
    if (choice < 4 || model.empty()) {
      // Now and then a gap in the ids, as bans refused before listing
      // leave.
      next_id += random() % 3;
      const uint64_t id = next_id++;
      // Long enough to be on the heap, so that a removal that left it
      // behind would show under the address sanitizer's leak check.
      const std::string text =
          "ban " + std::to_string(id) + std::string(20, '.');
      EXPECT_EQ(bans.emplace_hint(bans.end(), id, std::string(text))->first,
                id);
      model.emplace(id, text);
    } else if (choice < 7) {
      // Removed at random, oldest or newest or between.
      auto victim = model.begin();
      std::advance(victim,
                   static_cast<std::ptrdiff_t>(random() % model.size()));
      const uint64_t id = victim->first;
      model.erase(victim);
      if (choice < 6) {
        EXPECT_EQ(bans.erase(id), 1u);
      } else {
        bans.erase(bans.find(id));
      }
      EXPECT_EQ(bans.erase(id), 0u) << "removed twice";
    } else {
      // find() and lower_bound() of a listed id, a removed one and one past
      // the end.
      const uint64_t asked = random() % (next_id + 2);
      const auto in_model = model.find(asked);
      const auto found = bans.find(asked);
      if (in_model == model.end()) {
        EXPECT_TRUE(found == bans.end()) << asked;
      } else {
        ASSERT_TRUE(found != bans.end()) << asked;
        EXPECT_EQ(found->second, in_model->second);
      }
      const auto model_bound = model.lower_bound(asked);
      const auto bound = bans.lower_bound(asked);
      if (model_bound == model.end()) {
        EXPECT_TRUE(bound == bans.end()) << asked;
      } else {
        ASSERT_TRUE(bound != bans.end()) << asked;
        EXPECT_EQ(bound->first, model_bound->first);
      }
    }
    if (step % 97 == 0) expect_same(bans, model, step);
    if (testing::Test::HasFailure()) return;
  }
  expect_same(bans, model, -1);
  while (!model.empty()) {
    EXPECT_EQ(bans.erase(model.begin()->first), 1u);
    model.erase(model.begin());
  }
  expect_same(bans, model, -2);
}

}  // namespace
