/*
 * Opens the list through OpenProfileReader and passes it to the reader overload.
 */
#include "index/server_version_list.h"

namespace upd {

int ServerVersionList::ReadList(const char* path) { return ReadList(*OpenProfileReader(path)); }

}  // namespace upd
