/*
 * Builds this build's AppContext from compiled-in constants. It ends the program through panic
 * when the version is not a semantic version or the primary update URL does not parse, then fills
 * in the endpoint, key, page and icon.
 */
#include "app/app_context.h"

#include "app/embedded_assets.h"
#include "platform/build_settings.h"
#include "platform/fatal.h"
#include "platform/semver.h"
#include "platform/url.h"

namespace vantrel {

AppContext make_app_context() {
  AppContext context;
  if (!parse_semver(context.version)) {
    panic("the package version \"" + context.version + "\" is not a semantic version");
  }
  if (!parse_url(settings::update_url_primary)) {
    panic("the update endpoint \"" + std::string(settings::update_url_primary) + "\" is not a URL");
  }
  context.updater_endpoints = {std::string(settings::update_url_primary)};
  context.updater_pubkey = std::string(settings::trusted_key_1);
  context.assets = {{"/index.html", embedded::index_html}};
  // The 32 by 32 size must match the embedded RGBA bytes.
  context.default_window_icon = RgbaImage{32, 32, embedded::red_button_icon_rgba};
  return context;
}

}  // namespace vantrel
