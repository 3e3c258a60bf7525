/*
 * Builds a verifier that first tries the in-process SSHSIG check and turns to ssh-keygen only for
 * keys of another type. On that path the data and signature go into temporary files, one run finds
 * the principal, and further runs verify the signature under that name. The output of the first
 * run has to be read before the next one, because they share the same output file.
 */
#include "modules/ssh_keygen_verifier.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <vector>

#include "modules/private_file.h"
#include "modules/sshsig.h"
#include "modules/store_failure.h"

namespace kel::modules {

namespace {

constexpr char kNoSigner[] = "подписант не найден в списке разрешённых";
constexpr char kMismatch[] = "подпись не сошлась (не тот ключ, не то пространство или файл изменён)";
constexpr char kTempFailed[] = "не записать временные файлы проверки подписи";

std::atomic<uint32_t> g_temp_counter{0};

bool read_whole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The three temporary files of one verification; removes those it created when it goes.
class TempFiles {
 public:
  explicit TempFiles(const std::string& base) : data(base + ".data"), sig(base + ".sig"), out(base + ".out") {}
  // Relies on create filling paths() in order: the first created_ entries are this object's own,
  // so a file that already stood there is left alone.
  ~TempFiles() {
    for (size_t i = 0; i < created_; ++i) ::unlink(paths()[i]->c_str());
  }
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;

  bool create(const std::string& data_bytes, const std::string& sig_bytes) {
    const std::string* contents[3] = {&data_bytes, &sig_bytes, &empty_};
    for (size_t i = 0; i < 3; ++i) {
      bool created = false;
      const bool ok = write_private_file(*paths()[i], *contents[i], true, &created);
      // Recorded before ok is tested. If the second file is opened but its write fails, created_
      // is 2 and both are removed; if its name was taken, created_ stays 1.
      if (created) created_ = i + 1;
      if (!ok) return false;
    }
    return true;
  }

  const std::string data;
  const std::string sig;
  const std::string out;

 private:
  // The order has to match contents in create, or the bytes would land in the wrong files.
  std::array<const std::string*, 3> paths() const { return {&data, &sig, &out}; }
  const std::string empty_;
  size_t created_ = 0;
};

// The name has to be a single principal, so a list joined by commas or a name with blanks is
// refused.
bool valid_principal(const std::string& name) { return !name.empty() && name.find_first_of(" \t\r,") == std::string::npos; }

}  // namespace

SignatureVerifier make_ssh_keygen_verifier(ProcessRunner runner, std::string ssh_keygen, std::string signers_path,
                                           std::string temp_dir) {
  return [runner = std::move(runner), ssh_keygen = std::move(ssh_keygen), signers_path = std::move(signers_path),
          temp_dir = std::move(temp_dir)](const std::string& data, const std::string& signature, std::string* signer,
                                          std::string* error) {
    std::string signers;
    if (!read_whole(signers_path, signers)) return store_failure(error, "не открыть список разрешённых подписантов");
    std::string principal;
    const sshsig::Check code = sshsig::verify(data, signature, signers, kModuleNamespace, principal, error);
    if (code == sshsig::kVerified) {
      if (signer) *signer = principal;
      return true;
    }
    // A rejected Ed25519 signature is final and keeps the message set by verify; it gets no second
    // try through ssh-keygen.
    if (code != sshsig::kNotEd25519) return false;
    if (!runner || ssh_keygen.empty()) return store_failure(error, "поддерживаются только подписи ssh-ed25519");
    // Process id and counter together keep the names of simultaneous verifications apart, which
    // the exclusive creation depends on.
    const uint32_t n = g_temp_counter.fetch_add(1);
    TempFiles files(temp_dir + "/kelmod-verify-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    if (!files.create(data, signature)) return store_failure(error, kTempFailed);
    if (runner({ssh_keygen, "-Y", "find-principals", "-s", files.sig, "-f", signers_path}, "", files.out) != 0)
      return store_failure(error, kNoSigner);
    std::string output;
    read_whole(files.out, output);
    // Only the first line counts: output of "builder", a newline and "other" gives "builder".
    // Empty output is refused by valid_principal.
    principal = output.substr(0, output.find('\n'));
    if (!principal.empty() && principal.back() == '\r') principal.pop_back();
    if (!valid_principal(principal)) return store_failure(error, kNoSigner);
    // ssh-keygen checks one namespace per run, so the ordinary one is tried first and the
    // in-process one second; either is enough. The signed data is fed through standard input.
    for (const char* ns : {kModuleNamespace, kModuleInprocNamespace}) {
      if (runner({ssh_keygen, "-Y", "verify", "-f", signers_path, "-I", principal, "-n", ns, "-s", files.sig}, files.data,
                 files.out) == 0) {
        if (signer) *signer = principal;
        return true;
      }
    }
    return store_failure(error, kMismatch);
  };
}

}  // namespace kel::modules
