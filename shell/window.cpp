/*
 * Opens the program's one GTK window, shows the front end in a WebKit view and carries messages
 * between that page and the program's commands. A page call enters through the script message
 * handler, is parsed, and goes to a window service or to the dispatcher that `setup_` returned;
 * its Responder brings the answer back. Events go the other way, through `emit` and `deliver`.
 * Worker threads reach the page by pushing work onto `queue_`, which the GTK main loop drains on
 * the main thread. The media server must start before the page loads, because the page's content
 * policy names its origin.
 */
#include "shell/window.hpp"

#include <atomic>
#include <cassert>
#include <charconv>
#include <cstdio>
#include <memory>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "shell/assets.hpp"
#include "shell/media.hpp"
#include "shell/trace.hpp"

namespace window {

namespace fs = std::filesystem;

namespace {

// Written once at the top of App::run, before the media server starts its threads, so later reads
// from other threads need no lock. Until then it equals no running thread's id.
std::thread::id main_thread;

// Every GTK and WebKit call goes through code that checks this first.
void assert_main_thread() { assert(std::this_thread::get_id() == main_thread); }

// Deleter for memory that GLib allocated: it must go back through g_free, not delete. unique_ptr
// skips the deleter for a null pointer, so a GLib call that returned null can be wrapped directly.
template <typename T>
struct GFree {
    void operator()(T* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree<char>>;

// Owns the GError that a GLib call may set. Pass `&guard.error` to the call; it must still be null
// then, so use one guard for one failing call.
struct ErrorGuard {
    GError* error = nullptr;
    ~ErrorGuard() {
        if (error) g_error_free(error);
    }
    // Returns a copy of the message, so the text outlives the guard that frees the error. The
    // fixed text covers a call that failed without setting an error.
    std::string text() const { return error ? error->message : "неизвестная ошибка"; }
};

// The addresses that `decide` may hand to the desktop. Any other scheme, such as file:, is ignored
// there instead of being opened.
bool is_external(std::string_view uri) {
    return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

// Lower-case and without the dot, as any_case_pattern expects. They only fill the file dialog's
// filter; dropped files are not checked against them here.
const char* const audio_extensions[] = {"mp3", "m4a", "wav", "aiff", "aif", "flac", "ogg", "aac", "mp4", "mkv", "caf"};

}  // namespace

// File filter patterns are globs that match case exactly, so each letter becomes a set of its two
// cases: "mp3" gives "*.[mM][pP]3". Digits and other characters stay as they are. Only ASCII
// letters are doubled.
std::string any_case_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        if (g_ascii_isalpha(c)) pattern += fmt::format("[{}{}]", g_ascii_tolower(c), g_ascii_toupper(c));
        else pattern += c;
    }
    return pattern;
}

// Reads the arguments from left to right and stops at the first error, so a failure never returns
// half-filled options. If an option is repeated, the last value wins. The checks that depend on
// --automation wait until the loop is over, so the order of the options does not matter.
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument and moves `i` past it, so the loop does not read the value as an
        // option: with {"--silence-after", "250"}, `i` goes from 0 to 1 here and to 2 in the loop.
        // `arg` still refers to the option, which the error text names. The value is taken as it
        // is, even if it begins with "--".
        auto value = [&]() -> std::expected<std::string, std::string> {
            if (i + 1 >= args.size()) return std::unexpected(fmt::format("после {} нужно значение", arg));
            return args[++i];
        };
        if (arg == "--automation") options.automation = true;
        else if (arg == "--service-url") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            options.service_url = *v;
        } else if (arg == "--dialog-answer") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            options.dialog_answer = *v;
        } else if (arg == "--silence-after") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            int ms = 0;
            auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), ms);
            // from_chars stops at the first character that is not part of the number, so the end
            // must be compared too: "250ms" parses as 250 but leaves "ms" and is refused. Zero,
            // negative numbers and values too large for an int are refused as well.
            if (error != std::errc() || end != v->data() + v->size() || ms <= 0)
                return std::unexpected(fmt::format("--silence-after ждёт число миллисекунд, а не «{}»", *v));
            options.silence_after_ms = ms;
        } else return std::unexpected(fmt::format("неизвестный параметр {}", arg));
    }
    if (options.dialog_answer && !options.automation)
        return std::unexpected("--dialog-answer действует только вместе с --automation");
    if (options.silence_after_ms && !options.automation)
        return std::unexpected("--silence-after действует только вместе с --automation");
    return options;
}

