#include "core/release_update.hpp"

namespace quarrydon {

Result<InstalledRelease> update_release(const std::string&, const std::shared_ptr<UpdateProgress>&) {
    // The updater is not part of this build yet; a launcher with a manifest cannot start the game.
    return fail("Game updates are not available in this build; play locally or without a manifest.");
}

}  // namespace quarrydon
