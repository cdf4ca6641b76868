/*
 * Finds the executable an application bundle launches by reading CFBundleExecutable from
 * Contents/Info.plist with plain text searches, and maps a running executable's path back to the
 * bundle holding it. The value's XML entities are decoded before it is checked as a bare file
 * name.
 */
#include "platform/bundle.h"

#include <string_view>

#include "platform/fs.h"

namespace vantrel {
namespace {

// The character data of a plist <string>: the five predefined entities decoded; any
// other '&' makes the value unusable.
std::optional<std::string> xml_text(std::string_view raw) {
  // Only the five named entities are understood: "a&amp;b" gives "a&b", while a numeric reference
  // or a lone '&' gives none.
  std::string out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    out.append(raw.substr(0, amp));
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp);
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool known = false;
    for (const auto& [entity, c] : kEntities) {
      if (raw.starts_with(entity)) {
        out.push_back(c);
        raw.remove_prefix(entity.size());
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<std::string> bundle_executable_name(const std::filesystem::path& bundle) {
  const auto plist = bundle / "Contents" / "Info.plist";
  auto text = read_regular_file(plist, kInfoPlistLimit);
  if (!text) return Error{text.error()};
  std::string_view rest(*text);
  constexpr std::string_view kKey = "<key>CFBundleExecutable</key>";
  // The first occurrence of the key is used. The value must follow after only spaces, tabs and
  // line breaks, as a <string> element ended by the first </string>.
  std::size_t at = rest.find(kKey);
  if (at == std::string_view::npos) return Error{"no CFBundleExecutable in " + plist.string()};
  rest.remove_prefix(at + kKey.size());
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  std::size_t end = rest.find(kClose);
  if (!rest.starts_with(kOpen) || end == std::string_view::npos) {
    return Error{"CFBundleExecutable is not a string in " + plist.string()};
  }
  auto name = xml_text(rest.substr(kOpen.size(), end - kOpen.size()));
  // The checks run on the decoded text; an empty element fails here as an empty name.
  if (!name || name->empty() || *name == "." || *name == ".." ||
      name->find('/') != std::string::npos || name->find('\0') != std::string::npos) {
    return Error{"CFBundleExecutable is not a file name in " + plist.string()};
  }
  return *name;
}

Result<std::filesystem::path> bundle_executable(const std::filesystem::path& bundle) {
  auto name = bundle_executable_name(bundle);
  if (!name) return Error{name.error()};
  return bundle / "Contents" / "MacOS" / *name;
}

std::optional<std::filesystem::path> bundle_containing(const std::filesystem::path& exe) {
  const auto macos = exe.parent_path();
  const auto contents = macos.parent_path();
  // /Applications/Vantrel.app/Contents/MacOS/Vantrel yields /Applications/Vantrel.app; a relative
  // Contents/MacOS/x leaves an empty bundle and gives none.
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  auto bundle = contents.parent_path();
  if (bundle.empty()) return std::nullopt;
  return bundle;
}

std::optional<std::filesystem::path> app_bundle_containing(const std::filesystem::path& exe) {
  auto bundle = bundle_containing(exe);
  // path::extension counts a leading dot as part of the stem, so a bundle named just ".app" has no
  // extension and is refused.
  if (!bundle || bundle->extension().native() != ".app") return std::nullopt;
  return bundle;
}

}  // namespace vantrel
