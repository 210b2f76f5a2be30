#include "internal/base/folder_names.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/errno_error.h"

namespace base {

FolderNames ListFolderNames(int folder) {
  FolderNames listed;
  // A dup would share the caller's offset, which reading moves, and
  // fdopendir takes the descriptor it is given: "." opens a new one.
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
  if (dir == nullptr) {
    listed.status = Fail(ErrnoError("abrir la carpeta para listarla", errno));
    if (own >= 0) ::close(own);
    return listed;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) listed.status = Fail(ErrnoError("listar la carpeta", errno));
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    listed.names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(listed.names.begin(), listed.names.end());  // std::string orders bytes as unsigned
  return listed;
}

}  // namespace base
