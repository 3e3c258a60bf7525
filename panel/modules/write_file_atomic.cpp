#include "panel/modules/write_file_atomic.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kel::driver::modules {
namespace {

namespace fs = std::filesystem;

std::atomic<uint64_t> g_temp_counter{0};

void set_err(int* err_out, int value) {
  if (err_out) *err_out = value;
}

}  // namespace

bool write_file_atomic(const std::string& path, const char* data, size_t size, std::string& error, mode_t mode,
                       int* err_out) {
  error.clear();
  set_err(err_out, 0);
  if (path.empty()) {
    set_err(err_out, EINVAL);
    error = "путь к файлу не задан";
    return false;
  }
  const fs::path target(path);
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    const fs::file_status st = fs::status(parent, ec);
    if (ec || st.type() == fs::file_type::not_found) {
      std::error_code mk;
      fs::create_directories(parent, mk);
      if (mk) {
        set_err(err_out, mk.value());
        error = "не создать каталог для файла: " + mk.message();
        return false;
      }
    }
  }
  const std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." +
                           std::to_string(g_temp_counter.fetch_add(1, std::memory_order_relaxed));
  int fd = -1;
  auto fail_with_errno = [&](const char* what, int number) {
    set_err(err_out, number);
    error = std::string(what) + ": " + std::strerror(number);
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return false;
  };
  fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail_with_errno("не создать временный файл", errno);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_with_errno("не записать временный файл", n == 0 ? EIO : errno);
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return fail_with_errno("не синхронизировать временный файл", errno);
  }
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail_with_errno("не закрыть временный файл", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int number = errno;
    set_err(err_out, number);
    error = std::string("не заменить целевой файл: ") + std::strerror(number);
    ::unlink(temp.c_str());
    return false;
  }
  if (!parent.empty()) {
    const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return true;
}

}  // namespace kel::driver::modules
