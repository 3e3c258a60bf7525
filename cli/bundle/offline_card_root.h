#pragma once
// A mounted boot card opened once at its root folder. Every file of the card is reached from that
// folder one path component at a time without following a link, and only on the card's own file
// system, so a link or a mount inside the card never leads the collector anywhere else.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kel::cli {

class OfflineCardRoot {
 public:
  // What opening a card file gave.
  enum class FileStatus { kOpen, kMissing, kUnreadable };

  OfflineCardRoot() = default;
  ~OfflineCardRoot();
  OfflineCardRoot(const OfflineCardRoot&) = delete;
  OfflineCardRoot& operator=(const OfflineCardRoot&) = delete;

  // Opens path as the card's root folder; a link as its last component is followed only when
  // follow_link is true. False when path is no folder.
  bool open(const std::string& path, bool follow_link);
  const std::string& path() const { return path_; }

  // The size of rel ("a/b/c") when it is a regular file of the card; -1 otherwise.
  int64_t regular_file_size(const std::string& rel) const;
  // True when rel is a folder of the card.
  bool is_directory(const std::string& rel) const;
  // Opens the regular file rel for reading without blocking: kOpen with *fd set (the caller closes
  // it), kMissing when rel names no regular file of the card, kUnreadable when it does but cannot
  // be opened.
  FileStatus open_file(const std::string& rel, int* fd) const;
  // Calls on_entry with the name and status (link not followed) of every entry of the card's
  // folder rel, in the order the system lists them; a listing error ends the listing quietly.
  // False when rel is not a folder of the card.
  bool list(const std::string& rel, const std::function<void(const std::string&, const struct stat&)>& on_entry) const;
  // True when st describes a regular file on the card's file system.
  bool is_card_file(const struct stat& st) const { return S_ISREG(st.st_mode) && st.st_dev == dev_; }

 private:
  // Opens the folder that holds rel's last component and returns it with that component in *leaf;
  // -1 when a folder on the way is missing, a link or on another file system.
  int open_parent(const std::string& rel, std::string* leaf) const;

  int fd_ = -1;
  dev_t dev_ = 0;
  std::string path_;
};

}  // namespace kel::cli
