// The names a container's entries are known by: which entries are kept (the
// signature files, by extension), the base name they are kept under, and
// which entry is the container's own description (its .info). The tar walk
// picks entries by these rules and the container checks what it found by
// them, so they live below both.
#ifndef VEDEVO_INTERNAL_DBFETCH_KEPT_NAMES_H_
#define VEDEVO_INTERNAL_DBFETCH_KEPT_NAMES_H_

#include <string>
#include <string_view>

namespace dbfetch {

// True when `name` (a full entry name) has a kept signature extension: the
// text from its last '.' to the end, provided no '/' follows that '.'.
bool HasKeptExtension(std::string_view name);

// The last element of `name` with trailing '/' removed ("/" for a name of
// only slashes, "." for an empty name).
std::string_view BaseName(std::string_view name);

// The extension of a container's description, "daily.info" for daily.
inline constexpr std::string_view kInfoExtension = ".info";

// Whether `base` (a base name) names a container's description: it ends in
// ".info" after at least one other character.
bool IsInfoName(std::string_view base);

// The name of the description of the database `database` ("daily" ->
// "daily.info").
std::string InfoNameOf(std::string_view database);

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_KEPT_NAMES_H_
