#pragma once
// Reads a finished bundle back for the tests: entry names in archive order and their contents,
// and checks it with unzip -t and python3's zipfile.testzip().
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/tool_run.h"

namespace kel::test {

struct ArchiveEntry {
  std::string name;
  std::string data;
};

// Every entry of the archive in order; empty when it cannot be opened.
inline std::vector<ArchiveEntry> read_archive(const std::string& path) {
  std::vector<ArchiveEntry> out;
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!zip) return out;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
    ArchiveEntry entry{st.name, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    if (f) {
      zip_fread(f, entry.data.data(), st.size);
      zip_fclose(f);
    }
    out.push_back(std::move(entry));
  }
  zip_close(zip);
  return out;
}

// True when unzip -t and python3's zipfile.testzip() both accept the archive.
inline bool archive_passes_tools(const std::string& path) {
  const int unzip = run_tool({"/usr/bin/unzip", "-tqq", path});
  const int python = run_tool({"/usr/bin/python3", "-c",
                               "import sys, zipfile\n"
                               "z = zipfile.ZipFile(sys.argv[1])\n"
                               "sys.exit(0 if z.testzip() is None else 1)\n",
                               path});
  return unzip == 0 && python == 0;
}

}  // namespace kel::test
