#include "update/updater.hpp"

namespace quarrydon {

Result<InstalledRelease> Updater::run(const std::string&, const std::shared_ptr<UpdateProgress>&) {
    return fail("Game updates are not available in this build; play locally or without a manifest.");
}

}  // namespace quarrydon
