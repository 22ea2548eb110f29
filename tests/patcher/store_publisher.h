#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

// The operator's side of the signed chunk store in tests: a key pair made by the minisign program,
// and skarnwold-publish writing a client folder to a host folder with it.
namespace skarnwold::testing {

// Makes "key.pub" and "key.sec" (without a password) in `keys`.
inline void make_store_key_pair(const std::filesystem::path& keys) {
  ASSERT_EQ(run_program("/usr/bin/minisign", {"-G", "-W", "-p", (keys / "key.pub").string(), "-s",
                                              (keys / "key.sec").string()})
                .exit_code,
            0);
}

// Publishes `client` to the store in `host`, signed with the secret key in `keys`, with any
// further arguments of the publishing tool.
inline void publish_store(const std::filesystem::path& client, const std::filesystem::path& host,
                          const std::filesystem::path& keys, std::vector<std::string> extra = {}) {
  std::vector<std::string> arguments = {"store", client.string(), host.string(), "--key",
                                        (keys / "key.sec").string()};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  const ProgramRun run = run_program(SKARNWOLD_PUBLISH_PATH, arguments);
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

}  // namespace skarnwold::testing
