#pragma once
// A report body filed in the store as it arrives: each long text member goes straight to its file
// in a hidden folder of the store, so a report of any size takes little memory; the folder gets
// its dated name only once the body has ended and every file is whole.
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/json_member_sink.h"
#include "cli/commands/json_member_stream.h"
#include "cli/commands/stagebox_report.h"
#include "cli/commands/stagebox_report_store.h"

namespace kel::cli {

class StagedStageboxReport final : private IJsonMemberSink {
 public:
  // The most bytes kept of a short member (node, boot id, event type, time stamp); the rest is cut.
  static constexpr size_t kShortMemberMaxBytes = 64 * 1024;
  // The most bytes a long member's file waits for in memory before they are written.
  static constexpr size_t kWriteBufferBytes = 64 * 1024;

  // Files into the store at root (the default root when empty).
  explicit StagedStageboxReport(const std::string& root);
  // Removes the hidden folder unless the report was published.
  ~StagedStageboxReport() override;
  StagedStageboxReport(const StagedStageboxReport&) = delete;
  StagedStageboxReport& operator=(const StagedStageboxReport&) = delete;

  // Makes the hidden folder; false with error filled when it cannot (the body is still read then,
  // and its texts dropped, so that what it is can be told).
  bool open(std::string* error = nullptr);
  // Reads the next piece of the body.
  void write(std::string_view piece);
  // Ends the body and closes its files: the report's short members (its texts are in the files);
  // no value when the body names no node.
  std::optional<StageboxReport> finish();
  // Publishes the finished report under its dated name at the time now (the sysinfo stub from the
  // boot id when it has no sysinfo); the new folder's path, or empty with error filled and nothing
  // left of the report.
  std::string publish(const StageboxReport& report, StoreTime now, std::string* error = nullptr);
  // The store root the report goes to.
  const std::string& root() const { return root_; }

 private:
  static constexpr size_t kMembers = std::size(kReportMembers);
  struct TextFile {
    int fd = -1;
    uint64_t bytes = 0;  // written to the file and waiting in buffer
    std::string buffer;
  };

  void append(size_t index, std::string_view bytes) override;
  void discard(size_t index) override;
  bool flush(TextFile& file);
  void close_files();
  std::string path_of(size_t index) const;
  void note_failure(const std::string& why);

  std::string root_;
  std::string staging_;  // empty until open succeeds, and again once published or removed
  std::string failure_;  // the first write that failed
  bool finished_ = false;
  std::array<std::string, kMembers> short_members_;
  std::array<TextFile, kMembers> files_;
  JsonMemberStream stream_;
};

}  // namespace kel::cli
