/*
 * Test helpers built on RAII. TempDir creates a unique temporary directory and deletes it with all
 * its contents on destruction. EnvGuard and CwdGuard change an environment variable or the working
 * directory and restore the earlier state in their destructors. Because restoring happens in
 * destructors, it still runs when an ASSERT returns early from a test.
 */
#include "support/test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morvik::testing {

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX suffix in place, so the string's buffer must be writable.
  std::string tmpl = (std::filesystem::temp_directory_path() / "morvik-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // canonical resolves symlinks in the temp location, so paths built from path_ match paths the
  // code under test resolves.
  path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  // Creates parent directories so a nested relative path can be written directly. Returns the full
  // path.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

// A file that cannot be opened reads as an empty string.
std::string TempDir::Read(const std::string& rel) const {
  std::ifstream in(std::filesystem::path(path_) / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

EnvGuard::EnvGuard(const char* name, const char* value) : name_(name) {
  // Remembers whether the variable existed, so the destructor can unset it rather than set it to
  // empty.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  // A null value means the variable is removed for the guard's lifetime.
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

EnvGuard::~EnvGuard() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

CwdGuard::CwdGuard(const std::string& dir) {
  // The old directory is saved before changing, for the destructor to restore.
  old_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);
}

CwdGuard::~CwdGuard() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if the old directory has gone.
  std::filesystem::current_path(old_, ec);
}

}  // namespace morvik::testing
