#pragma once
// Test support: detailed page-load log lines as the page-load log writes
// them, with a status that carries the turn count and the last adventure.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/page_load_log.h"
#include "foundation/records.h"
#include "foundation/uri.h"

namespace tamblor::testing {

// The game's status text with "turnsthisrun" and, unless lastAdventureName
// is absent, "lastadv" {"name", "link"}.
inline std::string statusWithTurns(std::int64_t turns, const std::optional<std::string>& lastAdventureName,
                                   const std::string& lastAdventureLink) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("status");
  writer.StartObject();
  writer.Key("name");
  writer.String("Bob");
  writer.Key("turnsthisrun");
  writer.Int64(turns);
  if (lastAdventureName) {
    writer.Key("lastadv");
    writer.StartObject();
    writer.Key("name");
    writer.String(lastAdventureName->c_str(), static_cast<rapidjson::SizeType>(lastAdventureName->size()));
    writer.Key("link");
    writer.String(lastAdventureLink.c_str(), static_cast<rapidjson::SizeType>(lastAdventureLink.size()));
    writer.EndObject();
  }
  writer.EndObject();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// One page load of the log.
struct LoggedPage {
  std::int64_t turns = 0;
  std::string requested = "/main.php";
  OptFormParams parameters;
  std::optional<std::string> lastAdventureName = std::string("The Spooky Forest");
  std::string lastAdventureLink = "adventure.php?snarfblat=15";
  std::string pageText = "<html>page</html>";
};

// A page load of the address with the turn count and the default last adventure.
inline LoggedPage pageAt(std::int64_t turns, const std::string& requested) {
  LoggedPage page;
  page.turns = turns;
  page.requested = requested;
  return page;
}

// 2011-05-06 07:08:09.25 in a zone two hours east of UTC, without a name.
inline ZonedTime loggedTime() {
  using namespace std::chrono;
  return ZonedTime{sys_days{year{2011} / 5 / 6} + 5h + 8min + 9s + 250ms, 120, ""};
}

// The detailed log line of the page load (without its line break).
inline std::string detailedLine(const LoggedPage& page) {
  LogItem item;
  item.loadTime = loggedTime();
  item.statusBefore = statusWithTurns(page.turns, page.lastAdventureName, page.lastAdventureLink);
  item.sessionId = "0123456789abcdef0123456789abcdef";
  item.requestedUrl = mkUri(page.requested);
  item.parameters = page.parameters;
  item.retrievedUrl = mkUri(page.requested);
  item.pageText = page.pageText;
  return detailedLogLine(item);
}

// The lines of the pages, each followed by a line break.
inline std::string detailedLog(const std::initializer_list<LoggedPage>& pages) {
  std::string log;
  for (const auto& page : pages) log += detailedLine(page) + "\n";
  return log;
}

}  // namespace tamblor::testing
