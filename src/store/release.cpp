/*
 * Writes, reads and judges signed release documents, and keeps a state file with the highest
 * release accepted for each key. check_release drives the whole path: it asks a source for the
 * document, verifies the signature, then the expiry and the remembered version, fetches the index
 * that the release names, and records the release last. The checks are handed to the source as
 * callbacks, so a source that asks several addresses can turn one answer down and go on. The state
 * file is read afresh for each check and each acceptance.
 */
#include "store/release.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "net/failure_text.h"
#include "outside/host_layout.h"

namespace skarnwold::store {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view untrusted_comment = "patch release from skarnwold-publish";

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    // The high half goes first, so the byte 0xa3 becomes "a3". The state file's keys are spelled
    // this way, and another spelling would miss the records already stored.
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// {"name": NAME, "size": N, "sha256": DIGEST}, where NAME is always the object the digest gives,
// so that a signed release can point at nothing else.
Result<IndexReference> read_index_reference(const Json& reference, const std::string& whose) {
  const Json* size = find_member(reference, "size");
  const Json* digest = find_member(reference, "sha256");
  const Json* name = find_member(reference, "name");
  // A missing member, a negative number and a fraction all end here, before the value is read as
  // unsigned.
  if (size == nullptr || !size->is_number_unsigned() ||
      size->get<std::uint64_t>() > index_object_size_limit) {
    return fail("release: " + whose + " \"size\" is not a whole number up to 64 MiB");
  }
  if (digest == nullptr || !digest->is_string() || !is_digest(digest->get<std::string>())) {
    return fail("release: " + whose + " \"sha256\" is not a SHA-256 digest");
  }
  IndexReference read{.size = size->get<std::uint64_t>(), .sha256 = digest->get<std::string>()};
  // Compared after the digest has been checked, because the expected name is built from it.
  if (name == nullptr || !name->is_string() ||
      name->get<std::string>() != host_layout::store_index(read.sha256)) {
    return fail("release: " + whose + " \"name\" is not its digest's object");
  }
  return read;
}

// Builds the name with the same host_layout call that read_index_reference compares against, so
// what is written here passes that check.
Json index_reference_json(std::uint64_t size, const std::string& sha256) {
  return {{"name", host_layout::store_index(sha256)}, {"size", size}, {"sha256", sha256}};
}

// Knows nothing of signatures: the caller decides whether the body has been verified. The first
// member that does not fit ends the reading, and no partly filled release gets out.
Result<Release> read_body(std::string_view body) {
  auto unreadable = [](std::string_view what) { return fail("release: " + std::string(what)); };
  Result<Json> document = parse_json_unique_members(body);
  if (!document) return unreadable(document.error().message);
  if (!document->is_object()) return unreadable("the signed body is not a JSON object");
  const Json* version = find_member(*document, "version");
  const Json* published = find_member(*document, "published");
  const Json* expires = find_member(*document, "expires");
  const Json* index = find_member(*document, "index");
  if (version == nullptr || !version->is_number_unsigned()) {
    return unreadable("\"version\" is not a whole number");
  }
  Release release{.version = version->get<std::uint64_t>()};
  // Both times go through the same steps. A missing member, one that is not a string and a
  // malformed time all leave `seconds` empty and give the same message.
  for (auto [value, target, name] : {std::tuple{published, &release.published, "published"},
                                     std::tuple{expires, &release.expires, "expires"}}) {
    std::optional<std::int64_t> seconds;
    if (value != nullptr && value->is_string())
      seconds = parse_rfc3339_utc(value->get<std::string>());
    if (!seconds) return unreadable("\"" + std::string(name) + "\" is not an RFC 3339 UTC time");
    *target = *seconds;
  }
  if (index == nullptr || !index->is_object()) return unreadable("\"index\" is not an object");
  const IndexReference client = TRY(read_index_reference(*index, "the index's"));
  release.index_size = client.size;
  release.index_sha256 = client.sha256;
  // A body without "packs" leaves the map empty, while one whose "packs" is anything but an object
  // is refused.
  if (const Json* packs = find_member(*document, "packs"); packs != nullptr) {
    if (!packs->is_object()) return unreadable("\"packs\" is not an object");
    for (const auto& [key, pack] : packs->items()) {
      if (!is_pack_key(key)) return unreadable("\"" + key + "\" is not a pack key");
      if (!pack.is_object()) return unreadable("the pack \"" + key + "\" is not an object");
      release.packs[key] = TRY(read_index_reference(pack, "the pack \"" + key + "\"'s"));
    }
  }
  return release;
}

struct Envelope {
  std::string body;
  std::string signature;
};

// Splits the document without looking inside the body, which stays the exact text that was signed,
// so that the signature can be checked before the body is parsed.
Result<Envelope> read_envelope(std::string_view document) {
  Result<Json> parsed = parse_json_unique_members(document);
  if (!parsed) return fail("release: ", parsed.error());
  const Json* body = find_member(*parsed, "release");
  const Json* signature = find_member(*parsed, "signature");
  if (body == nullptr || !body->is_string() || signature == nullptr || !signature->is_string()) {
    return fail("release: not a signed release document");
  }
  return Envelope{body->get<std::string>(), signature->get<std::string>()};
}

}  // namespace

