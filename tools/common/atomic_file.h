// Replacing a file so that a crash at any moment leaves either its old
// content or its new content, never a mix, and never writing through a
// file or link that someone else put in its place.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <system_error>

namespace ziduve::tools {

// Temporary files of `path` are named path + ATOMIC_TEMP_SUFFIX + six
// characters.
inline constexpr std::string_view ATOMIC_TEMP_SUFFIX = ".tmp-";

// Writes `content` to a new file beside `path` (made by mkostemp: a name
// of our own, created exclusively, no link followed), gives it `mode`,
// syncs it, renames it over `path` and syncs the folder. Returns the error
// of the step that failed (the temporary file is then removed and `path`
// is left as it was), or no error.
std::error_code replace_file_atomically(const std::string &path, std::string_view content, mode_t mode = 0600);

// Removes temporary files of `path` that a process killed while replacing
// it left behind. Only for the one process that owns `path` (a lock held):
// another one's replacement may be under way.
void remove_atomic_leftovers(const std::string &path);

}  // namespace ziduve::tools
