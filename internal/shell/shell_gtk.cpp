// The window shell on GTK 3 with WebKitGTK: one toplevel window holding one web view. The page's
// calls, their answers and the program's events go through the window's dispatcher
// (dispatcher.h); this file carries them over WebKit's script message channel and runs the window.
//
// Threads: everything GTK and WebKit happens on the thread that called Run. Answers, events and
// other requests from other threads go through one queue that the window's main loop drains in
// order, so the page sees events and answers in the order the program produced them.

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "internal/shell/backends.h"
#include "internal/shell/bridge.h"
#include "internal/shell/dispatcher.h"
#include "internal/shell/shell.h"

namespace shell {
namespace {

constexpr const char* kScheme = "elvo";
constexpr const char* kOriginPrefix = "elvo://app/";
constexpr const char* kStartURI = "elvo://app/";

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return g_ascii_strcasecmp(std::string(text.substr(text.size() - suffix.size())).c_str(),
                            std::string(suffix).c_str()) == 0;
}

// A light theme is forced where the user's setting asks for a dark one: the pages are designed
// for a white window. GTK_THEME is read when GTK starts, so this must run before gtk_init.
void forceLightThemeEnvironment() {
  const char* env = std::getenv("GTK_THEME");
  if (env == nullptr) return;
  std::string theme(env);
  if (endsWithNoCase(theme, ":dark")) {
    theme.resize(theme.size() - 5);
    setenv("GTK_THEME", theme.c_str(), 1);
  }
}

void applyTheme(Theme theme) {
  if (theme == Theme::System) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  const gboolean dark = theme == Theme::Dark;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  if (!dark) {
    gchar* raw = nullptr;
    g_object_get(settings, "gtk-theme-name", &raw, nullptr);
    GCharPtr name(raw);
    if (name && endsWithNoCase(name.get(), "-dark")) {
      std::string light(name.get());
      light.resize(light.size() - 5);
      g_object_set(settings, "gtk-theme-name", light.c_str(), nullptr);
    }
  }
}

// The web view's construction on its own, never inlined: WebKit keeps a few objects of its first
// view for the life of the process, and the leak checker of our sanitizer builds is told to ignore
// allocations made under exactly this function (tests/lsan_gtk.supp).
[[gnu::noinline]] GtkWidget* createWebViewWidget(WebKitWebContext* context,
                                                 WebKitUserContentManager* content,
                                                 WebKitSettings* settings) {
  return GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                 content, "settings", settings, nullptr));
}

class gtkWindow final : public Carrier {
 public:
  using Task = std::function<void(gtkWindow&)>;

  gtkWindow(const WindowOptions& options, Context& dispatcher) : options_(options), dispatcher_(dispatcher) {}
  gtkWindow(const gtkWindow&) = delete;
  gtkWindow& operator=(const gtkWindow&) = delete;
  ~gtkWindow() override;

  connector::Status Open();
  connector::Status RunLoop();

  // Carrier: any thread.
  void Deliver(uint64_t page, std::string message) override {
    Post([page, script = MessageScript(message)](gtkWindow& w) {
      if (w.dispatcher_.IsCurrent(page)) w.Evaluate(script);
    });
  }
  void RequestClose() override {
    Post([](gtkWindow& w) { w.quitLoop(); });
  }
  void OpenExternal(const std::string& url) override {
    Post([url](gtkWindow& w) { w.LaunchURL(url); });
  }
  // Comes with the page's message, on the window's thread.
  void StartDrag() override { startMoveDrag(); }