namespace {

class App;

// One page call waiting for its answer. The WebKit objects are touched only on the main
// thread: answering, and the fallback answer of a call that a dispatcher dropped, are queued.
class Responder {
public:
    // Takes its own references to the reply and the context, because the answer usually comes
    // after the signal handler that received them has returned.
    Responder(App& app, WebKitScriptMessageReply* reply, JSCContext* context, std::string traced = {});
    // Runs when the last shared_ptr is gone, on whatever thread that happens. If nobody answered,
    // it queues an error, so the page's promise does not wait forever.
    ~Responder();
    // May be called from any thread and returns before the page has the answer.
    void answer(bridge::Answer answer);

private:
    // Must outlive each Responder, since even the destructor pushes onto its queue. `run` at the
    // end of the file never deletes the App.
    App& app_;
    // An owned reference, like `context_`. Both are released inside the queued work, exactly once,
    // by whichever of `answer` and the destructor sets `answered_` first.
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::string traced_;  // the command's name, when the start-up trace is on
    std::atomic<bool> answered_{false};
};

class App final : public commands::Host {
public:
    // The queue calls this function when it needs draining. g_idle_add_full may be called from any
    // thread, and it makes the main loop run drain_queue on the main thread. G_PRIORITY_DEFAULT
    // puts the drain ahead of ordinary idle work.
    App(Options options, Setup setup)
        : options_(std::move(options)), setup_(std::move(setup)),
          queue_([this] { g_idle_add_full(G_PRIORITY_DEFAULT, &App::drain_queue, this, nullptr); }) {}

    int run();

    // commands::Host
    void emit(std::string_view event, std::string payload_json) override {
        // `event` is only a view and the caller may be gone when the work runs, so the text is
        // copied into a string that the queued function owns.
        queue_.push([this, event = std::string(event), payload = std::move(payload_json)] { deliver(event, payload); });
    }
    // Goes straight to the server without the queue, because `media::Server::allow` may be called
    // from any thread.
    void allow_playback(const fs::path& folder) override { media_.allow(folder); }
    // Unlike `emit` and `post_to_main`, this must be called on the main thread: it launches at
    // once, so that it can return the failure to its caller.
    std::expected<void, std::string> open_location(const std::string& uri) override {
        assert_main_thread();
        ErrorGuard error;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error.error)) return std::unexpected(error.text());
        return {};
    }
    void post_to_main(std::function<void()> work) override { queue_.push(std::move(work)); }

    bridge::MainQueue& queue() { return queue_; }

private:
    Options options_;
    Setup setup_;
    bridge::MainQueue queue_;
    // Empty until `setup_` has succeeded; `receive` tests it before each command.
    bridge::Dispatch dispatch_;
    media::Server media_;
    GtkApplication* application_ = nullptr;
    GtkWidget* window_ = nullptr;
    // Null until build_window has made the view; `deliver` drops events that come earlier.
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    // Set by fail_start. When it is not zero it replaces the status of the GTK main loop, which
    // would otherwise report a normal quit.
    int exit_status_ = 0;
    // The drag in progress: its context and the paths it carries.
    GdkDragContext* drag_ = nullptr;
    std::vector<std::string> drag_paths_;
    GdkDragContext* drop_waiting_ = nullptr;  // dropped before its data arrived

    // Removes its source after one run; the next wake-up from the queue adds a new one.
    static gboolean drain_queue(gpointer self) {
        static_cast<App*>(self)->queue_.drain();
        return G_SOURCE_REMOVE;
    }

    // Only asks the main loop to quit and then returns, so the caller must return by itself and do
    // no further start-up work.
    void fail_start(const std::string& cause) {
        std::fprintf(stderr, "Tarvel Hudlo не запустился: %s\n", cause.c_str());
        exit_status_ = 1;
        g_application_quit(G_APPLICATION(application_));
    }

    static void on_activate(GtkApplication*, gpointer self) { static_cast<App*>(self)->activate(); }
    void activate();
    void build_window();
    WebKitWebView* build_view();

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
        static_cast<App*>(self)->serve_asset(request);
    }
    void serve_asset(WebKitURISchemeRequest* request);

    // TRUE tells WebKit that the reply is taken care of, even though it may be sent much later
    // through the reference that the Responder holds.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
        static_cast<App*>(self)->receive(value, reply);
        return TRUE;
    }
    void receive(JSCValue* value, WebKitScriptMessageReply* reply);
    void serve_service(const bridge::Call& call, std::shared_ptr<Responder> responder);
    void choose(bool folder, std::shared_ptr<Responder> responder);

    void deliver(const std::string& event, const std::string& payload);

    // The start-up trace: the window's mapping, the page's load and, a while after it, the
    // page's own performance marks.
    void trace_page();
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self) {
        return static_cast<App*>(self)->decide(decision, type);
    }
    gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

    static void on_drag_data(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint, guint, gpointer self) {
        static_cast<App*>(self)->drag_data(drag, data);
    }
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint, gpointer self) {
        static_cast<App*>(self)->drag_drop(drag);
        return FALSE;  // the web view goes on with its own handling
    }
    void drag_data(GdkDragContext* drag, GtkSelectionData* data);
    void drag_drop(GdkDragContext* drag);
    void deliver_drop(std::vector<std::string> paths);

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    // Hands the automation session the view that already exists, so a driver works on the
    // program's own window and no second one is made.
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) { return static_cast<App*>(self)->view_; }
};

