/*
 * Turns a TestModule into package bytes: manifest and part files first, then the list over them,
 * then the signature over that list, all put in a ustar archive and optionally gzipped. The order
 * matters because each step covers the bytes of the one before. test_signers_verifier() is the
 * counterpart that accepts the default signature form.
 */
#include "tests/modules/support/module_package_writer.h"

#include <fstream>

#include "tests/modules/support/gzip_writer.h"

namespace kel::test {

namespace {

constexpr char kSignaturePrefix[] = "signed-by:";

// Values are inserted without JSON escaping, so they must not contain quotes or backslashes.
std::string manifest_json(const TestModule& m) {
  std::string parts;
  for (const TestPart& p : m.parts) {
    std::string abi = p.abi;
    // For example, kind "dsp" gives "kel_dsp_v1".
    if (abi.empty() && (p.kind == "dsp" || p.kind == "transport")) abi = "kel_" + p.kind + "_v1";
    if (!parts.empty()) parts += ",";
    parts += "{\"node\":\"" + p.node + "\",\"kind\":\"" + p.kind + "\",\"entry\":\"" + p.entry + "\"";
    if (!p.platform.empty()) parts += ",\"platform\":\"" + p.platform + "\"";
    if (!abi.empty()) parts += ",\"abi\":\"" + abi + "\"";
    parts += "}";
  }
  return "{\"id\":\"" + m.id + "\",\"version\":\"" + m.version + "\",\"sdk\":\"" + m.sdk + "\",\"name\":\"" + m.id +
         " module\",\"parts\":[" + parts + "]}";
}

}  // namespace

kel::modules::SignatureVerifier test_signers_verifier() {
  return [](const std::string& data, const std::string& signature, std::string* signer, std::string* error) {
    const size_t line_end = signature.find('\n');
    if (!signature.starts_with(kSignaturePrefix) || line_end == std::string::npos ||
        signature.compare(line_end + 1, std::string::npos, data) != 0) {
      *error = "test: signature does not cover the list";
      return false;
    }
    *signer = signature.substr(sizeof(kSignaturePrefix) - 1, line_end - (sizeof(kSignaturePrefix) - 1));
    return true;
  };
}

std::string module_package(const TestModule& m) {
  PackageFiles files = {{"module.json", manifest_json(m)}};
  for (const TestPart& p : m.parts) {
    if (p.entry.ends_with('/'))
      files.push_back({p.entry + "data.json", "{\"version\":\"" + m.version + "\"}"});
    else
      files.push_back({p.entry, "#!/bin/sh\necho " + m.id + " " + m.version + "\n"});
  }
  // Must precede signed_list(), or the extra files would be missing from the list.
  files.insert(files.end(), m.extra.begin(), m.extra.end());
  const std::string list = signed_list(files);
  const std::string archive =
      ustar_archive(package_members(files, list, m.sign ? m.sign(list) : kSignaturePrefix + m.signer + "\n" + list));
  return m.gzip ? gzip_member(archive) : archive;
}

bool write_module_package(const std::string& path, const TestModule& module) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << module_package(module);
  // Flushing here brings buffered write errors into the result.
  return bool(out.flush());
}

}  // namespace kel::test
