#pragma once
// Files compiled into the program (see app/CMakeLists.txt).
#include <string_view>

namespace vantrel::embedded {
extern const std::string_view index_html;            // dist/index.html
extern const std::string_view red_button_icon_rgba;  // 32x32 RGBA, the default window icon
}  // namespace vantrel::embedded