  // Any thread: queues work for the window's thread. Dropped once the window is closing.
  void Post(Task task) {
    std::lock_guard lock(queueMu_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
    if (drainSource_ == 0) {
      drainSource_ = g_idle_add_full(G_PRIORITY_DEFAULT, &gtkWindow::drain, this, nullptr);
    }
  }

  // Window thread only.
  void Evaluate(const std::string& script) {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void LaunchURL(const std::string& url) {
    GdkAppLaunchContext* launch =
        window_ != nullptr ? gdk_display_get_app_launch_context(gtk_widget_get_display(window_)) : nullptr;
    // The answer is not needed: a missing handler is no failure of ours.
    g_app_info_launch_default_for_uri_async(
        url.c_str(), launch != nullptr ? G_APP_LAUNCH_CONTEXT(launch) : nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          if (!g_app_info_launch_default_for_uri_finish(result, &error)) g_clear_error(&error);
        },
        nullptr);
    if (launch != nullptr) g_object_unref(launch);
  }


 private:
  void quitLoop() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  static gboolean drain(gpointer self) {
    auto* ctx = static_cast<gtkWindow*>(self);
    std::deque<Task> tasks;
    {
      std::lock_guard lock(ctx->queueMu_);
      tasks.swap(ctx->tasks_);
      ctx->drainSource_ = 0;
    }
    for (auto& task : tasks) task(*ctx);
    return G_SOURCE_REMOVE;
  }

  void closeQueue() {
    std::lock_guard lock(queueMu_);
    closed_ = true;
    tasks_.clear();
    if (drainSource_ != 0) {
      g_source_remove(drainSource_);
      drainSource_ = 0;
    }
  }

  void startMoveDrag();
  // The user closes the window: asked first when the program says so.
  void askToClose();

  // GTK and WebKit signal handlers.
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean onButtonRelease(GtkWidget*, GdkEventButton* event, gpointer self);
  static void onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                WebKitHitTestResult*, gpointer);
  static void onCloseAnswer(GtkDialog* dialog, gint response, gpointer self);

  const WindowOptions& options_;
  Context& dispatcher_;
  // index.html as served: marked as the window's page.
  std::string indexPage_;

  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* webContext_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* closeDialog_ = nullptr;

  // The page load now shown (the dispatcher's id), so that answers to calls of a page that has
  // since been replaced do not reach the new page under a reused call id.
  uint64_t page_ = kAnyPage;

  struct Press {
    bool valid = false;
    guint button = 0;
    gdouble xRoot = 0;
    gdouble yRoot = 0;
    guint32 time = 0;
  } lastPress_;

  std::optional<connector::Error> failure_;

  std::mutex queueMu_;
  std::deque<Task> tasks_;
  guint drainSource_ = 0;
  bool closed_ = false;
};

connector::Status gtkWindow::Open() {
  indexPage_ = WindowPage(FindAsset(options_.assets, "index.html")->data);

  if (options_.theme == Theme::Light) forceLightThemeEnvironment();
  if (!gtk_init_check(nullptr, nullptr)) {
    return connector::Fail("cannot create the window: no display is available");
  }
  applyTheme(options_.theme);

  loop_ = g_main_loop_new(nullptr, FALSE);

  // The window.
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, options_.title.c_str());
  gtk_window_set_default_size(win, options_.width, options_.height);
  GdkGeometry hints{};
  int mask = 0;
  if (options_.minWidth > 0 || options_.minHeight > 0) {
    hints.min_width = options_.minWidth;
    hints.min_height = options_.minHeight;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (options_.maxWidth > 0 || options_.maxHeight > 0) {
    hints.max_width = options_.maxWidth > 0 ? options_.maxWidth : G_MAXINT;
    hints.max_height = options_.maxHeight > 0 ? options_.maxHeight : G_MAXINT;
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask != 0) gtk_window_set_geometry_hints(win, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(win, options_.resizable);
  gtk_window_set_decorated(win, !options_.frameless);

  const Color& bg = options_.background;
  const double alpha = bg.a > 0 ? 1.0 : 0.0;  // the web view knows only opaque or transparent
  {
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule =
        fmt::format("window {{ background-color: rgba({},{},{},{}); }}", bg.r, bg.g, bg.b, alpha);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(&gtkWindow::onDelete), this);

  // The web view: its own ephemeral context (nothing of the page is kept on disk), the page's
  // files from memory under a scheme of ours that counts as secure, the bridge injected into
  // our pages only.
  webContext_ = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(webContext_, kScheme, &gtkWindow::onSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(webContext_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  content_ = webkit_user_content_manager_new();
  g_signal_connect(content_, (std::string("script-message-received::") + kBridgeChannel).c_str(),
                   G_CALLBACK(&gtkWindow::onScriptMessage), this);
  if (!webkit_user_content_manager_register_script_message_handler(content_, kBridgeChannel)) {
    return connector::Fail("cannot create the web view: the page channel is not available");
  }
  const std::string bridge = BridgeScript(dispatcher_.MethodNames());
  const std::string pattern = std::string(kOriginPrefix) + "*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.consoleToStdout);

  GtkWidget* viewWidget = createWebViewWidget(webContext_, content_, settings);
  g_object_unref(settings);
  if (viewWidget == nullptr) return connector::Fail("cannot create the web view");
  view_ = WEBKIT_WEB_VIEW(viewWidget);
  const GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, alpha};
  webkit_web_view_set_background_color(view_, &rgba);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&gtkWindow::onButtonPress), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(&gtkWindow::onButtonRelease), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&gtkWindow::onProcessTerminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&gtkWindow::onLoadChanged), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&gtkWindow::onDecidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&gtkWindow::onContextMenu), this);
  gtk_container_add(GTK_CONTAINER(window_), viewWidget);
  return connector::Ok();
}