Responder::Responder(App& app, WebKitScriptMessageReply* reply, JSCContext* context, std::string traced)
    : app_(app), reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))),
      traced_(std::move(traced)) {}

Responder::~Responder() {
    // exchange makes the claim atomic: if `answer` and another caller race, exactly one of them
    // sees false and replies.
    if (!answered_.exchange(true)) {
        auto reply = reply_;
        auto context = context_;
        // The work captures the two pointers and not `this`, because the Responder is already
        // destroyed when the queue runs it.
        app_.queue().push([reply, context] {
            webkit_script_message_reply_return_error_message(reply, "команда осталась без ответа");
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
}

void Responder::answer(bridge::Answer answer) {
    if (answered_.exchange(true)) return;  // a second answer of one call is dropped
    auto reply = reply_;
    auto context = context_;
    // `reply_` and `context_` are released at the end of this work and must not be used by the
    // Responder afterwards; `answered_` guarantees that by stopping the destructor from queuing a
    // second release.
    app_.queue().push([reply, context, answer = std::move(answer), traced = traced_] {
        assert_main_thread();
        if (!traced.empty()) trace::mark("reply " + traced);
        if (answer.ok) {
            JSCValue* value = jsc_value_new_from_json(context, answer.json.c_str());
            if (value) {
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, "ответ ядра не читается как JSON");
            }
        } else {
            webkit_script_message_reply_return_error_message(reply, bridge::failure_text(answer).c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
}

// Starts the media server first, then blocks in the GTK main loop until the window closes or
// fail_start quits. If the server cannot start, no window is opened and the status is 1.
int App::run() {
    main_thread = std::this_thread::get_id();
    if (auto started = media_.start(); !started) {
        std::fprintf(stderr, "Tarvel Hudlo не запустился: сервер воспроизведения: %s\n", started.error().c_str());
        return 1;
    }
    // Normally a second start only activates the program that is already running. An automated run
    // is not unique, so it gets its own process and window even while another is open.
    GApplicationFlags flags = options_.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    application_ = gtk_application_new(application_id.data(), flags);
    g_signal_connect(application_, "activate", G_CALLBACK(&App::on_activate), this);
    // GApplication sees only a program name. The real arguments were turned into Options before,
    // and GApplication would refuse options it does not know.
    char* argv[] = {const_cast<char*>("tarvel_hudlo"), nullptr};
    int status = g_application_run(G_APPLICATION(application_), 1, argv);
    return exit_status_ ? exit_status_ : status;
}

// Runs at each activation, but builds the window and calls `setup_` only the first time. The page
// cannot get ahead of `dispatch_`: loading has begun, but its messages are handled by the main
// loop, which waits while this method runs.
void App::activate() {
    assert_main_thread();
    trace::mark("activate");
    if (window_) {  // a second start of the program: bring the window to the front
        gtk_window_present(GTK_WINDOW(window_));
        return;
    }
    if (!fs::is_regular_file(options_.front_end / "index.html")) {
        fail_start(fmt::format("нет файлов окна в {}", options_.front_end.string()));
        return;
    }
    build_window();
    trace::mark("setup-begin");
    auto dispatch = setup_(*this);
    trace::mark("setup-end");
    if (!dispatch) {
        fail_start(dispatch.error());
        return;
    }
    dispatch_ = std::move(*dispatch);
}

void App::build_window() {
    window_ = gtk_application_window_new(application_);
    gtk_widget_set_name(window_, "main");
    gtk_window_set_title(GTK_WINDOW(window_), "Tarvel Hudlo");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1100, 760);
    GdkGeometry minimum{};
    minimum.min_width = 760;
    minimum.min_height = 520;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_default_icon_name(application_id.data());
    view_ = build_view();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Connected before the load starts and the window is shown, so that neither signal can come
    // before its handler. Without the trace there are no handlers at all.
    if (trace::enabled()) {
        g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                             trace::mark("mapped");
                             return FALSE;
                         }),
                         nullptr);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&App::on_load_changed), this);
    }
    webkit_web_view_load_uri(view_, std::string(assets::start_page).c_str());
    gtk_widget_show_all(window_);
}

