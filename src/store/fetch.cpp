#include "store/fetch.h"

#include <optional>
#include <utility>

#include "base/failure_text.h"
#include "base/files.h"
#include "base/sha256.h"
#include "outside/host_layout.h"

namespace skarnwold::store {
namespace fs = std::filesystem;

namespace {

bool is_missing(long status) {
  return status == 404 || status == 410;
}

}  // namespace

ObjectSource host_source(http::ClientOptions options, std::vector<std::string> addresses) {
  return [options = std::move(options), addresses = std::move(addresses)](
             std::string_view name, std::uint64_t limit) -> Result<std::optional<std::string>> {
    std::optional<std::string> first_failure;
    for (const std::string& address : addresses) {
      http::ClientOptions object_options = options;
      object_options.follow_redirects = true;
      object_options.max_body_bytes = limit;
      Result<http::Client> client = http::Client::create(object_options);
      if (!client) return fail("client: " + client.error().message);
      const std::string url = address + std::string(name);
      http::HttpResult<http::Response> response = client->get(url);
      std::optional<std::string> failure;
      if (!response) {
        failure = failure_text(failure_kind(response.error()), {},
                               "fetch " + url + ": " + response.error().message);
      } else if (is_missing(response->status)) {
        continue;
      } else if (!http::is_success(response->status)) {
        failure = failure_text(failure_kind_of_status(response->status), {},
                               url + " returned " + http::status_text(response->status),
                               response->status);
      } else {
        return std::optional<std::string>(std::move(response->body));
      }
      if (is_cancelled(options.cancel)) return fail(*failure);
      if (!first_failure) first_failure = std::move(failure);
    }
    if (first_failure) return fail(*first_failure);
    return std::nullopt;
  };
}

ObjectSource with_held_index(ObjectSource source, fs::path folder) {
  return [source = std::move(source), folder = std::move(folder)](
             std::string_view name, std::uint64_t limit) -> Result<std::optional<std::string>> {
    if (!name.starts_with(host_layout::store_indexes)) return source(name, limit);
    // "patch/store/index/DIGEST.json.zst": the digest of the stored bytes leads the file name.
    const std::string file_name(name.substr(host_layout::store_indexes.size()));
    const std::string digest = file_name.substr(0, file_name.find('.'));
    const fs::path held = folder / file_name;
    if (Result<std::string> content = read_file(held);
        content && content->size() <= limit && same_sha256_hex(sha256_hex(*content), digest)) {
      return std::optional<std::string>(std::move(*content));
    }
    std::optional<std::string> fetched = TRY(source(name, limit));
    if (fetched && same_sha256_hex(sha256_hex(*fetched), digest)) {
      std::error_code error;
      fs::create_directories(folder, error);
      if (write_file_atomically(held, *fetched)) {
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
          if (entry->path().filename() != file_name) fs::remove(entry->path(), error);
        }
      }
    }
    return fetched;
  };
}

}  // namespace skarnwold::store
