// The allowed-signers list: lines of principals, optional namespaces= options, key type and key.
#include "modules/sshsig.h"
#include "modules/semver.h"

namespace kel::modules::sshsig {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Whole-name wildcard match: "*" any run of bytes, "?" any one byte.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  size_t p = 0;
  size_t n = 0;
  size_t star = std::string_view::npos;
  size_t star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_name = n;
    } else if (star != std::string_view::npos) {
      // Retries from the last star with one more byte given to it; earlier stars need no second
      // try. For "a*bc" against "abbc" the star first takes nothing, "c" fails on the second "b",
      // then the star takes one "b" and the rest matches.
      p = star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Splits at commas that stand outside double quotes, skipping empty pieces.
std::vector<std::string_view> split_options(std::string_view text) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  size_t start = 0;
  // Runs one step past the end so that the last piece is cut by the same branch as the others.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] == '"') quoted = !quoted;
    if (i == text.size() || (text[i] == ',' && !quoted)) {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

}  // namespace

// Quotes and backslashes stay in the tokens. A blank or comment line gives true with no tokens, so
// the caller must check the count before indexing.
bool split_signer_fields(std::string_view line, std::vector<std::string>& tokens) {
  tokens.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size() || line[i] == '#') break;
    std::string token;
    bool quoted = false;
    while (i < line.size() && (quoted || !is_blank(line[i]))) {
      const char c = line[i++];
      token.push_back(c);
      if (c == '"') {
        quoted = !quoted;
      } else if (quoted && c == '\\' && i < line.size()) {
        // Takes the byte after the backslash here, so an escaped quote does not close the quoted
        // part.
        token.push_back(line[i++]);
      }
    }
    if (quoted) {
      tokens.clear();
      return false;
    }
    tokens.push_back(std::move(token));
  }
  return true;
}

// Knows more types than find_signer accepts, so that an RSA key's type is not taken for an options
// field.
bool is_key_type_name(std::string_view token) {
  return token == "ssh-ed25519" || token == "ssh-rsa" || token == "ssh-dss" || token.starts_with("ecdsa-sha2-") ||
         token.starts_with("sk-ssh-") || token.starts_with("sk-ecdsa-");
}

bool match_pattern_list(std::string_view list, std::string_view name) {
  bool matched = false;
  for (std::string_view pattern : split(list, ',')) {
    if (pattern.empty()) continue;
    const bool negated = pattern.front() == '!';
    if (negated) pattern.remove_prefix(1);
    if (!wildcard_match(pattern, name)) continue;
    // A negated match wins wherever it stands: "*,!mail" refuses "mail". A list of negations alone
    // matches nothing.
    if (negated) return false;
    matched = true;
  }
  return matched;
}

bool options_allow_namespace(std::string_view options, std::string_view ns) {
  constexpr std::string_view kKey = "namespaces=";
  for (std::string_view option : split_options(options)) {
    // An option other than namespaces= refuses the line instead of being ignored, since it may
    // carry a restriction that is not applied here.
    if (!option.starts_with(kKey)) return false;
    std::string_view value = option.substr(kKey.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!match_pattern_list(value, ns)) return false;
  }
  return true;
}

// The first line that passes every check decides; a malformed or unsuitable line is skipped, and
// principal is written only on success.
bool find_signer(std::string_view allowed_signers, std::string_view key_blob, std::string_view ns,
                 std::string& principal) {
  std::vector<std::string> tokens;
  for (std::string_view line : split(allowed_signers, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!split_signer_fields(line, tokens) || tokens.size() < 3) continue;
    // The key type follows the principals directly, or comes one field later when options stand
    // between them, which then takes at least four fields.
    size_t type_at = 1;
    if (!is_key_type_name(tokens[1])) {
      if (tokens.size() < 4 || !options_allow_namespace(tokens[1], ns)) continue;
      type_at = 2;
    }
    if (tokens[type_at] != "ssh-ed25519") continue;
    std::string key;
    if (!base64_decode(tokens[type_at + 1], key) || key != key_blob) continue;
    // Only the first principal is reported: "a,b" gives "a".
    const std::string name = tokens[0].substr(0, tokens[0].find(','));
    if (name.empty() || name.find_first_of(" \t\r,") != std::string::npos) continue;
    principal = name;
    return true;
  }
  return false;
}

}  // namespace kel::modules::sshsig