connector::Status gtkWindow::RunLoop() {
  // The program's start-up hook runs here, before the page is loaded, so the program holds the
  // handle before the page can reach any bound method.
  dispatcher_.Start(*this);
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, kStartURI);
  g_main_loop_run(loop_);
  if (failure_) return std::unexpected(*failure_);
  return connector::Ok();
}

gtkWindow::~gtkWindow() {
  closeQueue();
  if (closeDialog_ != nullptr) gtk_widget_destroy(closeDialog_);
  if (window_ != nullptr) {
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
    // Let the window disappear now, even if bound calls still have to finish after it.
    gdk_display_flush(gdk_display_get_default());
  }
  if (content_ != nullptr) g_object_unref(content_);
  if (webContext_ != nullptr) g_object_unref(webContext_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

void gtkWindow::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<gtkWindow*>(self);
  // Only our own pages speak to the program (navigation elsewhere is refused anyway).
  const char* uri = w->view_ != nullptr ? webkit_web_view_get_uri(w->view_) : nullptr;
  if (uri == nullptr || !startsWith(uri, kOriginPrefix)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  GCharPtr text(jsc_value_to_string(value));
  // Anything malformed is not from our bridge script; there is nothing to answer.
  (void)w->dispatcher_.Receive(w->page_, text.get());
}

void gtkWindow::startMoveDrag() {
  if (!lastPress_.valid || window_ == nullptr) return;
  lastPress_.valid = false;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(lastPress_.button),
                             static_cast<gint>(lastPress_.xRoot), static_cast<gint>(lastPress_.yRoot),
                             lastPress_.time);
}

gboolean gtkWindow::onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
  // The page asks to move the window only after the press has travelled to it and back; the move
  // needs the press's own position and time, so remember it here.
  auto* ctx = static_cast<gtkWindow*>(self);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    ctx->lastPress_ = Press{true, event->button, event->x_root, event->y_root, event->time};
  }
  return FALSE;
}

gboolean gtkWindow::onButtonRelease(GtkWidget*, GdkEventButton* event, gpointer self) {
  // A move asked for after the button is up would start from a press that is over.
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<gtkWindow*>(self)->lastPress_.valid = false;
  return FALSE;
}

