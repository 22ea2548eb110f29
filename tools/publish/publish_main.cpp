// skarnwold-publish: makes what the Skarnwold patch and status hosts serve to the launcher.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "main_guard.h"
#include "outside/host_layout.h"
#include "publish.h"
#include "publish_chunks.h"

namespace {
namespace fs = std::filesystem;
using namespace skarnwold;

// Printed on standard output by run() for a bare --help, and on standard error after the message
// by usage(). A command's name stands here, as a key of command_help and in a comparison in run(),
// so adding or renaming one means changing all three.
constexpr const char* overview = R"(usage: skarnwold-publish COMMAND ARGUMENTS...

Makes what the patch and status hosts serve to the launcher, under an output folder that the web
server publishes as its root.

commands:
  manifest      describe a client folder in OUTPUT/patch/manifest.json
  store         publish a client folder as the next signed release under OUTPUT/patch/store/
  pack-mod      pack a folder as OUTPUT/patch/mods/KEY.tar.gz
  pack-client   pack a client folder as OUTPUT/patch/client/skarnwold-client-v1.1.zip
  digest        write the SHA-256 of an archive beside it, as ARCHIVE.sha256
  status        write a server status document

"skarnwold-publish COMMAND --help" explains one command.
)";

// The help texts double as the list of known commands: run() refuses a name that is not a key
// here. A key that has no branch of its own in run() falls through to the status code at its end.
// The ranges and defaults quoted in the texts are plain words and do not follow the constants, so
// they change by hand.
const std::map<std::string, std::string> command_help = {
    {"manifest",
     R"(usage: skarnwold-publish manifest CLIENT OUTPUT --version TEXT --patch-url-base URL
                                   [--delete PATH]... [--threads N]

Hashes every file under CLIENT (on all cores) and writes OUTPUT/patch/manifest.json with the
version, the address under which the files of CLIENT are served (URL, without a final "/"), every
file sorted by path, and the paths the launcher should remove ("--delete", repeatable; relative
paths inside the game folder).
)"},
    {"store",
     R"(usage: skarnwold-publish store CLIENT OUTPUT --key SECRET_KEY [--pack KEY FOLDER]...
                                [--delete PATH]... [--keep N] [--expires-in-days N] [--threads N]
                                [--level N]

Publishes CLIENT as the next release of the signed chunk store under OUTPUT/patch/store/: cuts
every file into chunks, writes the chunks the store does not have yet (compressed with zstd), the
index, and last the release document, signed with the minisign secret key SECRET_KEY (its
password is asked at the terminal, or read as the first line of standard input). The release is
numbered one above the last and expires after N days (--expires-in-days, default 7): publish
again before then. Keeps the chunks of the last N releases (--keep, default 3) and removes older
ones. Prints what changed: files, new chunks, and their bytes before and after compression.

"--level N" compresses the chunks written now at zstd level N, 1 to 19 (default 15). A higher
level sends fewer bytes to every player and costs the operator publishing time (level 15 five
to ten times level 3's, about 10 MB/s on two cores; 19 twice 15's); the launcher unpacks every
level at about the same speed. Chunks already in the store keep the level they were written at.

"--pack KEY FOLDER" (repeatable) publishes the content of FOLDER as the mod pack KEY (its key in
the launcher's catalogue, such as swz_core) in the same release: its files are cut and stored as
the client's are, sharing their chunks, and the release names its index. A pack the last release
named and not given again keeps its last published form.
)"},
    {"pack-mod", R"(usage: skarnwold-publish pack-mod KEY FOLDER OUTPUT

Packs the content of FOLDER as OUTPUT/patch/mods/KEY.tar.gz (gzip-compressed tar), and writes
its SHA-256 beside it as KEY.tar.gz.sha256. KEY is the pack's key in the launcher's catalogue
(lower-case letters, digits, "_"), such as swz_core.
)"},
    {"pack-client", R"(usage: skarnwold-publish pack-client CLIENT OUTPUT

Packs the client folder CLIENT as OUTPUT/patch/client/skarnwold-client-v1.1.zip, every entry under
the top folder "everquest_rof2/"; Zip64 is used where sizes need it. Its SHA-256 is written beside
it as skarnwold-client-v1.1.zip.sha256.
)"},
    {"digest", R"(usage: skarnwold-publish digest ARCHIVE

Writes the SHA-256 of ARCHIVE beside it as ARCHIVE.sha256, one line as sha256sum writes it. The
launcher checks the client archive and each mod pack against this digest before unpacking them;
pack-client and pack-mod write it themselves, so this is for an archive made another way. Run it
again whenever the archive changes.
)"},
    {"status", R"(usage: skarnwold-publish status FILE --players N --uptime-seconds N [--host TEXT]

Writes the server status document (serve it as /status.json on the status host).
)"},
};

// For mistakes found before a command's own help applies: no command, an unknown one, or an option
// without its value. Exit status 2 marks misuse, as in run()'s bad(), while failed() returns 1.
int usage(const std::string& message) {
  std::fprintf(stderr, "skarnwold-publish: %s\n%s", message.c_str(), overview);
  return 2;
}

// For a well-formed command whose work failed. Help would not serve the operator here, so only the
// error's message is printed.
int failed(const Error& error) {
  std::fprintf(stderr, "skarnwold-publish: %s\n", error.message.c_str());
  return 1;
}

// Ends a command that wrote one main file. The path goes to standard output alone, while errors go
// to standard error, so a script can read it from there.
int done(const fs::path& written) {
  std::printf("%s\n", path_text(written).c_str());
  return 0;
}

// Positional arguments and "--name value" options ("--pack KEY FOLDER" takes two values, kept in
// that order); each option may repeat.
struct Arguments {
  // What is neither an option nor an option's value, in command-line order, without the program
  // and command names.
  std::vector<std::string> positional;
  // Keyed by name without the leading "--", values in the order given: "--delete a --delete b"
  // becomes "delete" with {a, b}.
  std::map<std::string, std::vector<std::string>> options;
  bool help = false;
};

// Splits the arguments without knowing which options a command takes; only() checks the names
// afterwards. The problem is written only when the result is empty. Reading starts at 2 because
// argv[0] is the program and argv[1] the command.
std::optional<Arguments> parse(int argc, char** argv, std::string* problem) {
  Arguments arguments;
  for (int index = 2; index < argc; ++index) {
    const std::string argument = argv[index];
    // Seen only where an argument begins: in "--key --help" the second word is the value of --key.
    // Parsing goes on after it, so a later option lacking its value is still reported.
    if (argument == "--help" || argument == "-h") {
      arguments.help = true;
    } else if (argument == "--pack") {
      // Both values must exist. For "store --pack swz_core" argc is 4 and index is 2, so 4 >= 4
      // refuses it; with a folder added argc is 5 and the pair is taken.
      if (index + 2 >= argc) {
        *problem = "--pack needs a KEY and a FOLDER";
        return std::nullopt;
      }
      // Each occurrence adds exactly two entries, so the list keeps an even length: "--pack a x
      // --pack b y" gives {a, x, b, y}. The increments also step over the values, so the loop does
      // not read them as arguments.
      arguments.options["pack"].push_back(argv[++index]);
      arguments.options["pack"].push_back(argv[++index]);
    } else if (argument.starts_with("--")) {
      if (index + 1 >= argc) {
        *problem = argument + " needs a value";
        return std::nullopt;
      }
      // The next argument is the value whatever it looks like, even with a leading "--". A
      // "--name=value" form is not split: the whole text becomes the name, which only() then
      // refuses.
      arguments.options[argument.substr(2)].push_back(argv[++index]);
    } else {
      arguments.positional.push_back(argument);
    }
  }
  return arguments;
}

// Empty both when the option is missing and when it is repeated. A caller for which a missing
// option is fine has to test for its presence first to tell the two apart.
std::optional<std::string> single(const Arguments& arguments, const std::string& name) {
  auto found = arguments.options.find(name);
  if (found == arguments.options.end() || found->second.size() != 1) return std::nullopt;
  return found->second.front();
}

// Accepts digits only, so signs, spaces and fractions give an empty result, as does an empty
// input, which lets it wrap single() directly. The 19-digit limit keeps std::stoull from throwing:
// the largest such number, 9999999999999999999, is below the 64-bit maximum of
// 18446744073709551615.
std::optional<std::uint64_t> number(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos ||
      text->size() > 19) {
    return std::nullopt;
  }
  return std::stoull(*text);
}

