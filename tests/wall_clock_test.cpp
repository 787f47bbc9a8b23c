// The sweeper against a wall clock that an operator or NTP steps, on the
// sped-up clock (libfaketime, sixty times faster: the sleeps are in the
// manager's seconds) with the steps made by the preloaded syscall_shim.
// The period between sweeps is measured on the monotonic clock; the ages of
// bans on the wall clock, as the starts in the ban file are.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gatewarden.hpp"
#include "manager_fixture.hpp"
#include "syscall_shim.hpp"

namespace gatewarden_test {
namespace {

// Steps the wall clock while it lives.
class wall_clock_step {
 public:
  explicit wall_clock_step(long seconds) : seconds_(seconds) {
    gatewarden_test::step_wall_clock(seconds_);
  }
  ~wall_clock_step() { gatewarden_test::step_wall_clock(-seconds_); }
  wall_clock_step(const wall_clock_step&) = delete;
  wall_clock_step& operator=(const wall_clock_step&) = delete;

 private:
  const long seconds_;
};

class WallClock : public sped_up_manager_fixture {
 protected:
  // Waits up to ten minutes of this clock for the lift of ip: an hour's
  // step of the wall clock that held off the sweeps or aged the ban wrongly
  // would take an hour, while a busy machine only stretches each second.
  bool lifted_within_ten_minutes(const std::string& ip) const {
    const std::string lift = delete_command(ip);
    for (int waited = 0; waited < 600; ++waited) {
      const commands ran = firewall.commands();
      if (std::find(ran.begin(), ran.end(), lift) != ran.end()) return true;
      sleep(1);
    }
    return false;
  }
};

TEST_F(WallClock, AStepBackDoesNotHoldOffTheSweeps) {
  dovrik::gatewarden warden(1, 30, 3, db());
  // The sweeper waits for its first sweep by now.  Margins of many seconds
  // of this clock: a busy machine stretches each of its seconds.
  sleep(20);
  const wall_clock_step back(-3600);
  ASSERT_TRUE(warden.ban("192.0.2.80"));
  // Looked at once: no sweep can lift it before the second, which is 100
  // seconds of this clock away, not a margin that a busy machine eats.
  EXPECT_EQ(firewall.commands(), (commands{insert_command("192.0.2.80"),
                                           cut_command("192.0.2.80")}));
  // The second sweep lifts it, 100 seconds old.
  ASSERT_TRUE(lifted_within_ten_minutes("192.0.2.80"));
  EXPECT_EQ(firewall.commands(),
            (commands{insert_command("192.0.2.80"), cut_command("192.0.2.80"),
                      delete_command("192.0.2.80")}));
}

TEST_F(WallClock, AStepForwardAgesTheBans) {
  dovrik::gatewarden warden(60, 30, 3, db());
  sleep(2);
  ASSERT_TRUE(warden.ban("192.0.2.81"));
  const wall_clock_step forward(3600);
  // The first sweep finds it an hour old.
  ASSERT_TRUE(lifted_within_ten_minutes("192.0.2.81"));
  EXPECT_EQ(firewall.commands(),
            (commands{insert_command("192.0.2.81"), cut_command("192.0.2.81"),
                      delete_command("192.0.2.81")}));
}

}  // namespace
}  // namespace gatewarden_test
