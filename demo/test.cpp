// Demonstration: white-lists one address, tries to ban it, bans another and
// waits while the sweeper lifts that ban again.

#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include "gatewarden.hpp"

int main() {
  std::unique_ptr<dovrik::gatewarden> warden;
  try {
    warden = std::make_unique<dovrik::gatewarden>(1, 30, 3, "gatewarden.db");
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  warden->add_white_list("192.168.2.74");
  std::cout << warden->ban("192.168.2.74") << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::cout << warden->ban("192.168.2.75") << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(200));
  return 0;
}
