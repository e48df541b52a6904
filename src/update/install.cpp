#include "update/install.hpp"

namespace quarrydon {

Result<InstalledRelease> install_release(const InstallRequest&) {
    return fail("Update installation is not available in this build.");
}

}  // namespace quarrydon
