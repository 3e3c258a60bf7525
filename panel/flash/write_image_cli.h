#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kel::driver::flash {

// The card-writer command line (--write-image FILE --device DEV --progress FILE): 2 when the image
// or the device is missing, 0 when the image was written and verified, 1 with the error on standard
// error and in the progress file ("0 0 ошибка: <text>") otherwise.
int run_write_image_cli(const std::vector<std::string>& args);
// The same with the clock that throttles progress lines given.
int run_write_image_cli(const std::vector<std::string>& args,
                        const std::function<std::chrono::steady_clock::time_point()>& now);

}  // namespace kel::driver::flash
