#include "index/server_version_list.h"

namespace upd {

int ServerVersionList::ReadList(const char* path) {
  SystemProfileReader ini(path);
  return ReadList(ini);
}

}  // namespace upd
