// skarnwold-release: the release tool of the server's operator.
//
//   skarnwold-release make-key PUBLIC_KEY_FILE SECRET_KEY_FILE
//   skarnwold-release sign SECRET_KEY_FILE BUNDLE VERSION URL RELEASE_DOCUMENT [NOTES]
//
// make-key writes a new minisign key pair: the public key file and the secret key file, the latter
// protected by a password (typed twice at a terminal, or the first line of standard input) and
// readable only by its owner. It prints the value of the launcher's SKARNWOLD_UPDATE_PUBKEY
// setting. Neither file may exist already.
//
// sign writes two files and changes nothing else: it signs BUNDLE with the secret key
// (password as above), with VERSION and BUNDLE's file name in the signed trusted comment, writes
// the signature beside it as BUNDLE.minisig (the form `minisign -V` reads) and writes
// RELEASE_DOCUMENT, the JSON the update endpoint serves, offering VERSION at URL for this platform.
// The secret key is never printed or logged.
//
// Exit status 0 on success, 1 with a message on standard error otherwise.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "base/file_descriptor.h"
#include "base/files.h"
#include "base/json.h"
#include "base/minisign.h"
#include "base/text.h"
#include "main_guard.h"
#include "read_password.h"
#include "selfupdate/release.h"
#include "selfupdate/trusted_comment.h"
#include "selfupdate/version.h"

namespace {

using namespace skarnwold;
using namespace skarnwold::selfupdate;
using tools::read_password;

int failure(const std::string& text) {
  std::fprintf(stderr, "skarnwold-release: %s\n", text.c_str());
  return 1;
}

Status write_new_file(const std::string& path, std::string_view content, mode_t mode) {
  // O_EXCL: an existing key is never overwritten.
  SystemResult<FileDescriptor> file = FileDescriptor::open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!file) return fail(path + ": " + system_error_text(file.error()));
  SystemResult<void> written = file->write_all(content);
  if (!written) ::unlink(path.c_str());
  if (written) written = file->close();
  if (!written) return fail(path + ": " + system_error_text(written.error()));
  return {};
}

int make_key(const std::string& public_path, const std::string& secret_path) {
  if (path_exists(public_path)) return failure(public_path + ": already exists");
  if (path_exists(secret_path)) return failure(secret_path + ": already exists");
  Result<std::string> password = read_password("Password for the new secret key: ");
  if (!password) return failure(password.error().message);
  if (::isatty(STDIN_FILENO)) {
    Result<std::string> again = read_password("The same password again: ");
    if (!again || *again != *password) return failure("the passwords differ");
  }
  KeyPair pair = generate_key_pair();
  Result<std::string> secret = secret_key_file(pair.secret_key, *password);
  if (!secret) return failure(secret.error().message);
  if (Status written = write_new_file(secret_path, *secret, 0600); !written) {
    return failure(written.error().message);
  }
  if (Status written = write_new_file(public_path, public_key_file(pair.public_key), 0644);
      !written) {
    return failure(written.error().message);
  }
  std::printf("SKARNWOLD_UPDATE_PUBKEY=%s\n", update_key_setting(pair.public_key).c_str());
  return 0;
}

std::string rfc3339_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

int sign_release(const std::string& secret_path, const std::string& bundle_path,
                 const std::string& version, const std::string& url,
                 const std::string& document_path, const std::string& notes) {
  if (!parse_version(version)) return failure("invalid version: " + version);
  if (!url.starts_with("https://")) return failure("the bundle address must use https: " + url);
  Result<std::string> secret_text = read_file(secret_path);
  if (!secret_text) return failure(secret_path + ": " + secret_text.error().message);
  // The bundle is hashed as it is read, never held whole.
  const SystemResult<FileDescriptor> bundle = FileDescriptor::open(bundle_path, O_RDONLY);
  if (!bundle) return failure(bundle_path + ": " + system_error_text(bundle.error()));
  Result<std::string> password = read_password("Password of the secret key: ");
  if (!password) return failure(password.error().message);
  Result<SecretKey> key = open_secret_key_file(*secret_text, *password);
  if (!key) return failure(key.error().message);

  // The version and the file name are signed with the bundle: the launcher installs it only
  // as exactly this version.
  const std::string file_name = std::filesystem::path(bundle_path).filename().string();
  const auto timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const std::string trusted =
      release_trusted_comment(static_cast<std::uint64_t>(timestamp), version, file_name);
  Result<std::string> signed_bundle = sign_file(*key, bundle->get(), trusted);
  if (!signed_bundle) return failure(bundle_path + ": " + signed_bundle.error().message);
  const std::string& signature = *signed_bundle;

  Json document = Json::object();
  document["version"] = version.starts_with('v') ? version.substr(1) : version;
  if (!notes.empty()) document["notes"] = notes;
  document["pub_date"] = rfc3339_now();
  Json entry = Json::object();
  entry["url"] = url;
  entry["signature"] = base64_encode(signature);
  document["platforms"] = Json::object();
  document["platforms"][std::string(platform_name())] = entry;

  if (Status written = write_file_atomically(bundle_path + ".minisig", signature); !written) {
    return failure(bundle_path + ".minisig: " + written.error().message);
  }
  if (Status written = write_file_atomically(document_path, document.dump(2) + "\n"); !written) {
    return failure(document_path + ": " + written.error().message);
  }
  return 0;
}

// The program; main() runs it under the guard.
int run(int argc, char** argv) {
  const std::string usage =
      "usage: skarnwold-release make-key PUBLIC_KEY_FILE SECRET_KEY_FILE\n"
      "       skarnwold-release sign SECRET_KEY_FILE BUNDLE VERSION URL RELEASE_DOCUMENT [NOTES]";
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "make-key" && argc == 4) return make_key(argv[2], argv[3]);
  if (verb == "sign" && (argc == 7 || argc == 8)) {
    return sign_release(argv[2], argv[3], argv[4], argv[5], argv[6], argc == 8 ? argv[7] : "");
  }
  std::fprintf(stderr, "%s\n", usage.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  return skarnwold::tools::run_guarded("skarnwold-release", [&] { return run(argc, argv); });
}
