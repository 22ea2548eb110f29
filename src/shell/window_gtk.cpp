// The window on GTK 3 and WebKitGTK 4.1. Everything here runs on the GTK thread except quit(),
// send_event() and the reply path, which hand their work to it with g_idle_add.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "outside/settings.h"
#include "shell/page_guard.h"
#include "shell/platform.h"
#include "shell/window_look_gtk.h"

// Two functions of <gdk/gdkx.h>, declared here because that header brings Xlib's macros (Status,
// Bool, None) into every name that follows it.
extern "C" {
GType gdk_x11_window_get_type(void);
guint32 gdk_x11_get_server_time(GdkWindow* window);
}

namespace skarnwold {
namespace {

constexpr const char* scheme = "skarnwold";
constexpr const char* channel_name = "skarnwoldShell";
// How long the page has to say that it shows the quit question before the window asks itself.
constexpr guint page_quit_answer_ms = 1500;
// How long the view may stay hidden over the title card while the page has not painted.
constexpr guint page_painted_at_most_ms = 5000;

// Runs `work` on the GTK thread, after what was posted before it.
void post_to_ui(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

struct Window::State {
  WindowSpec spec;
  std::span<const PageAsset> assets;
  std::string interface_script;
  // Put before every message of the top frame (see frame_guard_script).
  std::string frame_token = random_token();
  MessageHandler handler;
  std::function<std::string()> close_question;
  GtkWidget* window = nullptr;
  // Beneath the view: the masthead until the page paints (see title_card).
  GtkWidget* title_card = nullptr;
  WebKitWebView* view = nullptr;
  // The launcher's own quit question while it shows, or null.
  GtkWidget* question = nullptr;
  // The quit question last put to the page, and whether the page said it shows it.
  std::uint64_t quit_question_number = 0;
  bool page_asks_quit = false;
  std::string quit_text;
  guint quit_fallback = 0;
  // Shows the view should the page never say it painted (see on_painted).
  guint painted_fallback = 0;
  // Set on the GTK thread when the window goes away; later events and replies are dropped.
  std::atomic<bool> closed = false;

  ~State() {
    for (const guint source : {quit_fallback, painted_fallback}) {
      if (source != 0) g_source_remove(source);
    }
  }

  static void serve(WebKitURISchemeRequest* request, gpointer data);
  static void on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_question_answered(GtkDialog* dialog, gint response, gpointer data);

  // Runs a script of the shell's own (an event, a reply) in the page, if the page is the
  // launcher's. Its result is not asked for.
  void run_script(const std::string& script);
  void ask_own_quit_question();
  void on_quit_answer(std::uint64_t number, const std::string& answer);
};

void Window::State::run_script(const std::string& script) {
  if (closed) return;
  const char* shown = webkit_web_view_get_uri(view);
  if (shown == nullptr || !is_own_address(shown)) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean Window::State::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->question != nullptr) {
    gtk_window_present(GTK_WINDOW(state->question));
    return TRUE;
  }
  const std::string text = state->close_question ? state->close_question() : "";
  if (text.empty()) return FALSE;
  // The page asks in its own dialog when it can. Each close asks anew under a new number, so that a
  // page whose dialog was lost or which stopped answering still leads to a question here.
  state->quit_text = text;
  state->page_asks_quit = false;
  ++state->quit_question_number;
  state->run_script(
      quit_question_script(state->quit_question_number, quit_question_title, state->quit_text));
  if (state->quit_fallback != 0) g_source_remove(state->quit_fallback);
  state->quit_fallback = g_timeout_add(
      page_quit_answer_ms,
      [](gpointer waited) -> gboolean {
        auto* waiting = static_cast<State*>(waited);
        waiting->quit_fallback = 0;
        if (!waiting->page_asks_quit) waiting->ask_own_quit_question();
        return G_SOURCE_REMOVE;
      },
      state);
  return TRUE;
}

void Window::State::on_quit_answer(std::uint64_t number, const std::string& answer) {
  if (number != quit_question_number || question != nullptr) return;
  if (answer == "shown") {
    page_asks_quit = true;
    if (quit_fallback != 0) g_source_remove(quit_fallback);
    quit_fallback = 0;
  } else if (answer == "quit") {
    // The window's "destroy" ends the event loop.
    gtk_widget_destroy(window);
  } else {
    page_asks_quit = false;
  }
}

void Window::State::ask_own_quit_question() {
  const std::string title(quit_question_title);
  question = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                    GTK_BUTTONS_NONE, "%s", title.c_str());
  GtkDialog* dialog = GTK_DIALOG(question);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", quit_text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_buttons(dialog, "_Keep running", GTK_RESPONSE_CANCEL, "_Quit", GTK_RESPONSE_ACCEPT,
                         nullptr);
  // Enter and Escape both keep the work: quitting takes a deliberate choice.
  gtk_dialog_set_default_response(dialog, GTK_RESPONSE_CANCEL);
  g_signal_connect(dialog, "response", G_CALLBACK(&State::on_question_answered), this);
  gtk_widget_show_all(question);
}