bool is_pack_key(std::string_view key) {
  // The test for an empty key is needed because all_of is true for an empty range. "mod_1" passes;
  // "Mod" and "a-b" do not.
  return !key.empty() && key.size() <= 64 &&
         std::all_of(key.begin(), key.end(), [](char character) {
           return (character >= 'a' && character <= 'z') ||
                  (character >= '0' && character <= '9') || character == '_';
         });
}

std::string rfc3339_utc(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::optional<std::int64_t> parse_rfc3339_utc(std::string_view text) {
  // Exactly "YYYY-MM-DDTHH:MM:SSZ": one spelling, so that a signed time reads one way only.
  static constexpr std::string_view pattern = "0000-00-00T00:00:00Z";
  // The equal length keeps every index below within the text, in this loop and in `number`.
  if (text.size() != pattern.size()) return std::nullopt;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const bool digit = text[at] >= '0' && text[at] <= '9';
    // A "0" in the pattern stands for any digit; every other character must match exactly, so a
    // lower-case "t" or "z" is refused.
    if (pattern[at] == '0' ? !digit : text[at] != pattern[at]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t index = at; index < at + length; ++index)
      value = value * 10 + (text[index] - '0');
    return value;
  };
  std::tm parts{};
  // tm counts years from 1900 and months from 0: "2026-12" gives 126 and 11.
  parts.tm_year = number(0, 4) - 1900;
  parts.tm_mon = number(5, 2) - 1;
  parts.tm_mday = number(8, 2);
  parts.tm_hour = number(11, 2);
  parts.tm_min = number(14, 2);
  parts.tm_sec = number(17, 2);
  // Copied first because timegm rewrites its argument. The comparison below needs the fields as
  // they were spelled.
  const std::tm asked = parts;
  const std::time_t seconds = ::timegm(&parts);
  // timegm normalises "02-30" into March: a date that moved did not exist.
  if (parts.tm_year != asked.tm_year || parts.tm_mon != asked.tm_mon ||
      parts.tm_mday != asked.tm_mday || parts.tm_hour != asked.tm_hour ||
      parts.tm_min != asked.tm_min || parts.tm_sec != asked.tm_sec) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(seconds);
}

std::string write_release_document(const Release& release, const minisign::SecretKey& key) {
  Json document{{"version", release.version},
                {"published", rfc3339_utc(release.published)},
                {"expires", rfc3339_utc(release.expires)},
                {"index", index_reference_json(release.index_size, release.index_sha256)}};
  // Left out when empty, so that a release without packs reads as it always did.
  if (!release.packs.empty()) {
    Json& packs = document["packs"] = Json::object();
    for (const auto& [pack_key, pack] : release.packs) {
      packs[pack_key] = index_reference_json(pack.size, pack.sha256);
    }
  }
  // Serialised once, and this same string is both signed and embedded. Dumping the JSON a second
  // time for either use could let the two differ by a byte and break the signature.
  const std::string body = document.dump();
  // For version 7 published at 1000 this is "timestamp:1000", a tab and "patch-release:7". Reading
  // a release takes both values from the body instead.
  const std::string trusted = "timestamp:" + std::to_string(release.published) +
                              "\tpatch-release:" + std::to_string(release.version);
  return Json{{"release", body},
              {"signature", minisign::sign(key, body, trusted, untrusted_comment)}}
             .dump(2) +
         "\n";
}

