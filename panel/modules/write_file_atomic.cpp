/*
 * Prepares the parent folder, hands the bytes to the shared atomic writer and turns a failed step
 * into a message for the user. Both outputs are reset before anything else, so after success the
 * error text is empty and the error number 0. Either failure path, folder or writer, fills them
 * again before returning false.
 */
#include "panel/modules/write_file_atomic.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "common/fs/safe_file.h"

namespace kel::driver::modules {
namespace {

namespace fs = std::filesystem;

void set_err(int* err_out, int value) {
  if (err_out) *err_out = value;
}

}  // namespace

bool write_file_atomic(const std::string& path, const char* data, size_t size, std::string* error, mode_t mode,
                       int* err_out) {
  if (error) error->clear();
  set_err(err_out, 0);
  if (path.empty()) {
    set_err(err_out, EINVAL);
    if (error) *error = "путь к файлу не задан";
    return false;
  }
  const fs::path target(path);
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    const fs::file_status st = fs::status(parent, ec);
    // A failed status check also leads to creation, whose own error code then decides. A parent
    // that exists as something other than a folder is not caught here but left to the writer.
    if (ec || st.type() == fs::file_type::not_found) {
      std::error_code mk;
      fs::create_directories(parent, mk);
      if (mk) {
        set_err(err_out, mk.value());
        if (error) *error = "не создать каталог для файла: " + mk.message();
        return false;
      }
    }
  }
  kel::fs::AtomicWriteOptions options;
  options.mode = mode;
  options.exact_mode = true;
  kel::fs::AtomicWriteFailure failure;
  // The writer's own text is dropped; the message is built from the failed step and its error
  // number instead.
  std::string ignored;
  if (kel::fs::write_file_atomically(path, std::string_view(data, size), &ignored, options, &failure)) return true;
  // This wording stands for each step without a case of its own below.
  const char* what = "не записать временный файл";
  switch (failure.step) {
    case kel::fs::AtomicWriteStep::kCreateTemp: what = "не создать временный файл"; break;
    case kel::fs::AtomicWriteStep::kSync: what = "не синхронизировать временный файл"; break;
    case kel::fs::AtomicWriteStep::kRename: what = "не заменить целевой файл"; break;
    default: break;
  }
  set_err(err_out, failure.error_number);
  if (error) *error = std::string(what) + ": " + std::strerror(failure.error_number);
  return false;
}

}  // namespace kel::driver::modules
