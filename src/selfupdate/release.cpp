/*
 * Reads a release document into a Release: its version, download address and signature. The
 * version comes from the top level, the other two from the platform's entry or, in a document
 * without "platforms", from the top level as well. Each failed step returns at once, so a Release
 * comes back only when all three were read.
 */
#include "selfupdate/release.h"

#include "base/json.h"
#include "selfupdate/version.h"

namespace skarnwold::selfupdate {
namespace {

// An absent member and one of another type give the same error; `where` tells which object lacked
// it.
Result<std::string> string_member(const Json& object, std::string_view name,
                                  std::string_view where) {
  const Json* member = find_member(object, name);
  if (member == nullptr || !member->is_string()) {
    return fail("release document: " + std::string(where) + " has no \"" + std::string(name) +
                "\" text");
  }
  return member->get<std::string>();
}

}  // namespace

Result<Release> read_release_document(std::string_view text, std::string_view platform) {
  Result<Json> parsed = parse_json_unique_members(text);
  if (!parsed) return fail("release document: ", parsed.error());
  const Json& document = *parsed;
  if (!document.is_object()) return fail("release document: not a JSON object");

  Release release;
  const Json* version = find_member(document, "version");
  // "name" counts only when "version" is absent: a "version" that is a number fails instead of
  // falling back.
  if (version == nullptr) version = find_member(document, "name");
  if (version == nullptr || !version->is_string()) {
    return fail("release document: no \"version\" text");
  }
  if (Result<SemanticVersion> valid = parse_version(version->get<std::string>()); !valid) {
    return fail("release document: ", valid.error());
  }
  release.version = version->get<std::string>();
  // The check above saw the text as written; only then is one leading "v" dropped, so "v1.4.0" is
  // kept as "1.4.0".
  if (release.version.starts_with('v')) release.version.erase(0, 1);

  const Json* entry = &document;
  std::string where = "the document";
  // Once "platforms" exists, a "url" at the top level is not consulted, even when this platform
  // has no entry.
  if (const Json* platforms = find_member(document, "platforms"); platforms != nullptr) {
    entry = find_member(*platforms, platform);
    if (entry == nullptr || !entry->is_object()) {
      return fail("release document: no entry for platform " + std::string(platform));
    }
    where = "platform " + std::string(platform);
  }
  release.url = TRY(string_member(*entry, "url", where));
  const std::string signature = TRY(string_member(*entry, "signature", where));
  // Plain signature text is kept as it stands. Its colon is outside the base64 alphabet, so
  // encoded text cannot match this prefix.
  if (signature.starts_with("untrusted comment:")) {
    release.signature = signature;
  } else {
    Result<std::string> decoded = base64_decode(signature);
    if (!decoded) return fail("release document: \"signature\" is not base64");
    release.signature = std::move(*decoded);
  }
  return release;
}

}  // namespace skarnwold::selfupdate
