/*
 * Answers a page request with a file from the UI folder. The path is first screened as text, then
 * mapped to a named file or the page itself, then resolved through links and compared with the
 * folder's real path, and only the resolved file is read. Resolving before reading matters, since
 * the text check alone cannot see where a link leads.
 */
#include "panel/app/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "panel/app/http_response.h"

namespace kel::driver {
namespace {

bool is_regular_file(const std::string& path) {
  // A std::string may hold a zero byte, but c_str() would end there and stat would look at a
  // different, shorter path.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  // stat follows links, so a link to a regular file counts here; where it leads is checked later.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Reads a whole regular file; false when it cannot be opened or read.
bool read_whole_file(const std::string& path, std::string* out) {
  // The caller passes a resolved path, so O_NOFOLLOW refuses the file only if its last component
  // has become a link since then.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Checked on the open descriptor, so type and size belong to the very file that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = ::read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out->resize(done);  // a file that shrank meanwhile is served as it was read
  ::close(fd);
  return true;
}

// The file's real path when it lies inside folder (links followed in both), else empty.
std::string real_path_inside(const std::string& folder, const std::string& file) {
  char* real_folder = ::realpath(folder.c_str(), nullptr);
  char* real_file = ::realpath(file.c_str(), nullptr);
  std::string inside;
  if (real_folder != nullptr && real_file != nullptr) {
    std::string prefix = real_folder;
    // The closing slash keeps neighbours out: with folder /srv/ui, the bare prefix would also
    // match /srv/ui-old/a.js.
    if (prefix.back() != '/') prefix += '/';
    if (std::strncmp(real_file, prefix.c_str(), prefix.size()) == 0) inside = real_file;
  }
  std::free(real_folder);
  std::free(real_file);
  return inside;
}

}  // namespace

const char* static_content_type(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  if (ends_with(name, ".html")) return "text/html; charset=utf-8";
  if (ends_with(name, ".js")) return "application/javascript; charset=utf-8";
  if (ends_with(name, ".css")) return "text/css; charset=utf-8";
  if (ends_with(name, ".json")) return "application/json";
  if (ends_with(name, ".svg")) return "image/svg+xml";
  if (ends_with(name, ".png")) return "image/png";
  if (ends_with(name, ".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::string static_file_for(const std::string& ui_root, const std::string& path) {
  // "/" names no file and goes straight to the page. Other paths that name no regular file also
  // fall through to it, so an unknown path gets the page and not a 404.
  if (path != "/") {
    const std::string named = ui_root + "/" + path.substr(1);
    if (is_regular_file(named)) return named;
  }
  const std::string index = ui_root + "/index.html";
  return is_regular_file(index) ? index : ui_root + "/driver_panel.html";
}

PanelReply serve_static_file(const std::string& ui_root, const std::string& path) {
  // The size test comes first because "/" has no second character to look at.
  if (path.find("..") != std::string::npos || (path.size() > 1 && path[1] == '/')) return plain_text_reply(403);
  const std::string file = static_file_for(ui_root, path);
  const std::string real = real_path_inside(ui_root, file);
  if (real.empty() && is_regular_file(file)) return plain_text_reply(403);  // a link that leads out of the folder
  PanelReply reply;
  if (real.empty() || !read_whole_file(real, &reply.body)) return plain_text_reply(404);
  // The type follows the requested name and not the link's target, so a.js linked to data.bin
  // inside the folder is sent as JavaScript.
  reply.content_type = static_content_type(file);
  return reply;
}

}  // namespace kel::driver
