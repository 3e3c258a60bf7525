#pragma once
// A mounted boot card opened once at its root folder. Every file of the card is reached from that
// folder one path component at a time without following a link, and only on the card's own file
// system, so a link or a mount inside the card never leads a reader or a writer anywhere else.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kel::fs {

class CardRoot {
 public:
  // What opening a card file gave.
  enum class FileStatus { kOpen, kMissing, kUnreadable };

  CardRoot() = default;
  ~CardRoot();
  CardRoot(const CardRoot&) = delete;
  CardRoot& operator=(const CardRoot&) = delete;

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

  // Creates the folder rel with its missing parents (mode 0755); true when it is a folder of the
  // card afterwards, false (errno set) when a component is a link, a file or on another file system.
  bool make_directories(const std::string& rel) const;
  // Creates or truncates the regular file rel for writing, its folder already there; the descriptor
  // (the caller closes it), or -1 with errno set when a component or the file itself is a link,
  // not a regular file or not on the card.
  int create_file(const std::string& rel, mode_t mode) const;
  // Renames from to to, both below the root, replacing a file of that name; false with errno set.
  bool rename(const std::string& from, const std::string& to) const;
  // Removes rel: a file or a link itself, or a folder with everything below it (links inside
  // removed, never followed); errors are ignored.
  void remove_all(const std::string& rel) const;
  // Removes rel when it is a regular file or a link; false otherwise.
  bool remove_file(const std::string& rel) const;
  // Removes the folder rel when it is empty; false otherwise.
  bool remove_empty_directory(const std::string& rel) const;

 private:
  // Opens the folder that holds rel's last component and returns it with that component in *leaf;
  // -1 when a folder on the way is missing, a link or on another file system.
  int open_parent(const std::string& rel, std::string* leaf) const;
  // Opens the folder reached through the first count of parts, making missing ones when create is
  // set; -1 with errno set (EXDEV for another file system) when one is missing or cannot be made.
  int descend(const std::vector<std::string>& parts, size_t count, bool create) const;

  int fd_ = -1;
  dev_t dev_ = 0;
  std::string path_;
};

}  // namespace kel::fs
