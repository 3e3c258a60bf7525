#pragma once
// The self-test report as a file: its JSON text (schema 2, kind "selftest"), the file's name and
// write rule, and the listing of report files newest first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "observation/selftest_report.h"

namespace kel::driver::selftest {

constexpr size_t kSelfTestReportKeep = 12;
constexpr size_t kSelfTestListScanLimit = 1000;

// The report's JSON text for a run started at started_unix (seconds since the epoch).
std::string write_selftest_report(const SelfTestReport& report, int64_t started_unix);
// "[" + the quoted strings joined by "," + "]".
std::string json_string_array(const std::vector<std::string>& items);
// "[" + the decimal numbers joined by "," + "]".
std::string json_uint_array(const std::vector<uint32_t>& items);
// The report file's path in dir for a run started at started_unix (local time in the name, "-1"
// .. "-99" before ".json" when taken; the "-99" name is reused when all are taken).
std::string selftest_report_path(const std::string& dir, int64_t started_unix);
// Writes the report's text to a fresh file in dir (a flushed temporary file renamed into place);
// the written path, or empty with error filled when it could not be written.
std::string save_selftest_report(const std::string& dir, const SelfTestReport& report, int64_t started_unix,
                                 std::string* error = nullptr);
// The paths of dir's self-test report files ("selftest-*.json"), newest first, at most limit;
// empty when the folder cannot be read.
std::vector<std::string> list_selftest_reports(const std::string& dir, size_t limit);
// Removes every self-test report of dir beyond the keep newest; errors are ignored.
void prune_selftest_reports(const std::string& dir, size_t keep);

}  // namespace kel::driver::selftest
