/*
 * Builds the object sources that the release check reads through. host_source tries the addresses
 * in order and sorts each answer into served, absent or failed; with_held_index wraps any source
 * and answers for index objects from disk when the stored bytes still match. Both return closures
 * that own what they captured, so a source may outlive the arguments it was made from.
 * read_held_index reads the same folder later, relying on the file names that the wrapper gave.
 */
#include "store/fetch.h"

#include <optional>
#include <utility>

#include "base/files.h"
#include "base/sha256.h"
#include "net/failure_text.h"
#include "outside/host_layout.h"

namespace skarnwold::store {
namespace fs = std::filesystem;

namespace {

bool is_missing(long status) {
  return status == 404 || status == 410;
}

// One address's failure as a line of the details: its technical part, led by the address unless
// it names it already.
std::string failure_line(const std::string& url, std::string_view failure) {
  std::string_view detail = details_part(failure);
  if (detail.empty()) detail = player_part(failure);
  // A failure that already reads "fetch URL: timed out" stays as it is; one from the caller's
  // check, which may not know the address, becomes "URL: " and its text.
  if (detail.find(url) != std::string_view::npos) return std::string(detail);
  return url + ": " + std::string(detail);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "; ") + line;
  return text;
}

}  // namespace

ObjectSource host_source(http::ClientOptions options, std::vector<std::string> addresses) {
  return [options = std::move(options), addresses = std::move(addresses)](
             std::string_view name, std::uint64_t limit,
             const ObjectCheck& check) -> Result<FoundObject> {
    std::optional<Error> first_failure;
    // What each address answered, in order, for the details.
    std::vector<std::string> answers;
    for (const std::string& address : addresses) {
      http::ClientOptions object_options = options;
      object_options.follow_redirects = true;
      object_options.max_body_bytes = limit;
      Result<http::Client> client = http::Client::create(object_options);
      // Returned at once, without trying the next address, because the client is made from the
      // options alone and not from the address.
      if (!client) return fail("client: ", client.error());
      const std::string url = address + std::string(name);
      http::HttpResult<http::Response> response = client->get(url);
      Error failure;
      if (!response) {
        failure = worded_failure(failure_kind(response.error()), {},
                                 "fetch " + url + ": " + response.error().message);
      } else if (is_missing(response->status)) {
        // A missing object is noted for the details but does not set first_failure, which is what
        // later separates absent from failed.
        answers.push_back(url + " returned " + http::status_text(response->status));
        continue;
      } else if (!http::is_success(response->status)) {
        failure = worded_failure(failure_kind_of_status(response->status), {},
                                 url + " returned " + http::status_text(response->status),
                                 response->status);
      } else if (Status checked = check ? check(response->body) : Status(); !checked) {
        // Damaged or not the one expected here; another address may hold it whole.
        failure = std::move(checked).error();
      } else {
        return FoundObject{.bytes = std::move(response->body)};
      }
      // Asked before the next address is tried, so that a cancelled call does not go on through
      // the remaining mirrors.
      if (is_cancelled(options.cancel)) return fail(failure);
      answers.push_back(failure_line(url, failure.message));
      if (!first_failure) first_failure = std::move(failure);
    }
    // Absent needs every address to have said so: 404 and 410 give absent, while 404 and 503 give
    // the 503 as a failure. An empty address list also ends here, with an empty text.
    if (!first_failure) return FoundObject{.absent = joined(answers)};
    // A single answer is the first failure itself, whose message already carries its details.
    if (answers.size() == 1) return fail(*first_failure);
    // The player reads the sentence of the first failure, and the details list every address's
    // answer, the missing ones included.
    return fail(std::string(player_part(first_failure->message)) + std::string(details_marker) +
                    joined(answers),
                first_failure->kind);
  };
}

ObjectSource with_held_index(ObjectSource source, fs::path folder) {
  return [source = std::move(source), folder = std::move(folder)](
             std::string_view name, std::uint64_t limit,
             const ObjectCheck& check) -> Result<FoundObject> {
    if (!name.starts_with(host_layout::store_indexes)) return source(name, limit, check);
    // "patch/store/index/DIGEST.json.zst": the digest of the stored bytes leads the file name.
    const std::string file_name(name.substr(host_layout::store_indexes.size()));
    // "ab12.json.zst" gives "ab12"; a name without a dot is taken whole.
    const std::string digest = file_name.substr(0, file_name.find('.'));
    const fs::path held = folder / file_name;
    // A held copy must pass the same limit and check as a fetched one. If any condition fails, the
    // copy is ignored and the source is asked.
    if (Result<std::string> content = read_file(held);
        content && content->size() <= limit && same_sha256_hex(sha256_hex(*content), digest) &&
        (!check || check(*content))) {
      return FoundObject{.bytes = std::move(*content)};
    }
    FoundObject fetched = TRY(source(name, limit, check));
    // Bytes with another digest are still returned to the caller, but they are not kept, since the
    // file name would then promise the wrong content.
    if (fetched.bytes && same_sha256_hex(sha256_hex(*fetched.bytes), digest)) {
      std::error_code error;
      fs::create_directories(folder, error);
      // The other entries are removed only after the new index is written, so a failed write
      // leaves the earlier one in place.
      if (write_file_atomically(held, *fetched.bytes)) {
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
          if (entry->path().filename() != file_name) fs::remove(entry->path(), error);
        }
      }
    }
    return fetched;
  };
}

std::optional<HeldIndex> read_held_index(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string file_name = entry->path().filename().string();
    const std::string digest = file_name.substr(0, file_name.find('.'));
    // Names that do not begin with a digest are skipped before their content is read.
    if (!is_digest(digest)) continue;
    Result<std::string> content = read_file(entry->path());
    if (!content) continue;
    // No release is at hand to give the expected size, so the file's own length is passed and the
    // digest from its name has to prove the bytes. A file that fails is passed over, and the
    // search goes on.
    Result<Index> index = read_index_object(*content, content->size(), digest);
    if (index) return HeldIndex{.sha256 = digest, .index = *std::move(index)};
  }
  return std::nullopt;
}

}  // namespace skarnwold::store