void Window::State::on_question_answered(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<State*>(data);
  state->question = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // The window's "destroy" ends the event loop.
  if (response == GTK_RESPONSE_ACCEPT) gtk_widget_destroy(state->window);
}

void Window::State::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                          gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, settings::product_name);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver asks for a browsing context: it gets the one view the window has, page and all.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer state) -> WebKitWebView* {
                     return static_cast<State*>(state)->view;
                   }),
                   data);
}

void Window::State::serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<State*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_own_address(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown page address");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  char* decoded = g_uri_unescape_string(raw_path != nullptr ? raw_path : "/", nullptr);
  const std::string path = decoded != nullptr ? decoded : "/";
  g_free(decoded);

  std::optional<ServedAsset> found = find_page_asset(state->assets, path);
  if (!found) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the page is not part of this build");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live as long as the program: the stream reads them in place.
  const std::string_view content = found->asset->content;
  GInputStream* stream = g_memory_input_stream_new_from_data(
      content.data(), static_cast<gssize>(content.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(content.size()));
  webkit_uri_scheme_response_set_content_type(response, found->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void Window::State::on_painted(WebKitUserContentManager* manager, WebKitJavascriptResult*,
                               gpointer data) {
  auto* state = static_cast<State*>(data);
  gtk_widget_set_opacity(GTK_WIDGET(state->view), 1.0);
  // Called by its own timer too, which ends by returning G_SOURCE_REMOVE; from the page's
  // message the timer is no longer needed.
  if (state->painted_fallback != 0 && manager != nullptr) g_source_remove(state->painted_fallback);
  state->painted_fallback = 0;
}

gboolean Window::State::on_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<State*>(data);
  // The channel's reply is given before this returns, and nothing of the message's script context
  // is kept: the engine may release that context once the signal is over, and a value made in it
  // later, on another turn of the main loop, was made in a context already being torn down (the
  // window died of it in the engine's string table). Answers that take longer go to the page by the
  // message's number through a script of their own (answer_script), like events.
  auto reply_now = [value, reply](const std::string& text) {
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  };
  // Only the launcher's own page may use the bridge: a page from anywhere else (which the window
  // should never show), or a frame inside the page, is answered with a refusal and reaches
  // nothing.
  const char* shown = webkit_web_view_get_uri(state->view);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string message = text != nullptr ? text : "";
  g_free(text);
  if (shown == nullptr || !is_own_address(shown) || text == nullptr ||
      !message.starts_with(state->frame_token) || !state->handler) {
    reply_now(failure_reply("refused: only the launcher's page may call the launcher"));
    return TRUE;
  }
  message.erase(0, state->frame_token.size());
  const std::optional<std::uint64_t> id = message_id(message);
  if (!id) {
    reply_now(failure_reply("malformed message from the page"));
    return TRUE;
  }
  reply_now("");
  state->handler(message, [state, id = *id](std::string reply_text) {
    post_to_ui([state, script = answer_script(id, reply_text)] { state->run_script(script); });
  });
  return TRUE;
}

gboolean Window::State::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_address(target)) {
    return FALSE;
  }
  // The window never leaves the page and never opens a second window. A web link the player
  // clicked opens in the browser instead; anything else is dropped. A user gesture alone is not
  // enough: the engine runs the window's own scripts (answers, events) as if the player had acted,
  // so a navigation the page makes while it handles an answer would count as one.
  const bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (clicked && is_web_address(target)) (void)open_in_browser(target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

Window::Window(std::unique_ptr<State> state) : state_(std::move(state)) {}

Window::~Window() = default;

Result<std::unique_ptr<Window>> Window::create(const WindowSpec& spec,
                                               std::span<const PageAsset> assets,
                                               std::span<const PageAsset> icons,
                                               std::string interface_script) {
  // The identifier names the program to the window system (WM_CLASS, desktop file matching).
  const std::string identifier = settings::app_identifier();
  g_set_prgname(identifier.c_str());
  g_set_application_name(settings::product_name);
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open display");
  // GDK would capitalise the class ("Org.skarnwold.launcher"); docks match WM_CLASS against the
  // desktop entry's name, so both parts are the identifier as it stands.
  gdk_set_program_class(identifier.c_str());
  auto state = std::make_unique<State>();
  state->spec = spec;
  state->assets = assets;
  state->interface_script = std::move(interface_script);
  State* raw = state.get();

  // An ephemeral context keeps no cache, cookies or storage on disk: the launcher writes only the
  // files its commands write.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, scheme, &State::serve, raw, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  if (spec.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&State::on_automation_started), raw);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  raw->interface_script =
      frame_guard_script(channel_name, raw->frame_token) + raw->interface_script;
  WebKitUserScript* script =
      webkit_user_script_new(raw->interface_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, channel_name,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::skarnwoldShell",
                   G_CALLBACK(&State::on_message), raw);
  // Until the page has painted, the view stays fully transparent over the title card: the engine
  // shows an empty black surface for a moment before the first frame of a page, and the player
  // would see the window go black between the card and the page. Two animation frames after the
  // document is parsed, the page's first frame is on screen; then the view is shown.
  WebKitUserScript* painted = webkit_user_script_new(
      "requestAnimationFrame(() => requestAnimationFrame(() => "
      "window.webkit.messageHandlers.skarnwoldPainted.postMessage(0)));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr,
      nullptr);
  webkit_user_content_manager_add_script(content, painted);
  webkit_user_script_unref(painted);
  webkit_user_content_manager_register_script_message_handler(content, "skarnwoldPainted");
  g_signal_connect(content, "script-message-received::skarnwoldPainted",
                   G_CALLBACK(&State::on_painted), raw);

  // One page from memory that never navigates: no page cache, and the smallest memory caches.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // What the page uses of the engine, and no more. Without hardware acceleration the web process
  // paints with the processor: on a machine without a GPU driver (a virtual screen, a plain VM) a
  // composited page would bring in the software GL renderer and its compiler, which doubled the
  // web process's memory and delayed the first paint by seconds (scripts/benchmark-window). The
  // page has no video, sound, WebGL or storage of its own.
  WebKitSettings* engine = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(engine,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(engine, FALSE);
  webkit_settings_set_enable_webaudio(engine, FALSE);
  webkit_settings_set_enable_media(engine, FALSE);
  webkit_settings_set_enable_html5_database(engine, FALSE);
  webkit_settings_set_enable_html5_local_storage(engine, FALSE);
  webkit_settings_set_enable_page_cache(engine, FALSE);

  raw->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      engine, "is-controlled-by-automation", spec.automation ? TRUE : FALSE, nullptr));
  g_object_unref(engine);
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(raw->view, "decide-policy", G_CALLBACK(&State::on_decide_policy), raw);
  // The window is painted in the page's own background colour (its --bg-deep, #060912) from the
  // first frame, with the title card on it, so the window is never white or empty while the page
  // loads; the view is transparent until the page paints over both.
  const GdkRGBA transparent{0.0, 0.0, 0.0, 0.0};
  webkit_web_view_set_background_color(raw->view, &transparent);
  gtk_widget_set_opacity(GTK_WIDGET(raw->view), 0.0);

  raw->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(raw->window);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_role(window, spec.label.c_str());
  gtk_window_set_default_size(window, spec.width, spec.height);
  GdkGeometry geometry{};
  geometry.min_width = spec.min_width;
  geometry.min_height = spec.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, TRUE);
  paint_in_page_background(raw->window);
  if (GList* icon_list = load_icons(icons)) {
    gtk_window_set_icon_list(window, icon_list);
    g_list_free_full(icon_list, g_object_unref);
  }
  raw->title_card = title_card(assets);
  GtkWidget* layers = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(layers), raw->title_card);
  gtk_overlay_add_overlay(GTK_OVERLAY(layers), GTK_WIDGET(raw->view));
  gtk_container_add(GTK_CONTAINER(raw->window), layers);
  g_signal_connect(raw->window, "delete-event", G_CALLBACK(&State::on_delete), raw);
  g_signal_connect(raw->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<State*>(data)->closed = true;
                     gtk_main_quit();
                   }),
                   raw);
  return std::unique_ptr<Window>(new Window(std::move(state)));
}