// Options other than `allowed` are mistakes worth reporting rather than ignoring.
bool only(const Arguments& arguments, std::initializer_list<std::string> allowed,
          std::string* problem) {
  // The map is sorted by name, so with several unknown options the alphabetically first is
  // reported, not the first one typed.
  for (const auto& [name, values] : arguments.options) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      *problem = "unknown option --" + name;
      return false;
    }
  }
  return true;
}

// The program; main() runs it under the guard.
int run(int argc, char** argv) {
  if (argc < 2) return usage("no command given");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(overview, stdout);
    return 0;
  }
  // Looked up before the arguments are parsed, so a mistyped command is reported ahead of any
  // trouble in what follows it.
  auto help = command_help.find(command);
  if (help == command_help.end()) return usage("unknown command " + command);
  std::string problem;
  std::optional<Arguments> arguments = parse(argc, argv, &problem);
  if (!arguments) return usage(problem);
  // Answered before options and positionals are checked, so "store --help" works without a client,
  // an output or a key.
  if (arguments->help) {
    std::fputs(help->second.c_str(), stdout);
    return 0;
  }
  // For misuse of a known command: prints that command's help instead of the general overview, and
  // returns 2 as usage() does.
  auto bad = [&](const std::string& message) {
    std::fprintf(stderr, "skarnwold-publish %s: %s\n%s", command.c_str(), message.c_str(),
                 help->second.c_str());
    return 2;
  };
  const std::vector<std::string>& positional = arguments->positional;

  if (command == "manifest") {
    if (!only(*arguments, {"version", "patch-url-base", "delete", "threads"}, &problem)) {
      return bad(problem);
    }
    const std::optional<std::string> version = single(*arguments, "version");
    const std::optional<std::string> url_base = single(*arguments, "patch-url-base");
    if (positional.size() != 2) return bad("expected CLIENT and OUTPUT");
    if (!version) return bad("--version is required once");
    if (!url_base) return bad("--patch-url-base is required once");
    publish::ManifestOptions options{
        .client = positional[0], .version = *version, .patch_url_base = *url_base};
    if (auto deletions = arguments->options.find("delete"); deletions != arguments->options.end()) {
      options.deletions = deletions->second;
    }
    // Presence is tested first so that leaving the option out keeps the default, while "--threads
    // 2 --threads 4" makes single() empty and is refused.
    if (arguments->options.contains("threads")) {
      const std::optional<std::uint64_t> threads = number(single(*arguments, "threads"));
      if (!threads || *threads == 0 || *threads > 256) return bad("--threads takes 1 to 256");
      options.threads = static_cast<unsigned>(*threads);
    }
    // Building comes before writing, so an error here returns without write_json having been
    // called.
    Result<Json> manifest = publish::build_manifest(options);
    if (!manifest) return failed(manifest.error());
    const fs::path file = fs::path(positional[1]) / host_layout::manifest;
    if (Status written = publish::write_json(file, *manifest); !written) {
      return failed(written.error());
    }
    return done(file);
  }

  if (command == "store") {
    if (!only(*arguments, {"key", "pack", "delete", "keep", "expires-in-days", "threads", "level"},
              &problem)) {
      return bad(problem);
    }
    if (positional.size() != 2) return bad("expected CLIENT and OUTPUT");
    const std::optional<std::string> key_file = single(*arguments, "key");
    if (!key_file) return bad("--key is required once");
    publish::StoreOptions options{.client = positional[0], .output = positional[1]};
    if (auto deletions = arguments->options.find("delete"); deletions != arguments->options.end()) {
      options.deletions = deletions->second;
    }
    if (auto packs = arguments->options.find("pack"); packs != arguments->options.end()) {
      // Steps through the flat list parse() built, two entries at a time: {a, x, b, y} is read at
      // 0 and 2, giving (a, x) and (b, y).
      for (std::size_t at = 0; at + 1 < packs->second.size(); at += 2) {
        if (!publish::is_pack_key(packs->second[at])) {
          return bad("not a pack key: " + packs->second[at]);
        }
        options.packs.emplace_back(packs->second[at], packs->second[at + 1]);
      }
    }
    if (arguments->options.contains("keep")) {
      const std::optional<std::uint64_t> keep = number(single(*arguments, "keep"));
      // Zero is refused because the count includes the release being published; 1 keeps that
      // release alone.
      if (!keep || *keep == 0 || *keep > 1000) return bad("--keep takes 1 to 1000");
      options.keep_releases = static_cast<unsigned>(*keep);
    }
    if (arguments->options.contains("expires-in-days")) {
      const std::optional<std::uint64_t> days = number(single(*arguments, "expires-in-days"));
      if (!days || *days == 0 || *days > 3660) return bad("--expires-in-days takes 1 to 3660");
      // Widened to 64 bits before multiplying. Seven days give 604800 seconds, and the limit of
      // 3660 days gives 316224000.
      options.lifetime_seconds = static_cast<std::int64_t>(*days) * 24 * 60 * 60;
    }
    if (arguments->options.contains("threads")) {
      const std::optional<std::uint64_t> threads = number(single(*arguments, "threads"));
      // Zero is StoreOptions' own mark for one thread per core; on the command line that is chosen
      // by leaving the option out.
      if (!threads || *threads == 0 || *threads > 256) return bad("--threads takes 1 to 256");
      options.threads = static_cast<unsigned>(*threads);
    }
    if (arguments->options.contains("level")) {
      const std::optional<std::uint64_t> level = number(single(*arguments, "level"));
      // The range is checked on the 64-bit value, before the cast to int, so a huge number cannot
      // shrink into a valid level.
      if (!level || *level < publish::lowest_chunk_level || *level > publish::highest_chunk_level) {
        return bad("--level takes a zstd level from " +
                   std::to_string(publish::lowest_chunk_level) + " to " +
                   std::to_string(publish::highest_chunk_level));
      }
      options.level = static_cast<int>(*level);
    }
    // Opened only after every argument check has passed, so the operator is not asked for a
    // password for a command that would then be refused.
    Result<minisign::SecretKey> key = publish::open_signing_key(*key_file);
    if (!key) return failed(key.error());
    // Read after the key is open, so time spent at the password prompt does not make the
    // publishing time stale. It must be set, as the default of 0 would mean 1970.
    options.now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    Result<publish::StoreReport> report = publish::publish_store(options, *key);
    if (!report) return failed(report.error());
    // A release is many files, so the report is printed here instead of a single path through
    // done().
    std::fputs(publish::describe(*report).c_str(), stdout);
    return 0;
  }

  if (command == "pack-mod") {
    // The empty list refuses every option; --help never reaches this point, because parse() keeps
    // it apart from the options.
    if (!only(*arguments, {}, &problem)) return bad(problem);
    if (positional.size() != 3) return bad("expected KEY, FOLDER and OUTPUT");
    // Checked before the key becomes part of the archive's path.
    if (!publish::is_pack_key(positional[0])) return bad("not a pack key: " + positional[0]);
    const fs::path archive = fs::path(positional[2]) / host_layout::mod_pack_archive(positional[0]);
    if (Status packed = publish::pack_mod(positional[1], archive); !packed) {
      return failed(packed.error());
    }
    return done(archive);
  }

  if (command == "pack-client") {
    if (!only(*arguments, {}, &problem)) return bad(problem);
    if (positional.size() != 2) return bad("expected CLIENT and OUTPUT");
    const fs::path archive = fs::path(positional[1]) / host_layout::client_archive;
    if (Status packed = publish::pack_client(positional[0], archive); !packed) {
      return failed(packed.error());
    }
    return done(archive);
  }

  if (command == "digest") {
    if (!only(*arguments, {}, &problem)) return bad(problem);
    if (positional.size() != 1) return bad("expected ARCHIVE");
    if (Status written = publish::write_archive_digest(positional[0]); !written) {
      return failed(written.error());
    }
    // Prints the path of the digest file, since the archive itself was there before.
    return done(host_layout::archive_digest(positional[0]));
  }

  // status
  if (!only(*arguments, {"players", "uptime-seconds", "host"}, &problem)) return bad(problem);
  // No test of the command is needed: it is a key of command_help, and every other key has
  // returned above.
  if (positional.size() != 1) return bad("expected FILE");
  const std::optional<std::uint64_t> players = number(single(*arguments, "players"));
  const std::optional<std::uint64_t> uptime = number(single(*arguments, "uptime-seconds"));
  // The count has to fit in 32 bits: 4294967295 is accepted and 4294967296 refused. A missing,
  // repeated or non-numeric value arrives as empty and gets the same message.
  if (!players || *players > 0xFFFFFFFFu) return bad("--players takes a whole number of players");
  if (!uptime) return bad("--uptime-seconds takes a whole number of seconds");
  const Json document = publish::status_document(
      {.players = *players, .uptime_seconds = *uptime, .host = single(*arguments, "host")});
  // The argument is the file itself, not an output root, so no host_layout path is appended to it.
  if (Status written = publish::write_json(positional[0], document); !written) {
    return failed(written.error());
  }
  return done(positional[0]);
}

}  // namespace

int main(int argc, char** argv) {
  return skarnwold::tools::run_guarded("skarnwold-publish", [&] { return run(argc, argv); });
}