void gtkWindow::onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* ctx = static_cast<gtkWindow*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* rawPath = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = nullptr;
  if (uri != nullptr && startsWith(uri, kOriginPrefix) && rawPath != nullptr) {
    GCharPtr decoded(g_uri_unescape_string(rawPath, nullptr));
    if (decoded) {
      std::string_view path(decoded.get());
      while (!path.empty() && path.front() == '/') path.remove_prefix(1);
      asset = FindAsset(ctx->options_.assets, path.empty() ? std::string_view("index.html") : path);
    }
  }

  static constexpr std::string_view kNotFound = "not found";
  std::string_view body = asset != nullptr ? asset->data : kNotFound;
  if (asset != nullptr && asset->path == "index.html") body = ctx->indexPage_;
  std::string type(asset != nullptr ? ContentTypeFor(asset->path) : "text/plain");
  if (startsWith(type, "text/")) type += "; charset=utf-8";

  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, asset != nullptr ? 200 : 404, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The type as a header too, so that the page's own requests (fetch) see it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean gtkWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  // The window is destroyed when Run winds down, after the loop has ended.
  static_cast<gtkWindow*>(self)->askToClose();
  return TRUE;
}

void gtkWindow::askToClose() {
  if (closeDialog_ != nullptr) {
    gtk_window_present(GTK_WINDOW(closeDialog_));
    return;
  }
  const std::optional<ClosePrompt> prompt = options_.closePrompt ? options_.closePrompt() : std::nullopt;
  if (!prompt) {
    quitLoop();
    return;
  }
  closeDialog_ = gtk_message_dialog_new(GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", prompt->title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(closeDialog_), "%s", prompt->message.c_str());
  gtk_window_set_title(GTK_WINDOW(closeDialog_), options_.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(closeDialog_), prompt->closeLabel.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_add_button(GTK_DIALOG(closeDialog_), prompt->keepLabel.c_str(), GTK_RESPONSE_CANCEL);
  // Keeping the window is what Enter and Escape do.
  gtk_dialog_set_default_response(GTK_DIALOG(closeDialog_), GTK_RESPONSE_CANCEL);
  g_signal_connect(closeDialog_, "response", G_CALLBACK(&gtkWindow::onCloseAnswer), this);
  gtk_widget_show_all(closeDialog_);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(closeDialog_), GTK_RESPONSE_CANCEL));
}

void gtkWindow::onCloseAnswer(GtkDialog* dialog, gint response, gpointer self) {
  auto* w = static_cast<gtkWindow*>(self);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  w->closeDialog_ = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) w->quitLoop();
}

void gtkWindow::onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* ctx = static_cast<gtkWindow*>(self);
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      ctx->failure_ = connector::Error("the web view's process exceeded its memory limit");
      break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      ctx->failure_ = connector::Error("the web view's process was terminated");
      break;
    default:
      ctx->failure_ = connector::Error("the web view's process crashed");
      break;
  }
  ctx->quitLoop();
}

void gtkWindow::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<gtkWindow*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) w->page_ = w->dispatcher_.NewPage();
}

gboolean gtkWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
  auto* ctx = static_cast<gtkWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (startsWith(target, kOriginPrefix) || target == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The window shows our pages only. A link the user clicked to the web or a mail address opens
  // with the desktop's handler instead; nothing else leaves the window.
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action) &&
      (startsWith(target, "https://") || startsWith(target, "http://") || startsWith(target, "mailto:"))) {
    ctx->LaunchURL(target);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean gtkWindow::onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
  // Keep the editing entries (copy a key, paste a code); drop navigation such as Reload, which
  // would throw away the wizard's state in the middle of an install.
  std::vector<WebKitContextMenuItem*> drop;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        break;
      default:
        drop.push_back(item);
    }
  }
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

namespace gtk {

bool Built() { return true; }

connector::Status Run(const WindowOptions& options) {
  Context dispatcher(options);
  if (auto st = dispatcher.Open(); !st) return st;
  connector::Status status;
  {
    gtkWindow window(options, dispatcher);
    status = window.Open();
    if (status) status = window.RunLoop();
    dispatcher.Closed();
  }
  // The window has gone from the screen; bound calls still running finish before Run returns.
  dispatcher.Wait();
  return status;
}

}  // namespace gtk
}  // namespace shell