Result<Release> read_release_document(std::string_view document, const minisign::PublicKey& key) {
  const Envelope envelope = TRY(read_envelope(document));
  // Verified over the string as it came out of the envelope, and before read_body gives any of its
  // members a meaning.
  if (!minisign::verify_signature(key, envelope.signature, envelope.body)) {
    return fail(
        "The patch server's release is not signed by this server's key. The server may be "
        "misconfigured or tampered with.");
  }
  return read_body(envelope.body);
}

Result<Release> read_release_document_unchecked(std::string_view document) {
  // The envelope must still hold a signature string, though its content is not looked at.
  return read_body(TRY(read_envelope(document)).body);
}

Status check_not_expired(const Release& release, std::int64_t now) {
  // The expiry second itself already counts as expired: with `expires` at 1000, 999 passes and
  // 1000 is refused.
  if (now < release.expires) return {};
  // "2026-12-23T10:00:00Z" as "2026-12-23 10:00 UTC".
  const auto readable = [](std::int64_t seconds) {
    const std::string time = rfc3339_utc(seconds);
    // Characters 0 to 9 are the date and 11 to 15 the hours and minutes; the "T" and the seconds
    // are dropped.
    return time.substr(0, 10) + " " + time.substr(11, 5) + " UTC";
  };
  // A computer whose clock runs ahead finds every release expired, and only its own date tells the
  // player that the fault may be theirs.
  return fail("The patch server's release expired on " + readable(release.expires) +
              ", and this computer's clock says it is " + readable(now) +
              ". If that is not the right date and time, correct the computer's clock and press "
              "Retry; otherwise the server may be out of date or tampered with.");
}

namespace {

// The state file's record of every key's highest release; empty when missing or unreadable.
Json accepted_state(const fs::path& state_file) {
  // A file that cannot be read, does not parse or is not an object ends in the same empty object,
  // so callers have no error to handle and hold_against finds no record.
  if (Result<std::string> text = read_file(state_file); text) {
    if (Result<Json> parsed = parse_json(*text); parsed && parsed->is_object()) return *parsed;
  }
  return Json::object();
}

// The refusal of `release` against the highest accepted one in `state`, if any; `newer` says
// whether it raises the floor.
Status hold_against(const Release& release, const Json& state, const std::string& key_name,
                    bool& newer) {
  // Set before the early returns: without a usable record for this key, any release raises the
  // floor and has to be written down.
  newer = true;
  const Json* known = find_member(state, key_name);
  if (known == nullptr || !known->is_object()) return {};
  const Json* version = find_member(*known, "version");
  const Json* index = find_member(*known, "index");
  if (version == nullptr || !version->is_number_unsigned()) return {};
  const std::uint64_t highest = version->get<std::uint64_t>();
  // With 7 remembered, 6 is refused here, 7 goes on to the index comparison below, and 8 passes
  // with `newer` still true.
  if (release.version < highest) {
    // Most often a cache that still holds the document from before the last publish.
    return fail(std::string(older_release_lead) +
                " than this launcher already has. This happens for a few minutes after the "
                "server publishes an update, while its copies catch up: press Retry in a minute. "
                "If it lasts, the server may be out of date or tampered with.\n\nDetails: the "
                "server offers release " +
                std::to_string(release.version) + "; release " + std::to_string(highest) +
                " was accepted from it before.");
  }
  if (release.version == highest) {
    newer = false;
    // A record that lacks its index cannot confirm the same version, so that case is refused as
    // well.
    if (index != nullptr && index->is_string() && *index == release.index_sha256) return {};
    return fail("The patch server's release " + std::to_string(release.version) +
                " names another index than the release " + std::to_string(highest) +
                " this launcher accepted from it. The server may be tampered with.");
  }
  return {};
}

}  // namespace

