/*
 * Reads the locale environment variables afresh on every call and caches nothing, so a later
 * change to them shows in the next answer. Language and country both start from localeSetting and
 * drop the charset and modifier before splitting at the first underscore or hyphen.
 */
#include "locale.h"

#include <cctype>
#include <cstdlib>

namespace abfw {

std::string localeSetting() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

namespace {
bool letters(const std::string& s) {
  if (s.size() != 2) return false;
  for (char c : s)
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  return true;
}
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// "ll_CC.charset@modifier"
std::string withoutCharset(const std::string& s) { return s.substr(0, s.find_first_of(".@")); }
}  // namespace

std::string localeLanguage() {
  std::string s = withoutCharset(localeSetting());
  std::string lang = lower(s.substr(0, s.find_first_of("_-")));
  if (lang == "c" || lang == "posix") return {};
  return lang;
}

std::string localeCountry() {
  std::string s = withoutCharset(localeSetting());
  size_t sep = s.find_first_of("_-");
  if (sep == std::string::npos) return {};
  std::string country = s.substr(sep + 1);
  // Only a two-letter rest counts: "es_419" leaves "419" and gives an empty string.
  return letters(country) ? lower(country) : std::string();
}

}  // namespace abfw
