#pragma once
// The telemetry page file, opened by the plug-in as its writer and by the panel and the
// command-line tool as readers. The writer maps the page shared and publishes snapshots with the
// sequence protocol; a reader never maps it and copies through positioned reads, so a file cut
// short by someone else can fail a read but never fault the reader.
#include <cstdint>
#include <mutex>
#include <string>

#include "common/telemetry/telemetry_page.h"
#include "common/telemetry/telemetry_page_reader.h"
#include "common/telemetry/telemetry_snapshot.h"

namespace kel::driver {

class DriverShmChannel {
 public:
  // Mode of a page file the writer creates.
  static constexpr unsigned kFileMode = 0644;

  // A closed channel on path: writer true maps the page for writing, false reads it.
  DriverShmChannel(std::string path, bool writer);
  // Closes the channel.
  ~DriverShmChannel();
  DriverShmChannel(const DriverShmChannel&) = delete;
  DriverShmChannel& operator=(const DriverShmChannel&) = delete;

  // The process-wide writer on telemetry_shm_path(), created on first use with one open tried.
  static DriverShmChannel& writer_instance();

  // Opens the page (true at once when open). The writer creates the file (mode 0644) or takes an
  // existing one only when it is a regular file with one link owned by the effective user, extends
  // it to 8704 bytes with every block allocated (refused when the file system has none to give),
  // maps it and stamps it when its magic or size is wrong. A reader takes a
  // regular file of at least 8704 bytes. Never follows a symbolic link; false with an error text.
  bool open(std::string* error = nullptr);
  // Unmaps the page and closes the file.
  void close();
  // True when open: the writer's page is mapped, the reader's file is open.
  bool is_open() const;

  // Writer: publishes one snapshot with the sequence protocol, opening the page first when it is
  // not open and reopening it when the file was cut short or removed; false with an error text
  // when this is a reader or the page cannot be opened (the snapshot is then lost).
  bool publish(const TelemetrySnapshot& snapshot, std::string* error = nullptr);

  // Reader: takes a consistent copy of the published snapshot (see read_telemetry_page); kNotOpen
  // for a closed channel or a writer.
  TelemetryReadStatus read(TelemetryRead& out, std::string* error = nullptr,
                           const TelemetryReadOptions& options = {});

  // The page file's path.
  const std::string& path() const { return path_; }
  // True for the writer's channel.
  bool writer() const { return writer_; }

 private:
  bool open_locked(std::string* error);
  bool open_writer_locked(std::string* error);
  bool open_reader_locked(std::string* error);
  bool writer_page_usable_locked() const;
  void close_locked();

  mutable std::mutex mutex_;  // one publication at a time; guards the fields below
  std::string path_;
  bool writer_;
  TelemetryPage* map_ = nullptr;
  int fd_ = -1;
};

}  // namespace kel::driver
