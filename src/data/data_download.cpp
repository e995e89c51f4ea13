/*
 * Fetches the reference data's source files as text and cuts that text into lines and table rows.
 * A DataSource turns a file name into its two addresses and hands them, with its download
 * function, to load_data_file, which moves on to the second address when the first one throws. The
 * download function is passed in, so the fallback works the same with downloadText or a
 * substitute.
 */
#include "data/data_download.h"

#include <exception>

#include "foundation/console.h"
#include "foundation/errors.h"
#include "foundation/http/fetch.h"
#include "foundation/uri.h"

namespace tamblor {

std::string downloadText(const std::string& address) {
  return httpGetSimple(mkUri(address), kDataConnectTimeout, kDataReadTimeout);
}

std::string load_data_file(const DownloadFunction& download, const std::string& publisher, const std::string& mirror) {
  try {
    return download(mirror);
  } catch (...) {
    // The mirror's error ends here as a console line; the publisher is tried outside the try
    // block, so its error propagates.
    consoleLine("load_data_file exception: " + errorText(std::current_exception()));
  }
  return download(publisher);
}

DataSource::DataSource(DataHosts hosts, DownloadFunction download)
    : hosts_(std::move(hosts)), download_(std::move(download)) {}

std::string DataSource::loadFile(const std::string& fileName) const {
  const DataSourceAddresses addresses = dataSourceAddresses(hosts_, fileName);
  return load_data_file(download_, addresses.publisher, addresses.mirror);
}

DataSource configuredDataSource() { return DataSource(configuredDataHosts(), downloadText); }

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // For "a\n\nb\n" this gives "a", "" and "b": after the last line feed start equals the text's
    // size and the loop ends.
    start = end + 1;
  }
  return lines;
}

std::vector<DataTableRow> dataTableRows(const std::string& text) {
  std::vector<std::string> lines = splitLines(text);
  std::vector<DataTableRow> rows;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // A line holding just a carriage return is not empty and becomes a row with one field.
    if (line.empty() || line.front() == '#') continue;
    // The matches of "([^\t]*)\t" over the line with a tab appended are
    // exactly the pieces between its tabs.
    DataTableRow fields;
    std::size_t start = 0;
    while (true) {
      std::size_t tab = line.find('\t', start);
      if (tab == std::string::npos) {
        fields.push_back(line.substr(start));
        break;
      }
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

}  // namespace tamblor
