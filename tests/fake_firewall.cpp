#include "fake_firewall.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace gatewarden_test {

scratch_dir::scratch_dir() {
  char pattern[] = "/tmp/gatewarden-test.XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

scratch_dir::~scratch_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

fake_firewall::fake_firewall() {
  std::filesystem::create_symlink(GATEWARDEN_FAKE_SUDO, dir_.file("sudo"));
  const char* path = getenv("PATH");
  old_path_ = path ? path : "/usr/bin:/bin";
  setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  setenv("GATEWARDEN_FAKE_DIR", dir_.path().c_str(), 1);
}

fake_firewall::~fake_firewall() {
  setenv("PATH", old_path_.c_str(), 1);
  unsetenv("GATEWARDEN_FAKE_DIR");
}

void fake_firewall::reply_to_insert(const std::string& reply) {
  write_file(dir_.file("reply.prepend"), reply);
}

void fake_firewall::reply_to_delete(const std::string& reply) {
  write_file(dir_.file("reply.delete"), reply);
}

std::vector<std::string> fake_firewall::commands() const {
  std::vector<std::string> lines;
  std::istringstream record(read_file(dir_.file("record")));
  for (std::string line; std::getline(record, line);) lines.push_back(line);
  return lines;
}

no_free_descriptors::no_free_descriptors() {
  if (getrlimit(RLIMIT_NOFILE, &old_limit_) != 0)
    throw std::runtime_error("getrlimit failed");
  const int lowest_free = dup(0);
  if (lowest_free < 0) throw std::runtime_error("dup failed");
  close(lowest_free);
  rlimit tight = old_limit_;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  if (setrlimit(RLIMIT_NOFILE, &tight) != 0)
    throw std::runtime_error("setrlimit failed");
}

no_free_descriptors::~no_free_descriptors() {
  setrlimit(RLIMIT_NOFILE, &old_limit_);
}

file_size_limit::file_size_limit(rlim_t bytes) {
  if (getrlimit(RLIMIT_FSIZE, &old_limit_) != 0)
    throw std::runtime_error("getrlimit failed");
  old_handler_ = signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old_limit_;
  tight.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &tight) != 0)
    throw std::runtime_error("setrlimit failed");
}

file_size_limit::~file_size_limit() {
  setrlimit(RLIMIT_FSIZE, &old_limit_);
  signal(SIGXFSZ, old_handler_);
}

std::string insert_command(const std::string& ip) {
  return "-n ufw prepend deny from " + ip + " to any";
}

std::string delete_command(const std::string& ip) {
  return "-n ufw delete deny from " + ip + " to any";
}

std::string cut_command(const std::string& ip) {
  const bool ipv6 = ip.find(':') != std::string::npos;
  return "-n ss -t -K dst " + (ipv6 ? "[" + ip + "]" : ip);
}

}  // namespace gatewarden_test
