// Every error text of the release record, the feed list and signature checking, one
// row each (and the boundary values that must still pass), through the public entry
// points with real signatures.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "feeds/feed_list.h"
#include "feeds/release.h"
#include "platform/base64.h"
#include "platform/minisign.h"
#include "tests/unit/feeds/fixtures.h"

namespace vantrel::testing {
namespace {

// The text that outcome returns for a successful parse, and the value that every success row
// expects.
constexpr std::string_view kAccepted = "accepted";

// Exact compares the whole error text. Prefix is for errors that end in detail from a lower layer,
// such as the base64 or key decoder, so only their leading part is fixed.
enum class Match { Exact, Prefix };

// One parameterized case. name becomes the test name, run builds and parses a fresh document on
// each call, and expected is the text the outcome must match under match.
struct Row {
  std::string name;
  std::function<std::string()> run;  // the error text, or "accepted"
  std::string expected;
  Match match = Match::Exact;
};

// Reduces a parse result to one string so success and failure rows share one comparison: success
// gives "accepted", and failure gives the error text unchanged.
std::string outcome(const Result<ReleaseRecord>& r) {
  return r ? std::string(kAccepted) : r.error();
}
std::string outcome(const Result<FeedList>& r) { return r ? std::string(kAccepted) : r.error(); }

// A validly signed manifest, changed afterwards by `edit`.
std::function<std::string()> release_after(std::function<void(Json&)> edit, ReleaseSpec spec = {}) {
  // The manifest is built and signed inside the lambda, so each run starts from a fresh document.
  // edit runs after signing, so the signature still covers the spec's original values, and any
  // edited field must either trip an earlier check or fail verification.
  return [edit = std::move(edit), spec = std::move(spec)] {
    Json manifest = make_manifest(spec);
    edit(manifest);
    return outcome(parse_release_record(manifest, test_keys().table));
  };
}
std::function<std::string()> release_signed(ReleaseSpec spec) {
  return release_after([](Json&) {}, std::move(spec));
}
// Overwrites one key of the inner release object and leaves the signature as it was made. A row
// that expects a non-signature error therefore shows that the check runs before signature
// verification.
std::function<std::string()> release_field(const char* key, Json value) {
  return release_after([key, value](Json& m) { m["release"][key] = value; });
}
// Removes one key from the release object and keeps the rest, including the signature, as signed.
std::function<std::string()> release_without(const char* key) {
  return release_after([key](Json& m) { m["release"].erase(key); });
}
// Parses an untouched default manifest against a custom key table instead of the test table. key
// picks the signer and stays null for key one, which make_manifest falls back to.
std::function<std::string()> release_with_keys(std::vector<std::string> table,
                                               const SigningKey* key = nullptr) {
  return [table = std::move(table), key] {
    // The views point into the captured table, which lives as long as the lambda, so they stay
    // valid for the parse call.
    const std::vector<std::string_view> views(table.begin(), table.end());
    ReleaseSpec spec;
    spec.key = key;
    return outcome(parse_release_record(make_manifest(spec), views));
  };
}

// The feed-list counterpart of release_after: a fresh signed list on each run, edited after
// signing and parsed against the test key table.
std::function<std::string()> feeds_after(std::function<void(Json&)> edit, FeedSpec spec = {}) {
  return [edit = std::move(edit), spec = std::move(spec)] {
    Json feeds = make_feeds(spec);
    edit(feeds);
    return outcome(parse_feed_list(feeds, test_keys().table));
  };
}
std::function<std::string()> feeds_signed(FeedSpec spec) {
  return feeds_after([](Json&) {}, std::move(spec));
}
// A list signed by key one over exactly these URLs, so only the URL checks can fail.
std::function<std::string()> feeds_urls(std::vector<std::string> urls) {
  FeedSpec spec;
  spec.urls = std::move(urls);
  return feeds_signed(std::move(spec));
}

Json json(std::string_view text) { return Json::parse(text); }

// One file entry with a 64-character all-'0' digest, so only the name decides the outcome.
FileEntries files_named(std::string name) { return {{std::move(name), digest_of('0')}}; }

// Builds n distinct names, part-0.bin, part-1.bin and so on, that share one digest. Used for the
// 64-file and 65-file count rows.
FileEntries many_files(int n) {
  FileEntries files;
  for (int i = 0; i < n; ++i) {
    files.emplace_back("part-" + std::to_string(i) + ".bin", digest_of('b'));
  }
  return files;
}

std::string url_of_length(std::size_t n) {
  return "https://" + std::string(n - 8 - 5, 'a') + ".json";
}

// Gives n distinct well-formed feed URLs, named feed0 up to feed(n-1).
std::vector<std::string> urls(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back("https://feed" + std::to_string(i) + ".example.net/latest.json");
  }
  return out;
}

// The key id in the text form the verifier uses in its "made by key ..., not by key ..." errors.
std::string key_id(const SigningKey& key) { return minisign_key_id_text(key.key_id); }

// A signature whose base64 text ends in "=" padding, for the rows that remove it.
std::string padded_signature(const std::string& message) {
  // Lengthening the trusted comment one character at a time changes the length of the signature
  // text, and with it how the base64 ends. The loop stops at the first text ending in "=", so the
  // padding-removal row always has padding to strip.
  for (std::string comment = "timestamp:1750000000";; comment += 'x') {
    std::string sig = sign_base64(test_keys().one, message, {false, comment});
    if (sig.ends_with('=')) {
      return sig;
    }
  }
}

// Sets the signed version and the manifest's top-level version to the same text, so a version row
// is decided by the version checks and not by the manifest-version comparison.
ReleaseSpec with_version(std::string version) {
  ReleaseSpec spec;
  spec.manifest_version = version;
  spec.version = std::move(version);
  return spec;
}

// Rows follow the order in which the parsers check, so each row changes one thing beyond what the
// earlier rows cover.
std::vector<Row> rows() {
  // A file entry error ends with the rejected file name, which each row appends to this prefix.
  const std::string file_rejected = "release: file entry rejected: ";
  std::vector<Row> r;
  // The release record, in the order of its checks.
  r.push_back({"ValidRelease", release_signed({}), "accepted"});
  // A missing, null or array release record, or a manifest that is not an object, all give the
  // same error.
  r.push_back({"ReleaseMissing", release_after([](Json& m) { m.erase("release"); }),
               "release: manifest has no signed release record"});
  r.push_back({"ReleaseNull", release_after([](Json& m) { m["release"] = nullptr; }),
               "release: manifest has no signed release record"});
  r.push_back({"ReleaseArray", release_after([](Json& m) { m["release"] = json("[1]"); }),
               "release: manifest has no signed release record"});
  r.push_back({"ManifestNotObject", release_after([](Json& m) { m = json("[]"); }),
               "release: manifest has no signed release record"});
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"IssuedText", "\"2025061512\""},
                                                        {"IssuedFraction", "2025061512.0"},
                                                        {"IssuedExponent", "2.025061512e9"},
                                                        {"IssuedBeyondU64", "18446744073709551616"},
                                                        {"IssuedNegative", "-1"},
                                                        {"IssuedNull", "null"}}) {
    // The issued counter must be a JSON unsigned integer. A string, a fraction, exponent form,
    // 2^64 (one past UINT64_MAX), a negative number and null are all refused.
    r.push_back({name, release_field("issued", json(value)), "release: no issued counter"});
  }
  r.push_back({"IssuedMissing", release_without("issued"), "release: no issued counter"});
  {
    // Both ends of the unsigned 64-bit range are accepted, so the parser puts no bound of its own
    // on the counter here.
    ReleaseSpec max;
    max.issued = UINT64_MAX;
    r.push_back({"IssuedMaxU64Accepted", release_signed(max), "accepted"});
    ReleaseSpec zero;
    zero.issued = 0;
    r.push_back({"IssuedZeroAccepted", release_signed(zero), "accepted"});
  }
  // 32 bytes is the longest version accepted: four six-digit parts, a four-digit part and four
  // dots.
  r.push_back({"Version32BytesAccepted",
               release_signed(with_version("123456.123456.123456.123456.1234")), "accepted"});
  // A part may carry leading zeros, and four parts are allowed.
  r.push_back({"VersionFourPartsLeadingZerosAccepted", release_signed(with_version("01.2.003.4")),
               "accepted"});
  // The rejected versions are one byte over 32, a seven-digit part, fewer than two parts, empty
  // parts from doubled, leading or trailing dots, and any character other than digits and dots.
  for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
           {"Version33Bytes", "123456.123456.123456.123456.12345"},
           {"VersionSevenDigitPart", "1234567.0"},
           {"VersionSinglePart", "1"},
           {"VersionEmpty", ""},
           {"VersionTwoDots", "1..2"},
           {"VersionLeadingDot", ".1.2"},
           {"VersionTrailingDot", "1.2."},
           {"VersionLetter", "1.2a"},
           {"VersionHyphen", "1.2-3"},
           {"VersionBlank", "1.2 "},
           {"VersionLeadingV", "v1.2"}}) {
    r.push_back({name, release_field("version", version), "release: no valid version"});
  }
  // A JSON number is refused even when its digits would make a valid version.
  r.push_back(
      {"VersionNumber", release_field("version", json("1.2")), "release: no valid version"});
  r.push_back({"VersionMissing", release_without("version"), "release: no valid version"});
  // files must be an object that maps names to digests. An array fails even when empty, while an
  // empty object fails the count check instead.
  r.push_back({"FilesArray", release_field("files", json("[]")), "release: no files object"});
  r.push_back({"FilesMissing", release_without("files"), "release: no files object"});
  r.push_back({"FilesNone", release_field("files", json("{}")), "release: must list 1..=64 files"});
  {
    // 64 signed files pass. The 65-file object replaces files after signing, and getting the count
    // error shows that the count is checked before the signature.
    ReleaseSpec sixty_four;
    sixty_four.files = many_files(64);
    r.push_back({"Files64Accepted", release_signed(sixty_four), "accepted"});
    Json sixty_five = Json::object();
    for (const auto& [name, digest] : many_files(65)) sixty_five[name] = digest;
    r.push_back({"Files65", release_field("files", sixty_five), "release: must list 1..=64 files"});
  }
  // Each hash must be a JSON string.
  r.push_back({"FileHashNumber", release_field("files", json(R"({"a.bin": 5})")),
               "release: file hash is not a string"});
  {
    // The longest accepted name is 128 bytes, and upper and lower case letters, digits, dot,
    // underscore and hyphen are all allowed.
    ReleaseSpec name128;
    name128.files = files_named(std::string(128, 'n'));
    r.push_back({"FileName128BytesAccepted", release_signed(name128), "accepted"});
    ReleaseSpec charset;
    charset.files = files_named("Az09._-");
    r.push_back({"FileNameAllowedCharactersAccepted", release_signed(charset), "accepted"});
  }
  // Each rejected name appears verbatim at the end of the error. The names are over 128 bytes,
  // empty, starting with a dot, or containing a slash, a space or a non-ASCII letter.
  for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{
           {"FileName129Bytes", std::string(129, 'n')},
           {"FileNameEmpty", ""},
           {"FileNameDotFirst", ".hidden"},
           {"FileNameSlash", "bin/vantrel"},
           {"FileNameBlank", "my file"},
           {"FileNameNonAsciiLetter", "caf\u00e9.bin"}}) {
    Json files = Json::object();
    files[file] = digest_of('0');
    r.push_back({name, release_field("files", files), file_rejected + file});
  }
  {
    Json upper = Json::object();
    // Turns character 10 of the all-'0' digest into 'A', so only the case of one hex character is
    // wrong.
    upper["app.tar.gz"] = digest_of('0').replace(10, 1, "A");
    r.push_back(
        {"FileDigestUpperCaseDigit", release_field("files", upper), file_rejected + "app.tar.gz"});
    Json short_digest = Json::object();
    // One character short of the 64 that the other digests in these tests have.
    short_digest["app.tar.gz"] = std::string(63, '0');
    r.push_back(
        {"FileDigest63Chars", release_field("files", short_digest), file_rejected + "app.tar.gz"});
    // Document order decides which fault is reported.
    r.push_back({"FirstFaultyFileInDocumentOrder",
                 release_field("files", json(R"({"z.bin": ")" + digest_of('1') + R"(", "b/ad": ")" +
                                             digest_of('1') + R"(", "a.bin": 7})")),
                 file_rejected + "b/ad"});
  }
  // A missing, empty or non-string signature all count as no signature.
  r.push_back({"SignatureMissing", release_without("signature"), "release: no signature"});
  r.push_back({"SignatureEmpty", release_field("signature", ""), "release: no signature"});
  r.push_back({"SignatureNumber", release_field("signature", 5), "release: no signature"});
  // A newline inserted at character 76 of a valid signature leaves text the base64 step refuses.
  // Prefix matching leaves the decoder's own detail free.
  r.push_back({"SignatureWithLineBreak", release_after([](Json& m) {
                 auto sig = m["release"]["signature"].get<std::string>();
                 m["release"]["signature"] = sig.insert(76, "\n");
               }),
               "release: signature: signature base64: ", Match::Prefix});
  // Signs the default record's message with key one through padded_signature, so the signature
  // would verify and the stripped "=" padding is the only fault.
  r.push_back({"SignatureWithoutPadding", release_after([](Json& m) {
                 const ReleaseSpec spec;
                 std::string sig = padded_signature(release_signed_message(
                     spec.issued, spec.version,
                     std::vector<ReleaseFile>{{spec.files[0].first, spec.files[0].second}}));
                 while (sig.ends_with('=')) sig.pop_back();
                 m["release"]["signature"] = sig;
               }),
               "release: signature: signature base64: ", Match::Prefix});
  // Valid base64 of two bytes that are not UTF-8 fails at the UTF-8 step. Valid base64 of "hello"
  // passes that step but is not a signature file.
  r.push_back({"SignatureNotUtf8", release_field("signature", encode_base64("\xff\xfe")),
               "release: signature: signature utf8: ", Match::Prefix});
  r.push_back({"SignatureNotASignatureFile", release_field("signature", encode_base64("hello")),
               "release: signature: signature decode: ", Match::Prefix});
  {
    // Key two, the second table entry, also verifies releases.
    ReleaseSpec by_two;
    by_two.key = &test_keys().two;
    r.push_back({"SignedWithKey2Accepted", release_signed(by_two), "accepted"});
    ReleaseSpec by_stranger;
    by_stranger.key = &test_keys().stranger;
    // When no table key matches, the error names the signing key and the last table entry, key
    // two.
    r.push_back({"SignedWithKeyOutsideTableReportsKey2", release_signed(by_stranger),
                 "release: signature: signature made by key " + key_id(test_keys().stranger) +
                     ", not by key " + key_id(test_keys().two)});
    // A legacy signature is refused even when it comes from a trusted key.
    ReleaseSpec legacy;
    legacy.options.legacy = true;
    r.push_back({"LegacySignatureWithTrustedKeyRefused", release_signed(legacy),
                 "release: signature: legacy (not prehashed) signature refused"});
    // Signed by key two, so the key id matches and the edited issued value fails the signature
    // check itself.
    r.push_back({"Key2RecordEditedAfterSigning",
                 release_after([](Json& m) { m["release"]["issued"] = 2025061513U; }, by_two),
                 "release: signature: signature verification failed"});
    // Decodes the signature file text, replaces the first "timestamp:1" with "timestamp:2" (11
    // characters for 11) and re-encodes it. The signature over the record stays intact, so only
    // the trusted comment check fails.
    r.push_back({"Key2SignatureTrustedCommentEdited",
                 release_after(
                     [](Json& m) {
                       const auto text = *decode_base64_text(
                           m["release"]["signature"].get<std::string>(), "test");
                       m["release"]["signature"] = encode_base64(
                           std::string(text).replace(text.find("timestamp:1"), 11, "timestamp:2"));
                     },
                     by_two),
                 "release: signature: trusted comment verification failed"});
    // Signed by key one and then edited. The error names key one against key two rather than
    // reporting a verification failure, so a failure with key one moves on to key two, and the
    // last entry's error is the one returned.
    r.push_back({"Key1RecordEditedAfterSigningReportsKey2", release_after([](Json& m) {
                   m["release"]["files"]["extra.bin"] = digest_of('f');
                 }),
                 "release: signature: signature made by key " + key_id(test_keys().one) +
                     ", not by key " + key_id(test_keys().two)});
  }
  // An empty table gives its own error.
  r.push_back({"EmptyKeyTable", release_with_keys({}), "release: signature: no trusted key"});
  // Each bad table entry fails at a different decoding stage: not base64, base64 of non-UTF-8
  // bytes, and text that is not a key file.
  r.push_back({"PubkeyNotBase64", release_with_keys({"not base64"}),
               "release: signature: pubkey base64: ", Match::Prefix});
  r.push_back({"PubkeyNotUtf8", release_with_keys({encode_base64("\xc0\x80")}),
               "release: signature: pubkey utf8: ", Match::Prefix});
  r.push_back({"PubkeyNotAKeyFile", release_with_keys({encode_base64("hello")}),
               "release: signature: pubkey decode: ", Match::Prefix});
  // An unreadable first entry does not stop the scan, because key two, second in the table, still
  // verifies.
  r.push_back({"BrokenKey1Key2Signs",
               release_with_keys({"not base64", test_keys().pub2}, &test_keys().two), "accepted"});
  // The manifest's top-level version must match the signed "1.2.3". "vv1.2.3", "v1.2.3" and a bare
  // "1.2.3" pass, while an upper-case V, a trailing blank, "1.2.03" and a JSON number do not.
  r.push_back({"ManifestVersionTwoLowerVAccepted",
               release_after([](Json& m) { m["version"] = "vv1.2.3"; }), "accepted"});
  r.push_back({"ManifestVersionBareAccepted",
               release_after([](Json& m) { m["version"] = "1.2.3"; }), "accepted"});
  for (const auto& [name, version] :
       std::vector<std::pair<std::string, Json>>{{"ManifestVersionUpperV", "V1.2.3"},
                                                 {"ManifestVersionTrailingBlank", "v1.2.3 "},
                                                 {"ManifestVersionOtherSpelling", "1.2.03"},
                                                 {"ManifestVersionNumber", 1.2}}) {
    r.push_back({name, release_after([v = version](Json& m) { m["version"] = v; }),
                 "release: manifest version differs from the signed record"});
  }

  // The feed list, in the order of its checks.
  r.push_back({"FeedsValid", feeds_signed({}), "accepted"});
  // Eight URLs is the most a list may hold, and duplicate URLs are not refused.
  r.push_back({"FeedsEightUrlsAccepted", feeds_urls(urls(8)), "accepted"});
  r.push_back({"FeedsRepeatedUrlsAccepted",
               feeds_urls({"https://a.example.net/x.json", "https://a.example.net/x.json"}),
               "accepted"});
  // As with the release, the feed counter must be an unsigned JSON integer.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"FeedsIssuedText", "\"2025061500\""},
                                                        {"FeedsIssuedFraction", "2025061500.5"},
                                                        {"FeedsIssuedExponent", "2e9"},
                                                        {"FeedsIssuedNegative", "-2025061500"}}) {
    r.push_back({name, feeds_after([v = value](Json& f) { f["issued"] = json(v); }),
                 "feeds has no issued counter"});
  }
  // A list that is not an object fails at the first check, the issued counter.
  r.push_back(
      {"FeedsNotObject", feeds_after([](Json& f) { f = nullptr; }), "feeds has no issued counter"});
  // urls must be a JSON array, so a single URL string is refused.
  r.push_back({"FeedsUrlsMissing", feeds_after([](Json& f) { f.erase("urls"); }),
               "feeds has no urls array"});
  r.push_back({"FeedsUrlsText",
               feeds_after([](Json& f) { f["urls"] = "https://a.example.net/x.json"; }),
               "feeds has no urls array"});
  // Nine URLs with a number in third place give the type error, not the count error, so element
  // types are checked before the count.
  r.push_back({"FeedsNineUrlsThirdIsNumber", feeds_after([](Json& f) {
                 Json list = urls(9);
                 list[2] = 3;
                 f["urls"] = list;
               }),
               "feeds url is not a string"});
  r.push_back({"FeedsNineUrls", feeds_after([](Json& f) { f["urls"] = urls(9); }),
               "feeds must list 1..=8 urls"});
  // The URL count runs from 1 to 8.
  r.push_back({"FeedsNoUrls", feeds_after([](Json& f) { f["urls"] = json("[]"); }),
               "feeds must list 1..=8 urls"});
  // 512 bytes is the longest URL accepted, and url_of_length(513) is just over it.
  r.push_back({"FeedsUrl512BytesAccepted", feeds_urls({url_of_length(512)}), "accepted"});
  // Each bad URL sits second, after a good one, and the error quotes it in full. The URLs are too
  // long, empty after the scheme, end in an upper-case .JSON suffix, use plain http, or hold white
  // space or control characters, ASCII or not.
  for (const auto& [name, url] : std::vector<std::pair<std::string, std::string>>{
           {"FeedsUrl513Bytes", url_of_length(513)},
           {"FeedsUrlHttpsAlone", "https://"},
           {"FeedsUrlUpperCaseJson", "https://a.example.net/latest.JSON"},
           {"FeedsUrlPlainHttp", "http://a.example.net/latest.json"},
           {"FeedsUrlSpace", "https://a.example.net/la test.json"},
           {"FeedsUrlTab", "https://a.example.net/la\ttest.json"},
           {"FeedsUrlNoBreakSpace", "https://a.example.net/la\u00a0test.json"},
           {"FeedsUrlNextLine", "https://a.example.net/la\u0085test.json"},
           {"FeedsUrlIdeographicSpace", "https://a.example.net/la\u3000test.json"},
           {"FeedsUrlControlCharacter", "https://a.example.net/la\x01test.json"},
           {"FeedsUrlDelete", "https://a.example.net/la\x7ftest.json"}}) {
    r.push_back({name, feeds_after([u = url](Json& f) {
                   f["urls"] = std::vector<std::string>{"https://ok.example.net/a.json", u};
                 }),
                 "feeds url rejected: " + url});
  }
  // The rest of Unicode's white space, each one on its own.
  std::vector<std::pair<std::string, std::string>> spaces = {{"OghamSpaceMark", "\u1680"},
                                                             {"LineSeparator", "\u2028"},
                                                             {"ParagraphSeparator", "\u2029"},
                                                             {"NarrowNoBreakSpace", "\u202f"},
                                                             {"MediumMathematicalSpace", "\u205f"}};
  // Adds U+2000 to U+200A. All of them share the UTF-8 lead bytes E2 80, and the last byte is 0x80
  // plus the low six bits, so U+200A becomes E2 80 8A and gets the name "U200A".
  for (char32_t c = 0x2000; c <= 0x200A; ++c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(c));
    const char bytes[] = {'\xE2', '\x80', static_cast<char>(0x80 | (c & 0x3F)), '\0'};
    spaces.push_back({std::string("U") + hex, bytes});
  }
  // Each space goes mid-path in the second URL, as in the table above.
  for (const auto& [name, space] : spaces) {
    const std::string url = "https://a.example.net/la" + space + "test.json";
    r.push_back({"FeedsUrl" + name, feeds_after([url](Json& f) {
                   f["urls"] = std::vector<std::string>{"https://ok.example.net/a.json", url};
                 }),
                 "feeds url rejected: " + url});
  }
  // Right after the U+2000 to U+200A run, and not white space: a zero-width space.
  r.push_back({"FeedsUrlZeroWidthSpaceAccepted",
               feeds_urls({"https://a.example.net/la\u200btest.json"}), "accepted"});
  // A missing, empty or non-string feed signature counts as no signature.
  r.push_back({"FeedsSignatureMissing", feeds_after([](Json& f) { f.erase("signature"); }),
               "feeds has no signature"});
  r.push_back({"FeedsSignatureEmpty", feeds_after([](Json& f) { f["signature"] = ""; }),
               "feeds has no signature"});
  r.push_back({"FeedsSignatureArray", feeds_after([](Json& f) { f["signature"] = json("[]"); }),
               "feeds has no signature"});
  {
    FeedSpec by_two;
    by_two.key = &test_keys().two;
    // Feed signature errors lack the "release: " prefix but otherwise match the release ones: a
    // key outside the table is reported against key two.
    r.push_back({"FeedsSignedWithKey2Accepted", feeds_signed(by_two), "accepted"});
    FeedSpec by_stranger;
    by_stranger.key = &test_keys().stranger;
    r.push_back({"FeedsSignedWithKeyOutsideTable", feeds_signed(by_stranger),
                 "signature: signature made by key " + key_id(test_keys().stranger) +
                     ", not by key " + key_id(test_keys().two)});
    // Swapping the two signed URLs keeps every field valid, so only verification by key two, whose
    // id matches, can fail. URL order is therefore part of the signed text.
    r.push_back({"FeedsUrlsReorderedAfterSigning",
                 feeds_after([](Json& f) { std::swap(f["urls"][0], f["urls"][1]); }, by_two),
                 "signature: signature verification failed"});
  }
  // A leading newline fails the feed signature's base64 step.
  r.push_back({"FeedsSignatureWithLineBreak", feeds_after([](Json& f) {
                 f["signature"] = "\n" + f["signature"].get<std::string>();
               }),
               "signature: signature base64: ", Match::Prefix});
  return r;
}

// A parameterized fixture over Row, filled from rows().
class FailureTable : public ::testing::TestWithParam<Row> {};

// Exact rows compare the whole text. Prefix rows also need detail past the prefix, so a bare
// prefix with an empty lower-layer message fails.
TEST_P(FailureTable, GivesItsText) {
  const Row& row = GetParam();
  const std::string got = row.run();
  if (row.match == Match::Exact) {
    EXPECT_EQ(got, row.expected);
  } else {
    EXPECT_TRUE(got.starts_with(row.expected)) << got;
    EXPECT_GT(got.size(), row.expected.size()) << "no detail after the prefix";
  }
}

// Each row's name becomes its test name, so names must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Feeds, FailureTable, ::testing::ValuesIn(rows()),
                         [](const auto& row_info) { return row_info.param.name; });

}  // namespace
}  // namespace vantrel::testing
