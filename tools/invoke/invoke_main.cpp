// skarnwold-invoke COMMAND [ARGS_JSON]
//
// Runs one launcher command through the same dispatcher the window uses, without a window: for
// tests, benchmarks and server operators. Prints the answer's JSON on one line on standard output
// and exits 0; a failed command prints its error text as a JSON string on standard output and
// exits 1; an unknown command, an argument the command cannot decode or a bad ARGS_JSON prints the
// shell's text on standard error and exits 2. Each event the command sends is printed on standard
// error as one line {"event": NAME, "payload": PAYLOAD} as it happens. An exception that escapes
// all of that prints one line on standard error and exits 1.
#include <cstdio>
#include <future>
#include <mutex>
#include <string>

#include "base/json.h"
#include "commands/dispatcher.h"
#include "main_guard.h"

namespace {

void print_line(FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// The program; main() runs it under the guard.
int run(int argc, char** argv) {
  using namespace skarnwold;
  if (argc < 2 || argc > 3) {
    print_line(stderr, "usage: skarnwold-invoke COMMAND [ARGS_JSON]");
    return 2;
  }
  Json arguments = Json::object();
  if (argc == 3) {
    Result<Json> parsed = parse_json(argv[2]);
    if (!parsed || !parsed->is_object()) {
      print_line(stderr, "ARGS_JSON must be a JSON object" +
                             (parsed ? std::string() : ": " + parsed.error().message));
      return 2;
    }
    arguments = std::move(*parsed);
  }

  std::mutex output;
  // Joined before the program ends, so no worker outlives the answer it printed.
  TaskRuntime tasks(TaskRuntime::AtEnd::join);
  CommandContext context{
      .events =
          [&output](std::string_view event, const Json& payload) {
            Json line = Json::object();
            line["event"] = event;
            line["payload"] = payload;
            std::lock_guard lock(output);
            print_line(stderr, line.dump(-1, ' ', false, Json::error_handler_t::replace));
          },
      .tasks = &tasks,
  };

  std::promise<Answer> answered;
  std::future<Answer> answer = answered.get_future();
  const std::string name = argv[1];
  if (dispatch(name, arguments, context, [&answered](Answer reply) {
        answered.set_value(std::move(reply));
      }) == Dispatch::unknown) {
    print_line(stderr, unknown_command_text(name));
    return 2;
  }
  Answer reply = answer.get();
  std::lock_guard lock(output);
  switch (reply.kind) {
    case Answer::Kind::value:
      print_line(stdout, reply.value.dump(-1, ' ', false, Json::error_handler_t::replace));
      return 0;
    case Answer::Kind::error:
      print_line(stdout, Json(reply.error).dump(-1, ' ', false, Json::error_handler_t::replace));
      return 1;
    case Answer::Kind::argument_error:
      print_line(stderr, reply.error);
      return 2;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  return skarnwold::tools::run_guarded("skarnwold-invoke", [&] { return run(argc, argv); });
}
