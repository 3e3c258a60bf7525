#pragma once
// What the bundle command's steps share while they collect: the timestamp, the folders, the
// source list, the temporary files, the boxes and clock anchors, the telemetry text and the
// manifest members.
#include <string>
#include <vector>

#include "cli/bundle/bundle_box_record.h"
#include "cli/bundle/bundle_manifest.h"
#include "cli/bundle/bundle_zip_writer.h"

namespace kel::cli {

struct BundleCollection {
  std::string timestamp;    // local time as "%Y%m%d-%H%M%S"
  std::string output_dir;   // $HOME/Desktop, else the temporary folder
  std::string temp_dir;     // this run's private folder (0700) for the files it writes
  std::string output_path;  // the archive's path
  BundleSourceList sources;
  std::vector<std::string> temp_files;
  std::vector<BundleBoxRecord> boxes;
  std::vector<std::string> anchors;  // clock anchor records as produced, boxes first, then the mixer server
  std::string telemetry_text;
  BundleManifestMeta meta;
};

// Appends (name, path) unless the list already holds an entry of that name.
void add_bundle_source(BundleSourceList& sources, const std::string& name, const std::string& path);

// True when path's status can be read and shows something there (a link counts as itself).
bool bundle_path_exists(const std::string& path);

// Records path in the run's temporary files and writes text there (created or emptied, a link in
// its place not followed); false when it could not be written whole.
bool write_bundle_temp_file(BundleCollection& c, const std::string& path, const std::string& text);

// The file name part of a path ("a/b/c.log" gives "c.log").
std::string path_file_name(const std::string& path);

}  // namespace kel::cli
