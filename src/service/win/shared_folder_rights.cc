#include "service/install_node.h"

namespace service {

// On Windows the grant (icacls, access_grant) is the folder's whole access list, inherited by what
// is made in it: there are no POSIX rights to bound.
void bound_shared_folder_rights(const std::filesystem::path&) {}

}  // namespace service
