#include "app/app_context.h"

#include "app/embedded_assets.h"
#include "platform/build_settings.h"
#include "platform/fatal.h"
#include "platform/semver.h"

namespace vantrel {

std::optional<ParsedUrl> parse_url(std::string_view text) {
  std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  ParsedUrl url;
  url.scheme = std::string(text.substr(0, colon));
  if (url.scheme != "https" && url.scheme != "http") return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  std::size_t slash = rest.find('/');
  url.host = std::string(rest.substr(0, slash));
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (url.host.empty()) return std::nullopt;
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return url;
}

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
  context.default_window_icon = RgbaImage{32, 32, embedded::red_button_icon_rgba};
  return context;
}

}  // namespace vantrel
