/*
 * Resolves update feeds without fetching anything: both entry points return the two built-in URLs
 * in order and no signed version, whatever the app and trigger.
 */
#include "app/feeds.h"

#include "platform/build_settings.h"

namespace vantrel {

FeedsResolution resolve_update_feeds(const ShellHandle& app, const std::string& trigger) {
  return resolve_update_feeds_blocking(app, trigger);
}

FeedsResolution resolve_update_feeds_blocking(ShellHandle app, const std::string& trigger) {
  (void)app;
  (void)trigger;
  return FeedsResolution{
      {std::string(settings::update_url_primary), std::string(settings::update_url_secondary)},
      std::nullopt};
}

}  // namespace vantrel
