// Demonstration: white-lists one address, tries to ban it, bans another and
// waits while the sweeper lifts that ban again.  Prints each ban's result on
// standard output, and where its ban file is on standard error.

#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "gatewarden.hpp"

int main() {
  const char* const ban_file = "gatewarden.db";  // in the working directory
  std::unique_ptr<dovrik::gatewarden> warden;
  try {
    warden = std::make_unique<dovrik::gatewarden>(1, 30, 3, ban_file);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  std::error_code no_path;
  const std::filesystem::path where =
      std::filesystem::absolute(ban_file, no_path);
  std::cerr << "gatewarden-demo: ban file "
            << (no_path ? std::string(ban_file) : where.string()) << std::endl;
  warden->add_white_list("192.168.2.74");
  std::cout << warden->ban("192.168.2.74") << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::cout << warden->ban("192.168.2.75") << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(200));
  return 0;
}