WebKitWebView* App::build_view() {
    context_ = webkit_web_context_new_ephemeral();  // the page keeps nothing on disk
    // The scheme must be known to the context before build_window loads the start page. Requests
    // for it then come to serve_asset in this process.
    webkit_web_context_register_uri_scheme(context_, std::string(assets::scheme).c_str(), &App::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Secure and CORS-enabled, so that the page's ES modules load from its own scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(assets::scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(assets::scheme).c_str());
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(&App::on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The name is the one the page uses, as window.webkit.messageHandlers.hudlo, and the part
    // after "::" in the signal below must match it. With the reply variant, postMessage returns a
    // promise that the Responder settles.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "hudlo", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::hudlo", G_CALLBACK(&App::on_message), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options_.automation);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.automation);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // The page is a few flat screens, drawn well enough on the CPU: without compositing on GL
    // the web process does not load and start the GL stack, which costs a large part of the
    // time to the first frame and tens of MiB.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // g_object_new is used because the context, content manager, policies and automation flag can
    // be given only while the view is constructed. The view keeps its own references, so the three
    // unrefs that follow drop only the local ones. The view itself is returned floating, and the
    // window takes it over in gtk_container_add.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", content, "settings", settings,
                                              "website-policies", policies, "is-controlled-by-automation",
                                              options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(policies);
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&App::on_decide_policy), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&App::on_drag_data), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(&App::on_drag_drop), this);
    return view;
}