void Window::set_message_handler(MessageHandler handler) {
  state_->handler = std::move(handler);
}

void Window::set_close_question(std::function<std::string()> question) {
  state_->close_question = std::move(question);
}

void Window::run() {
  const std::string start = std::string(page_origin) + "/index.html";
  webkit_web_view_load_uri(state_->view, start.c_str());
  // Should the page never say it painted (a script that failed early), it is shown anyway.
  state_->painted_fallback = g_timeout_add(
      page_painted_at_most_ms,
      +[](gpointer data) -> gboolean {
        Window::State::on_painted(nullptr, nullptr, data);
        return G_SOURCE_REMOVE;
      },
      state_.get());
  gtk_widget_show_all(state_->window);
  gtk_window_present(GTK_WINDOW(state_->window));
  gtk_main();
}

void Window::quit() {
  post_to_ui([] { gtk_main_quit(); });
}

void Window::present() {
  State* state = state_.get();
  post_to_ui([state] {
    if (state->closed) return;
    GtkWindow* window = GTK_WINDOW(state->window);
    GdkWindow* surface = gtk_widget_get_window(state->window);
    // Window managers that prevent focus stealing ignore a request without a time; the X server's
    // own clock is what they compare with.
    if (surface != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(surface, gdk_x11_window_get_type())) {
      gtk_window_present_with_time(window, gdk_x11_get_server_time(surface));
    } else {
      gtk_window_present(window);
    }
  });
}

