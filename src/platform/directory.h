// The output folder itself, before anything is held open: made with every missing ancestor, and its canonical
// path. Everything below it is reached through held folders (dir_entries.h, beneath.h).
#pragma once

#include <filesystem>

#include "error.h"

namespace ixo::platform {

// path and every missing ancestor; a level that exists as a directory (also through a link) is accepted,
// anything else standing there fails with EEXIST.
Status make_dirs(const std::filesystem::path& path);

// realpath: absolute, every link resolved, no "." or "..".
Result<std::filesystem::path> canonical(const std::filesystem::path& path);

}  // namespace ixo::platform
