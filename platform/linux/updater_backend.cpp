// Linux: updates come over HTTPS through the fetch helper and replace the bundle
// that holds the running executable.
#include "platform/linux/updater.h"

namespace vantrel {

std::shared_ptr<UpdaterBackend> make_updater_backend() { return std::make_shared<BundleUpdater>(); }

}  // namespace vantrel