void Window::choose_file(const std::string& title, FileChosen chosen) {
  State* state = state_.get();
  post_to_ui([state, title, chosen = std::move(chosen)]() mutable {
    if (state->closed) {
      chosen(std::nullopt);
      return;
    }
    // The portal's picker where there is one (a sandbox, a desktop that offers it), GTK's own
    // otherwise; modal over the launcher's window.
    GtkFileChooserNative* picker =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(state->window),
                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Choose", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(picker), TRUE);
    g_signal_connect_data(
        picker, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto* callback = static_cast<FileChosen*>(data);
          std::optional<std::string> path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              path = name;
              g_free(name);
            }
          }
          (*callback)(std::move(path));
          g_object_unref(dialog);
        }),
        new FileChosen(std::move(chosen)),
        [](gpointer data, GClosure*) { delete static_cast<FileChosen*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(picker));
  });
}

void Window::mark_page_ready() {
  State* state = state_.get();
  post_to_ui([state] {
    if (state->closed) return;
    // The page has painted over the title card for good.
    gtk_widget_set_opacity(GTK_WIDGET(state->view), 1.0);
    gtk_widget_hide(state->title_card);
    GdkWindow* surface = gtk_widget_get_window(state->window);
    if (surface == nullptr) return;
    // Format 32 properties travel as longs, as Xlib has them.
    const long ready = 1;
    gdk_property_change(surface, gdk_atom_intern_static_string("_SKARNWOLD_PAGE_READY"),
                        gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(&ready), 1);
  });
}

void Window::send_event(std::string_view event, const Json& payload) {
  if (state_->closed) return;
  State* state = state_.get();
  post_to_ui([state, script = event_script(event, payload)] { state->run_script(script); });
}

void Window::copy_text(const std::string& text) {
  State* state = state_.get();
  post_to_ui([state, text] {
    if (state->closed) return;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    // A clipboard manager, where one runs, keeps the text after the launcher ends.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  });
}

void Window::answer_quit_question(std::uint64_t number, const std::string& answer) {
  State* state = state_.get();
  post_to_ui([state, number, answer] {
    if (!state->closed) state->on_quit_answer(number, answer);
  });
}

}  // namespace skarnwold
