#include "scripting/api/version_source.h"

#include <mutex>
#include <utility>

#include "foundation/errors.h"

namespace tamblor {
namespace {

std::mutex sourceMutex;
VersionSource installedSource;

// A copy of one action, taken under the lock; the action itself runs outside
// it (the latest version is a download).
std::function<std::string()> installedAction(std::function<std::string()> VersionSource::*action) {
  std::lock_guard<std::mutex> lock(sourceMutex);
  return installedSource.*action;
}

std::string runAction(std::function<std::string()> VersionSource::*action, const char* luaName) {
  std::function<std::string()> run = installedAction(action);
  if (!run) throw UserError(std::string(luaName) + ": no version source is set up in this program");
  return run();
}

}  // namespace

VersionSource setVersionSource(VersionSource source) {
  std::lock_guard<std::mutex> lock(sourceMutex);
  return std::exchange(installedSource, std::move(source));
}

std::string currentVersionForScript() { return runAction(&VersionSource::current, "get_current_tamblor_version"); }

std::string latestVersionForScript() { return runAction(&VersionSource::latest, "get_latest_tamblor_version"); }

}  // namespace tamblor
