#pragma once

#include <chrono>

#include "base/download.h"
#include "base/http.h"

// The settings of every download to a file, in the shapes the shared download path takes.
namespace skarnwold::settings {

// A client for one kind of download: its total time limit per request, the CA bundle and the
// stall time.
http::ClientOptions download_client_options(std::chrono::milliseconds total_timeout);

// Retries from the retry delay on.
RetryPolicy download_retry_policy();

}  // namespace skarnwold::settings
