#pragma once

#include "base/cancel.h"
#include "base/result.h"
#include "base/tasks.h"
#include "records/events.h"

namespace skarnwold {

// Command: downloads the client archive from the patch host into "client-download.zip" in the data
// folder, streaming it to disk, then unpacks it into the data folder on the runtime's pool for
// blocking work and deletes it, with "setup-progress" events under the step "client". Fails with
// data_dir's text, "create data dir: ", "client: ", "download: ", "client download server returned
// <status>", "create zip: ", "write: ", "stream: ", the unpacking's texts (see
// extract_client_archive) or "extract task join: ". After a failure past the download's start the
// archive stays until the next call deletes it; files unpacked so far stay too. When `cancel` is
// set during the download, the call fails with download_cancelled_text and the archive's part
// stays for the next call to resume; unpacking, once begun, is not stopped.
//
// Where the build has a patch key, the client is installed from the signed store's release
// instead, and no archive or published digest is ever asked for (a host without a release fails
// the call, store/current.h): each file written from its chunks into the default game folder, with
// no archive stored and the game program last; a stopped install continues chunk by chunk, and the
// events count the bytes fetched. A refused release fails the call with its text.
Status download_base_client(const EventSink& events, TaskRuntime& tasks,
                            const CancelFlag* cancel = nullptr);

}  // namespace skarnwold