// Answers a request of the page's own scheme from the front-end folder. A path that does not
// resolve and a file that cannot be read end alike: status 404, an empty text/plain body and the
// same headers as a success.
void App::serve_asset(WebKitURISchemeRequest* request) {
    assert_main_thread();
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    trace::mark("request " + uri);
    std::optional<fs::path> file;
    // The host is checked on the whole address, since only the path is passed on: an address with
    // another host would otherwise reach the same files.
    if (uri.starts_with("hudlo://app/")) file = assets::resolve(options_.front_end, webkit_uri_scheme_request_get_path(request));
    std::string body;
    int status = 404;
    if (file) {
        gchar* bytes = nullptr;
        gsize length = 0;
        if (g_file_get_contents(file->c_str(), &bytes, &length, nullptr)) {
            body.assign(bytes, length);
            g_free(bytes);
            status = 200;
        }
    }
    // g_bytes_new copies the body, so the stream does not depend on the local string. WebKit may
    // read it after this method has returned.
    GBytes* data = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    std::string type = file && status == 200 ? assets::content_type_for(*file) : "text/plain";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // The policy is built for each response because the media server's port is chosen when the
    // server starts.
    soup_message_headers_append(headers, "Content-Security-Policy", assets::content_security_policy(media_.origin()).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

// Makes the Responder before looking at the parse result, so that a call that cannot be read is
// answered in the same way as any other, with an error.
void App::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
    assert_main_thread();
    // jsc_value_to_json gives null for a value that JSON cannot express, such as undefined. That
    // becomes an empty text, and parse_call decides what to report.
    GText text(jsc_value_to_json(value, 0));
    auto call = bridge::parse_call(text ? text.get() : "");
    std::string traced = call && trace::enabled() ? call->name : "";
    if (!traced.empty()) trace::mark("call " + traced);
    auto responder = std::make_shared<Responder>(*this, reply, jsc_value_get_context(value), std::move(traced));
    if (!call) {
        responder->answer({false, bridge::json_string(call.error())});
        return;
    }
    if (call->kind == bridge::Call::Kind::Service) {
        serve_service(*call, std::move(responder));
        return;
    }
    if (!dispatch_) {
        responder->answer({false, bridge::json_string("ядро не запущено")});
        return;
    }
    // The callback holds the Responder alive. If the dispatcher destroys the callback without
    // calling it, the last reference goes and the destructor answers the page with an error.
    dispatch_(call->name, call->args_json, [responder](bridge::Answer answer) { responder->answer(std::move(answer)); });
}

void App::serve_service(const bridge::Call& call, std::shared_ptr<Responder> responder) {
    if (call.name == "connect") {
        // The doubled braces are fmt's escapes for single ones, so the page receives an object
        // with one member, "media", which holds the prefix for file addresses.
        responder->answer({true, fmt::format(R"({{"media":{}}})", bridge::json_string(media_.base()))});
    } else if (call.name == "pick_audio" || call.name == "pick_folder") {
        choose(call.name == "pick_folder", std::move(responder));
    } else {
        responder->answer({false, bridge::json_string(fmt::format("неизвестная служба окна {}", call.name))});
    }
}

// Answers with the chosen path as a JSON string, or with null if the user cancels; a cancel is a
// success, not an error. The dialog does not block: this method returns at once and the page's
// promise waits for the response signal.
void App::choose(bool folder, std::shared_ptr<Responder> responder) {
    // An automated run opens no dialog. The given path is the answer, and an empty one stands for
    // a cancel and gives null.
    if (options_.dialog_answer) {
        const std::string& path = *options_.dialog_answer;
        responder->answer({true, path.empty() ? "null" : bridge::json_string(path)});
        return;
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        folder ? "Выбери папку" : "Выбери аудиофайл", GTK_WINDOW(window_),
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, folder ? "_Выбрать" : "_Открыть",
        "_Отмена");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (!folder) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, "Аудио");
        for (const char* ext : audio_extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
    }
    // A signal handler carries only a raw pointer, so the shared_ptr moves to the heap. The
    // handler wraps it in a unique_ptr first, which frees it on the way out; until then it keeps
    // the call open.
    auto* holder = new std::shared_ptr<Responder>(std::move(responder));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<std::shared_ptr<Responder>> held(static_cast<std::shared_ptr<Responder>*>(data));
                         std::string answer = "null";
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GText name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
                             if (name) answer = bridge::json_string(name.get());
                         }
                         (*held)->answer({true, answer});
                         // Drops the reference that gtk_file_chooser_native_new returned. Nothing
                         // else here owns the dialog, and it has to live until the user responds.
                         g_object_unref(dialog);
                     }),
                     holder);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void App::deliver(const std::string& event, const std::string& payload) {
    assert_main_thread();
    if (!view_) return;
    // The event and its payload go in as argument values of one fixed function of the page:
    // no script is ever built from their text.
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    // g_variant_new_string requires valid UTF-8, but a payload can hold a file name with other
    // bytes. g_utf8_make_valid replaces those, and the variant copies the result before `valid`
    // frees it.
    auto text = [](const std::string& s) {
        GText valid(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
        return g_variant_new_string(valid.get());
    };
    g_variant_dict_insert_value(&arguments, "name", text(event));
    g_variant_dict_insert_value(&arguments, "payload", text(payload));
    // An event that arrives before the page has defined hudloDeliver is dropped, not kept for
    // later. The payload is passed as a string of JSON text. The callback is null, so a script
    // error goes unreported.
    webkit_web_view_call_async_javascript_function(view_, "if (window.hudloDeliver) window.hudloDeliver(name, payload);", -1,
                                                   g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
}

// Keeps the view on the start page. Every other navigation and every request for a new window is
// ignored; a web or mail address that the user clicked is opened on the desktop as well. Returning
// TRUE tells WebKit that the decision has been made here.
gboolean App::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    assert_main_thread();
    // Must come first: a response decision is not a navigation decision, so the cast below would
    // not hold for it. FALSE leaves it to WebKit's default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Of the program's own scheme only the start page loads; the rest is ignored below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && assets::is_start_page(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // A script that navigates without a user gesture fails this test, so the page cannot open the
    // desktop's browser on its own.
    bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                   webkit_navigation_action_is_user_gesture(action);
    if (is_external(uri) && clicked) {
        // The desktop's browser gets the bare address: no referrer goes with it.
        if (auto opened = open_location(uri); !opened) std::fprintf(stderr, "ссылка не открылась: %s\n", opened.error().c_str());
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// GTK may deliver a drag's data while it hovers or only after the drop. Data for a drop that is
// already waiting is delivered now; otherwise it is kept until drag_drop. The contexts are only
// compared as pointers, never used.
void App::drag_data(GdkDragContext* drag, GtkSelectionData* data) {
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** uri = uris; *uri; ++uri) {
            // Gives null for an address that is not a local file, so a dragged web link is skipped
            // while the files beside it are kept.
            GText path(g_filename_from_uri(*uri, nullptr, nullptr));
            if (path) paths.emplace_back(path.get());
        }
        g_strfreev(uris);
    }
    if (drag == drop_waiting_) {
        drop_waiting_ = nullptr;
        deliver_drop(std::move(paths));
        return;
    }
    drag_ = drag;
    drag_paths_ = std::move(paths);
}

// The other half of drag_data: whichever comes second delivers the paths. Clearing `drag_`
// prevents a second delivery of the same data.
void App::drag_drop(GdkDragContext* drag) {
    if (drag == drag_) {
        drag_ = nullptr;
        deliver_drop(std::move(drag_paths_));
        // A moved-from vector has no promised content, so it is emptied explicitly.
        drag_paths_.clear();
    } else {
        drop_waiting_ = drag;  // its data comes with the web view's own request on drop
    }
}

void App::deliver_drop(std::vector<std::string> paths) {
    if (paths.empty()) return;
    std::string list = "[";
    // The list holds more than "[" only after the first path, so commas fall between entries: two
    // paths /a and /b give ["/a","/b"].
    for (const auto& p : paths) list += (list.size() > 1 ? "," : "") + bridge::json_string(p);
    list += "]";
    emit("hudlo://drop", list);
}

// Connected only when the trace is on. The page's own marks are asked for two seconds after the
// load has finished, which leaves time for paint entries to appear.
void App::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) trace::mark("load-committed");
    if (event != WEBKIT_LOAD_FINISHED) return;
    trace::mark("load-finished");
    g_timeout_add(2000, +[](gpointer self) -> gboolean {
        static_cast<App*>(self)->trace_page();
        return G_SOURCE_REMOVE;
    }, self);
}

