#pragma once
// Downloading the reference data's source files: each from the data mirror
// first and from its publisher when the mirror fails (load_data_file), and
// the other tool's tab-separated data tables turned into rows of fields
// (fetchDataTable).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/data_hosts.h"

namespace tamblor {

// Timeouts of every reference-data and latest-version download.
inline constexpr std::chrono::milliseconds kDataConnectTimeout{std::chrono::seconds(5)};
inline constexpr std::chrono::milliseconds kDataReadTimeout{std::chrono::seconds(30)};

// Downloads an address and yields the answer's body whatever its status.
using DownloadFunction = std::function<std::string(const std::string& address)>;

// httpGetSimple (a GET with the bare versionString as User-Agent, no cookie,
// a fresh connection) with the data timeouts. A text that is no address, a
// failed lookup or connection and a broken answer throw.
std::string downloadText(const std::string& address);

// The mirror's body; when downloading it fails in any way, the console line
// "load_data_file exception: " + the error's text and then the publisher's
// body, whose failure reaches the caller. An error page from the mirror is no
// failure: its body is the result.
std::string load_data_file(const DownloadFunction& download, const std::string& publisher, const std::string& mirror);

// The source files of one update: their addresses and how they are fetched.
class DataSource {
 public:
  DataSource(DataHosts hosts, DownloadFunction download);

  // load_data_file of one of dataSourceFileNames().
  std::string loadFile(const std::string& fileName) const;

 private:
  DataHosts hosts_;
  DownloadFunction download_;
};

// The configured hosts (configuredDataHosts) with downloadText.
DataSource configuredDataSource();

// The lines of a downloaded text: the pieces between line feeds (a final line
// feed ends the last line and starts no empty one; a carriage return stays
// part of its line). The empty text has no lines.
std::vector<std::string> splitLines(const std::string& text);

// One line of a data table: its fields in order.
using DataTableRow = std::vector<std::string>;

// The rows of a data table's text: lines split at each line feed, the first
// line dropped, then every empty line and every line whose first character is
// "#"; each other line, with one tab appended, gives the groups of every
// match of "([^\t]*)\t" as its fields: the pieces between its tabs (so
// "a\t\tb" gives "a", "", "b", and "a\t" gives "a", "").
std::vector<DataTableRow> dataTableRows(const std::string& text);

// fetchDataTable: the rows of a downloaded table, each given to the row
// parser; the accepted results in file order.
template <typename Entry>
std::vector<Entry> fetchDataTable(const DataSource& source, const std::string& fileName,
                                  const std::function<std::optional<Entry>(const DataTableRow&)>& rowParser) {
  std::vector<Entry> entries;
  for (const DataTableRow& row : dataTableRows(source.loadFile(fileName))) {
    if (std::optional<Entry> entry = rowParser(row)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace tamblor
