#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "net/download.h"
#include "net/http.h"

// The settings of every download to a file, in the shapes the shared download path takes.
namespace skarnwold::settings {

// A client for one kind of download: its total time limit per request, the CA bundle and the
// stall time.
http::ClientOptions download_client_options(std::chrono::milliseconds total_timeout);

// Retries from the retry delay on.
RetryPolicy download_retry_policy();

// The base addresses of the signed chunk store in the order they are tried: the patch host, then
// each mirror of the mirrors setting. Every one ends in "/".
std::vector<std::string> patch_addresses();

}  // namespace skarnwold::settings
