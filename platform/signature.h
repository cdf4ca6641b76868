#pragma once
// Signature checks against a table of trusted keys: the signed update metadata against
// the build's release keys, an update archive against the key its update names.
#include <span>
#include <string_view>

#include "platform/minisign.h"
#include "platform/result.h"

namespace vantrel {

// The trusted public keys, tried in table order. Each entry is the base64 text of a
// whole minisign public-key file.
using TrustedKeys = std::span<const std::string_view>;

// The build's two release keys (key no. 1 is also the updater's own key). The
// values come from the settings library the executable links.
TrustedKeys trusted_keys();

// Success when `signature` (base64 of a minisign signature file) is a prehashed
// signature over `message` by any key of `keys`. Otherwise an error beginning
// "signature: ": the signature's own decoding error, or the error of the last key
// tried ("signature: no trusted key" for an empty table).
Result<void> verify_signed(std::string_view message, std::string_view signature,
                           TrustedKeys keys = trusted_keys());

// As `verify_signed`, for a message known by its digest (`MinisignHasher`), such as a
// file hashed piece by piece; the errors are the same.
Result<void> verify_signed_digest(const MinisignDigest& digest, std::string_view signature,
                                  TrustedKeys keys = trusted_keys());

}  // namespace vantrel