Status check_accepted(const Release& release, const minisign::PublicKey& key,
                      const fs::path& state_file) {
  // Required by hold_against and then dropped, since nothing is remembered here.
  bool newer = false;
  return hold_against(release, accepted_state(state_file), hex(key.key_id), newer);
}

Status accept_release(const Release& release, const minisign::PublicKey& key,
                      const fs::path& state_file) {
  const std::string key_name = hex(key.key_id);
  // The whole document is loaded and written back, so the records of other keys survive when this
  // key's entry is replaced.
  Json state = accepted_state(state_file);
  bool newer = false;
  TRY_STATUS(hold_against(release, state, key_name, newer));
  // The same release again leaves the file untouched, so repeated checks cost no write.
  if (!newer) return {};
  state[key_name] = {{"version", release.version}, {"index", release.index_sha256}};
  if (Status written = write_file_atomically(state_file, state.dump(2) + "\n"); !written) {
    return fail("remember release: ", written.error());
  }
  return {};
}

ObjectSource folder_source(fs::path root) {
  // The function owns its copy of the root, so it can outlive the caller's path.
  return [root = std::move(root)](std::string_view name, std::uint64_t limit,
                                  const ObjectCheck& check) -> Result<FoundObject> {
    const fs::path file = root / name;
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    // Only a missing file counts as absent, which callers report in their own words. Any other
    // failure, such as a denied permission, is an error.
    if (error == std::errc::no_such_file_or_directory) {
      return FoundObject{.absent = path_text(file) + ": no such file"};
    }
    if (error) return fail("read " + path_text(file) + ": " + error.message());
    // Decided from the size alone, before an oversized file is loaded into memory.
    if (size > limit)
      return fail("read " + path_text(file) + ": larger than " + std::to_string(limit) + " bytes");
    Result<std::string> content = read_file(file);
    if (!content) return fail("read " + path_text(file) + ": ", content.error());
    if (check) TRY_STATUS(check(*content));
    return FoundObject{.bytes = std::move(*content)};
  };
}

Result<CheckedRelease> check_release(const ObjectSource& source, const minisign::PublicKey& key,
                                     std::int64_t now, const fs::path& state_file,
                                     const IndexKnown& known) {
  // Each address's document is judged whole before the next is asked: a cache that holds an
  // older, expired or damaged one does not stop the check while another address has it right.
  std::optional<Release> offered;
  const ObjectCheck acceptable_release = [&](std::string_view bytes) -> Status {
    const Release release = TRY(read_release_document(bytes, key));
    TRY_STATUS(check_not_expired(release, now));
    TRY_STATUS(check_accepted(release, key, state_file));
    // Reached only when the signature, expiry and version checks have all passed, so `offered`
    // never holds a refused release.
    offered = release;
    return {};
  };
  const FoundObject document =
      TRY(source(host_layout::store_release, release_document_size_limit, acceptable_release));
  if (!document.bytes) {
    return fail(std::string(no_signed_release_text) + std::string(details_marker) +
                document.absent);
  }
  // Relies on the source having run the check on the bytes it returns, as folder_source does: only
  // the check fills `offered`.
  const Release release = *offered;
  // The caller vouches for the index, so the release is remembered at once, and the result keeps
  // its empty index with `index_read` false.
  if (known && known(release)) {
    TRY_STATUS(accept_release(release, key, state_file));
    return CheckedRelease{.release = release};
  }
  std::optional<Index> index;
  const ObjectCheck signed_index = [&](std::string_view bytes) -> Status {
    // Size and digest both come from the signed release, so the index is held to what the
    // signature covers whichever address served it.
    index = TRY(read_index_object(bytes, release.index_size, release.index_sha256));
    return {};
  };
  const FoundObject object =
      TRY(source(host_layout::store_index(release.index_sha256), release.index_size, signed_index));
  if (!object.bytes) {
    return fail("The patch server's release " + std::to_string(release.version) +
                " names an index it does not have. The server may be damaged or out of date.");
  }
  // Remembered only once its index proved whole: a release that cannot be used never raises the
  // floor.
  TRY_STATUS(accept_release(release, key, state_file));
  return CheckedRelease{.release = release, .index = std::move(*index), .index_read = true};
}

}  // namespace skarnwold::store
