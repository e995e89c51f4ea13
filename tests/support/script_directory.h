#pragma once
// A temporary working directory with an empty "scripts" directory, for tests
// that run the player's hook scripts: for its scope the process works in it
// and the text logs (lua-log.txt, debug-log.txt, ...) are written there.
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/logging.h"
#include "support/temp_dir.h"

namespace tamblor::testing {

class ScriptDirectory {
 public:
  ScriptDirectory() {
    previousCwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(dir_.file("scripts"));
    std::filesystem::current_path(dir_.path());
    previousLogDirectory_ = setTextLogDirectory(dir_.path());
  }
  ~ScriptDirectory() {
    setTextLogDirectory(previousLogDirectory_);
    std::error_code ignored;
    std::filesystem::current_path(previousCwd_, ignored);
  }
  ScriptDirectory(const ScriptDirectory&) = delete;
  ScriptDirectory& operator=(const ScriptDirectory&) = delete;

  // Writes scripts/<name>.
  void script(const std::string& name, const std::string& source) { writeFileText(dir_.file("scripts/" + name), source); }
  // The directory, without a trailing "/".
  const std::string& path() const { return dir_.path(); }
  // path() + "/" + name.
  std::string file(const std::string& name) const { return dir_.file(name); }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir_.file(name)); }

 private:
  TempDir dir_;
  std::filesystem::path previousCwd_;
  std::string previousLogDirectory_;
};

}  // namespace tamblor::testing
