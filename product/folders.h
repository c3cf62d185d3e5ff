// The packages' folders (`PegarDirTemp`, `PegarDirInis`) and the purge of the
// temporary one (`LimparTemp`).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "product/date_time.h"

namespace product {

// The packages' temporary folder: "<program folder>temp/", created when missing.
// Throws std::system_error when it cannot be made.
std::string PegarDirTemp();
// The folder of the packages' INI files: the program folder, with a trailing '/'.
std::string PegarDirInis();
// The purge of temporary files (`LimparTemp`): deletes the regular files
// directly inside `pasta` last written before `antes`. Logs (names holding
// ".log"), sockets, sub-folders (the result cache) and symbolic links are left
// alone; a file that cannot be deleted is skipped. Answers how many went.
// Throws std::system_error when the folder cannot be read.
size_t LimparTemp(std::string_view pasta, DateTime antes);

}  // namespace product
