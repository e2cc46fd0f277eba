/*
 * Gives tests a private temporary folder that is deleted with its object; TempHome also points
 * HOME at it meanwhile. HOME belongs to the whole process, so overlapping TempHome objects must be
 * destroyed in reverse order.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillmere::test {

namespace {
std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmere-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}
}  // namespace

TempHome::TempHome() : path_(make_temp_dir()) {
  // Saved before setenv, which may invalidate the pointer getenv returned.
  if (const char* h = std::getenv("HOME")) old_home_ = h;
  ::setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (old_home_) {
    ::setenv("HOME", old_home_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps line endings unchanged. A file that can't be opened reads as an empty
  // string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quillmere::test