// The page's marks, paint timings and document milestones come back relative to the page's
// own clock; the moment of the call is taken as the page's "now", which places them within
// half a round trip on the monotonic clock.
void App::trace_page() {
    struct Asked {
        double sent;
    };
    // WebKit runs this text as the body of an async function, which is why it can use return. It
    // gives back one JSON string, so the answer can be printed without being taken apart here.
    const char* script =
        "const nav = performance.getEntriesByType('navigation')[0];"
        "const marks = [...performance.getEntriesByType('mark'), ...performance.getEntriesByType('paint')]"
        "  .map((m) => [m.name, m.startTime]);"
        "if (nav) marks.push(['dom-interactive', nav.domInteractive], ['dom-content-loaded', nav.domContentLoadedEventStart]);"
        "return JSON.stringify({now: performance.now(), marks});";
    webkit_web_view_call_async_javascript_function(
        view_, script, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            // Owns the heap record from the first line, so it is freed even when the script failed
            // and the method returns without a mark.
            std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
            double back = trace::now_ms();
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (!value) return;
            GText json(jsc_value_to_string(value));
            g_object_unref(value);
            // Sent at 1000 ms and back at 1010 ms, the line is stamped 1005. If the page says now
            // is 400 and a mark was at 250, that mark happened at 1005 - (400 - 250) = 855 on the
            // monotonic clock. The reader of the trace does that sum.
            trace::mark_at((asked->sent + back) / 2, std::string("page ") + (json ? json.get() : "null"));
        },
        new Asked{trace::now_ms()});
}

void App::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Tarvel Hudlo");
    webkit_application_info_set_version(info, 1, 5, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&App::on_automation_view), self);
}

}  // namespace

// Returns only when no display can be opened, with status 1. Once the App has run, the process
// ends here and the caller gets no control back.
int run(Options options, Setup setup) {
    if (!g_getenv("DISPLAY") && !g_getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "Tarvel Hudlo: нет дисплея — окну негде открыться (не заданы DISPLAY и WAYLAND_DISPLAY)\n");
        return 1;
    }
    // Unlike gtk_init, this reports a failure instead of ending the process, so the program can
    // print its own message.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Tarvel Hudlo не запустился: не открывается дисплей %s\n",
                     g_getenv("DISPLAY") ? g_getenv("DISPLAY") : g_getenv("WAYLAND_DISPLAY"));
        return 1;
    }
    trace::mark("gtk-ready");
    // The process ends as soon as the window is closed: no code of ours runs on the way out
    // (a command still running on a worker is simply cut off, as after a crash).
    static App* app = new App(std::move(options), std::move(setup));
    int status = app->run();
    // _Exit does not flush the C streams, so text still in their buffers would be lost without
    // these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace window
