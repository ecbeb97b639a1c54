#include "internal/dbfetch/kept_names.h"

#include <algorithm>
#include <array>

namespace dbfetch {
namespace {

// The signature file kinds the server loads from the output directory.
constexpr std::array<std::string_view, 6> keepExtensions = {
    ".hdb",  // MD5 file-hash signatures
    ".hsb",  // SHA file-hash signatures
    ".ndb",  // extended body signatures
    ".hdu",  // MD5 file-hash signatures, potentially unwanted applications
    ".hsu",  // SHA file-hash signatures, potentially unwanted applications
    ".mdb",  // PE section-hash signatures
};

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool HasKeptExtension(std::string_view name) {
  size_t dot = name.find_last_of("/.");
  if (dot == std::string_view::npos || name[dot] == '/') return false;
  std::string_view ext = name.substr(dot);
  return std::any_of(keepExtensions.begin(), keepExtensions.end(),
                     [ext](std::string_view k) { return equalsIgnoringASCIICase(ext, k); });
}

std::string_view BaseName(std::string_view name) {
  if (name.empty()) return ".";
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return "/";
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool IsInfoName(std::string_view base) {
  return base.size() > kInfoExtension.size() && base.ends_with(kInfoExtension);
}

std::string InfoNameOf(std::string_view database) {
  std::string name(database);
  name += kInfoExtension;
  return name;
}

}  // namespace dbfetch
