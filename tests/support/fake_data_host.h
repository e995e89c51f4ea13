#pragma once
// Test support: fake reference-data hosts on 127.0.0.1. Two fake servers: the
// release site (the data mirror "/tamblor/files/data-mirror/<file>" and
// "/tamblor/latest-version") and the publishers (the tool repository under
// "/repository/", the user-script host under "/userscripts/" and the bot's
// host under "/bot/"), so that a test can make the mirror refuse connections
// while the publishers still answer. Both serve small, valid source files by
// default (sampleDataSources()).
//
//   FakeDataHost data;
//   data.mirror().refuseConnections(true);
//   ... environment(): TAMBLOR_RELEASE_SITE and the other three host variables ...
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_game_server.h"

namespace tamblor::testing {

// Small source texts, one per source file name, that parse into every cache
// file and pass both checks (the check item and the check semirare are in).
const std::map<std::string, std::string>& sampleDataSources();

class FakeDataHost {
 public:
  // Both servers serve sampleDataSources() at their paths.
  FakeDataHost();

  FakeGameServer& mirror() { return mirror_; }
  FakeGameServer& publisher() { return publisher_; }

  // The path of a source file on the mirror and on its publisher.
  static std::string mirrorPath(const std::string& fileName);
  static std::string publisherPath(const std::string& fileName);

  // Serves a source file's text on both servers.
  void serveFile(const std::string& fileName, const std::string& text);
  // Answers for a source file on one of them.
  void answerMirror(const std::string& fileName, FakeAnswer answer);
  void answerPublisher(const std::string& fileName, FakeAnswer answer);

  // The four host variables pointing at these servers.
  std::map<std::string, std::optional<std::string>> environment() const;
  std::string releaseSite() const;
  std::string toolRepository() const;
  std::string userscriptHost() const;
  std::string botHost() const;

  // The source file names of the requests each server has read, in order
  // (requests of other paths are left out).
  std::vector<std::string> mirrorDownloads() const;
  std::vector<std::string> publisherDownloads() const;

 private:
  FakeGameServer mirror_;
  FakeGameServer publisher_;
};

}  // namespace tamblor::testing
