// The stand-in engine: what WebView2 does toward its host, small enough to read in one sitting.
// Every host call it handles is recorded; every event it raises runs on the host's thread through
// its own message-only window, as the engine's events arrive through the host's message loop.
#include <shlwapi.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "standin_script.hpp"
#include "standin_stubs.hpp"

namespace standin {

namespace {

// One reference to a COM object, released when dropped.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(T* object) : object_(object) {}  // takes over a reference the caller made
  static Ref add(T* object) {
    if (object != nullptr) object->AddRef();
    return Ref(object);
  }
  Ref(const Ref& other) : object_(other.object_) {
    if (object_ != nullptr) object_->AddRef();
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_ != nullptr) object_->Release();
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands a new reference to the host through an out parameter.
  template <class Interface>
  HRESULT copy_to(Interface** out) const {
    if (out == nullptr) return E_POINTER;
    *out = object_;
    if (object_ != nullptr) object_->AddRef();
    return S_OK;
  }

 private:
  T* object_ = nullptr;
};

// ---- the host's thread --------------------------------------------------------------------------

constexpr UINT wake_message = WM_APP + 7;

DWORD main_thread = 0;
HWND message_window = nullptr;
SRWLOCK queue_lock = SRWLOCK_INIT;
std::deque<std::function<void()>> queue;
std::map<UINT_PTR, std::function<void()>> timers;
UINT_PTR next_timer = 1;

// Host calls belong on the thread that made the environment; one from elsewhere is recorded.
void check_thread(const char* call) {
  if (GetCurrentThreadId() != main_thread) record(std::string("wrong-thread ") + call);
}

LRESULT CALLBACK message_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == wake_message) {
    for (;;) {
      AcquireSRWLockExclusive(&queue_lock);
      if (queue.empty()) {
        ReleaseSRWLockExclusive(&queue_lock);
        break;
      }
      auto work = std::move(queue.front());
      queue.pop_front();
      ReleaseSRWLockExclusive(&queue_lock);
      work();
    }
    return 0;
  }
  if (message == WM_TIMER) {
    KillTimer(window, wparam);
    auto found = timers.find(wparam);
    if (found != timers.end()) {
      auto work = std::move(found->second);
      timers.erase(found);
      work();
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void start_dispatch() {
  main_thread = GetCurrentThreadId();
  WNDCLASSW type{};
  type.lpfnWndProc = message_procedure;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"OrtavineWebView2StandIn";
  RegisterClassW(&type);
  message_window = CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   type.hInstance, nullptr);
}

// Runs `work` on the host's thread from its message loop, from any thread.
void post(std::function<void()> work) {
  AcquireSRWLockExclusive(&queue_lock);
  queue.push_back(std::move(work));
  ReleaseSRWLockExclusive(&queue_lock);
  PostMessageW(message_window, wake_message, 0, 0);
}

// On the host's thread only.
void after(UINT milliseconds, std::function<void()> work) {
  const UINT_PTR id = next_timer++;
  timers[id] = std::move(work);
  SetTimer(message_window, id, milliseconds, nullptr);
}

const Script& script() {
  static const Script loaded = load_script();
  return loaded;
}

std::string view_text(int view) { return "view=" + std::to_string(view); }

// ---- event subscriptions ------------------------------------------------------------------------

std::atomic<long long> next_token{1};

template <class Handler>
class Handlers {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    token->value = next_token++;
    list_.emplace_back(token->value, Ref<Handler>::add(handler));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    std::erase_if(list_, [&](const auto& entry) { return entry.first == token.value; });
    return S_OK;
  }
  // A copy, so that a handler may unsubscribe while it runs.
  std::vector<Ref<Handler>> snapshot() const {
    std::vector<Ref<Handler>> copy;
    for (const auto& entry : list_) copy.push_back(entry.second);
    return copy;
  }
  void clear() { list_.clear(); }

 private:
  std::vector<std::pair<long long, Ref<Handler>>> list_;
};

// ---- requests and responses ---------------------------------------------------------------------

bool matches(std::wstring_view pattern, std::wstring_view text) {
  // "*" stands for any run of characters, as in the engine's filters.
  if (pattern.empty()) return text.empty();
  if (pattern.front() == L'*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (matches(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  return !text.empty() && pattern.front() == text.front() && matches(pattern.substr(1), text.substr(1));
}

class ResponseHeaders;

class Response : public Stub_ICoreWebView2WebResourceResponse {
 public:
  Response(IStream* content, int status, std::wstring reason, std::wstring_view headers)
      : Stub_ICoreWebView2WebResourceResponse("WebResourceResponse", 0),
        content_(Ref<IStream>::add(content)),
        status_(status),
        reason_(std::move(reason)) {
    // "Name: value" lines, in the order given.
    while (!headers.empty()) {
      auto end = headers.find(L'\n');
      std::wstring_view line = headers.substr(0, end);
      if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
      if (!line.empty()) lines_.emplace_back(line);
      headers = end == std::wstring_view::npos ? std::wstring_view{} : headers.substr(end + 1);
    }
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override { return content_.copy_to(content); }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    content_ = Ref<IStream>::add(content);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** headers) override;
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
    if (status == nullptr) return E_POINTER;
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
    status_ = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override {
    if (reason == nullptr) return E_POINTER;
    *reason = co_string(reason_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
    reason_ = reason != nullptr ? reason : L"";
    return S_OK;
  }

  Ref<IStream> content_;
  int status_;
  std::wstring reason_;
  std::vector<std::wstring> lines_;
};

class ResponseHeaders : public Stub_ICoreWebView2HttpResponseHeaders {
 public:
  explicit ResponseHeaders(Response* response)
      : Stub_ICoreWebView2HttpResponseHeaders("HttpResponseHeaders", 0),
        response_(Ref<Response>::add(response)) {}
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    response_->lines_.push_back(std::wstring(name) + L": " + value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* found) override {
    if (found == nullptr) return E_POINTER;
    *found = find(name) != nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    if (value == nullptr) return E_POINTER;
    const std::wstring* line = find(name);
    if (line == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    *value = co_string(line->substr(line->find(L':') + 2));
    return S_OK;
  }

 private:
  const std::wstring* find(LPCWSTR name) const {
    const std::wstring prefix = std::wstring(name) + L":";
    for (const auto& line : response_->lines_) {
      if (line.size() >= prefix.size() && CompareStringOrdinal(line.c_str(), static_cast<int>(prefix.size()),
                                                               prefix.c_str(), -1, TRUE) == CSTR_EQUAL) {
        return &line;
      }
    }
    return nullptr;
  }
  Ref<Response> response_;
};

HRESULT Response::get_Headers(ICoreWebView2HttpResponseHeaders** headers) {
  if (headers == nullptr) return E_POINTER;
  *headers = new ResponseHeaders(this);
  return S_OK;
}

class RequestHeaders : public Stub_ICoreWebView2HttpRequestHeaders {
 public:
  explicit RequestHeaders(int view) : Stub_ICoreWebView2HttpRequestHeaders("HttpRequestHeaders", view) {}
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR, LPWSTR* value) override {
    if (value != nullptr) *value = nullptr;
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR, BOOL* found) override {
    if (found == nullptr) return E_POINTER;
    *found = FALSE;
    return S_OK;
  }
};

class Request : public Stub_ICoreWebView2WebResourceRequest {
 public:
  Request(int view, std::wstring uri)
      : Stub_ICoreWebView2WebResourceRequest("WebResourceRequest", view), uri_(uri) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    check_thread("WebResourceRequest::get_Uri");
    if (uri == nullptr) return E_POINTER;
    *uri = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    if (method == nullptr) return E_POINTER;
    *method = co_string(L"GET");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    if (headers == nullptr) return E_POINTER;
    *headers = new RequestHeaders(counted_.view());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    if (content == nullptr) return E_POINTER;
    *content = nullptr;
    return S_OK;
  }

 private:
  std::wstring uri_;
};

// What an event's deferral completes: the rest of the engine's work for that event.
class Deferrable {
 public:
  virtual ~Deferrable() = default;
  // Runs `next` now, or once the host completes the deferral it took.
  void when_ready(std::function<void()> next) {
    if (taken_ && !completed_) {
      next_ = std::move(next);
    } else {
      next();
    }
  }
  void complete() {
    if (completed_) return;
    completed_ = true;
    if (next_) post(std::exchange(next_, nullptr));
  }
  bool taken_ = false;
  bool completed_ = false;

 private:
  std::function<void()> next_;
};

class Deferral : public Stub_ICoreWebView2Deferral {
 public:
  Deferral(int view, Deferrable* owner, IUnknown* keep)
      : Stub_ICoreWebView2Deferral("Deferral", view), owner_(owner), keep_(Ref<IUnknown>::add(keep)) {}
  ~Deferral() override {
    if (owner_ != nullptr) record("deferral-dropped " + view_text(counted_.view()));
  }
  HRESULT STDMETHODCALLTYPE Complete() override {
    check_thread("Deferral::Complete");
    if (owner_ == nullptr) return E_UNEXPECTED;
    std::exchange(owner_, nullptr)->complete();
    keep_ = {};
    return S_OK;
  }

 private:
  Deferrable* owner_;
  Ref<IUnknown> keep_;  // the event's arguments, alive until the deferral is completed or dropped
};

class RequestArgs : public Stub_ICoreWebView2WebResourceRequestedEventArgs2, public Deferrable {
 public:
  RequestArgs(int view, std::wstring uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : Stub_ICoreWebView2WebResourceRequestedEventArgs2("WebResourceRequestedEventArgs", view),
        request_(new Request(view, uri)),
        context_(context) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    check_thread("WebResourceRequestedEventArgs::get_Request");
    return request_.copy_to(request);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    return response_.copy_to(response);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    check_thread("WebResourceRequestedEventArgs::put_Response");
    response_ = Ref<ICoreWebView2WebResourceResponse>::add(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    check_thread("WebResourceRequestedEventArgs::GetDeferral");
    if (deferral == nullptr) return E_POINTER;
    taken_ = true;
    *deferral =
        new Deferral(counted_.view(), this, static_cast<ICoreWebView2WebResourceRequestedEventArgs2*>(this));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    if (context == nullptr) return E_POINTER;
    *context = context_;
    return S_OK;
  }

  Ref<Request> request_;
  Ref<ICoreWebView2WebResourceResponse> response_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

// ---- messages and new windows -------------------------------------------------------------------

std::wstring json_string(std::wstring_view text) {
  std::wstring out = L"\"";
  for (wchar_t c : text) {
    if (c == L'"' || c == L'\\') {
      out += L'\\';
      out += c;
    } else if (c < 0x20) {
      wchar_t escape[8];
      swprintf(escape, 8, L"\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + L"\"";
}

class MessageArgs : public Stub_ICoreWebView2WebMessageReceivedEventArgs2 {
 public:
  MessageArgs(int view, std::wstring source, std::wstring text, bool as_string)
      : Stub_ICoreWebView2WebMessageReceivedEventArgs2("WebMessageReceivedEventArgs", view),
        source_(std::move(source)),
        text_(std::move(text)),
        as_string_(as_string) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    check_thread("WebMessageReceivedEventArgs::get_Source");
    if (source == nullptr) return E_POINTER;
    *source = co_string(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    if (json == nullptr) return E_POINTER;
    *json = co_string(as_string_ ? json_string(text_) : text_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    check_thread("WebMessageReceivedEventArgs::TryGetWebMessageAsString");
    if (text == nullptr) return E_POINTER;
    // As the engine: only a message the page posted as a string can be read as one.
    *text = as_string_ ? co_string(text_) : nullptr;
    return as_string_ ? S_OK : E_INVALIDARG;
  }

 private:
  std::wstring source_;
  std::wstring text_;
  bool as_string_;
};

class NewWindowArgs : public Stub_ICoreWebView2NewWindowRequestedEventArgs3, public Deferrable {
 public:
  NewWindowArgs(int view, std::wstring uri)
      : Stub_ICoreWebView2NewWindowRequestedEventArgs3("NewWindowRequestedEventArgs", view),
        uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    check_thread("NewWindowRequestedEventArgs::get_Uri");
    if (uri == nullptr) return E_POINTER;
    *uri = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    check_thread("NewWindowRequestedEventArgs::put_Handled");
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    if (handled == nullptr) return E_POINTER;
    *handled = handled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* web_view) override {
    new_window_ = Ref<ICoreWebView2>::add(web_view);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** web_view) override {
    return new_window_.copy_to(web_view);
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    if (user == nullptr) return E_POINTER;
    *user = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    if (deferral == nullptr) return E_POINTER;
    taken_ = true;
    *deferral =
        new Deferral(counted_.view(), this, static_cast<ICoreWebView2NewWindowRequestedEventArgs3*>(this));
    return S_OK;
  }

  std::wstring uri_;
  BOOL handled_ = FALSE;
  Ref<ICoreWebView2> new_window_;
};

// ---- child frames -------------------------------------------------------------------------------

// A child frame of the page. Its messages reach only the handlers subscribed on it, as in the
// engine; the host meets it only if it asked for FrameCreated.
class Frame : public Stub_ICoreWebView2Frame7 {
 public:
  explicit Frame(int view) : Stub_ICoreWebView2Frame7("Frame", view) {}
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) override {
    if (name == nullptr) return E_POINTER;
    *name = co_string(L"child");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2FrameWebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    check_thread("Frame::add_WebMessageReceived");
    record("subscribe " + view_text(counted_.view()) + " Frame.WebMessageReceived");
    return messages_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
    return messages_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE IsDestroyed(BOOL* destroyed) override {
    if (destroyed == nullptr) return E_POINTER;
    *destroyed = destroyed_;
    return S_OK;
  }
  void destroy() {
    destroyed_ = TRUE;
    messages_.clear();
  }

  Handlers<ICoreWebView2FrameWebMessageReceivedEventHandler> messages_;

 private:
  BOOL destroyed_ = FALSE;
};

class FrameCreatedArgs : public Stub_ICoreWebView2FrameCreatedEventArgs {
 public:
  FrameCreatedArgs(int view, ICoreWebView2Frame* frame)
      : Stub_ICoreWebView2FrameCreatedEventArgs("FrameCreatedEventArgs", view),
        frame_(Ref<ICoreWebView2Frame>::add(frame)) {}
  HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** frame) override { return frame_.copy_to(frame); }

 private:
  Ref<ICoreWebView2Frame> frame_;
};

// ---- settings -----------------------------------------------------------------------------------

#define STANDIN_SETTING(Name, initial)                                                     \
  BOOL Name##_ = initial;                                                                  \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {                              \
    check_thread("Settings::put_" #Name);                                                  \
    Name##_ = value;                                                                       \
    record("setting " + view_text(counted_.view()) + " " #Name "=" + (value ? "1" : "0")); \
    return S_OK;                                                                           \
  }                                                                                        \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {                             \
    if (value == nullptr) return E_POINTER;                                                \
    *value = Name##_;                                                                      \
    return S_OK;                                                                           \
  }

class Settings : public Stub_ICoreWebView2Settings9 {
 public:
  explicit Settings(int view) : Stub_ICoreWebView2Settings9("Settings", view) {}
  // The engine's defaults.
  STANDIN_SETTING(IsScriptEnabled, TRUE)
  STANDIN_SETTING(IsWebMessageEnabled, TRUE)
  STANDIN_SETTING(AreDefaultScriptDialogsEnabled, TRUE)
  STANDIN_SETTING(IsStatusBarEnabled, TRUE)
  STANDIN_SETTING(AreDevToolsEnabled, TRUE)
  STANDIN_SETTING(AreDefaultContextMenusEnabled, TRUE)
  STANDIN_SETTING(AreHostObjectsAllowed, TRUE)
  STANDIN_SETTING(IsZoomControlEnabled, TRUE)
  STANDIN_SETTING(IsBuiltInErrorPageEnabled, TRUE)
  STANDIN_SETTING(IsNonClientRegionSupportEnabled, FALSE)
};

// ---- the web view -------------------------------------------------------------------------------

class Environment;

class WebView : public Stub_ICoreWebView2_28 {
 public:
  WebView(int view, ICoreWebView2Environment* environment)
      : Stub_ICoreWebView2_28("WebView", view),
        view_(view),
        environment_(Ref<ICoreWebView2Environment>::add(environment)),
        settings_(new Settings(view)) {}

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    check_thread("WebView::get_Settings");
    if (settings == nullptr) return E_POINTER;
    *settings = settings_.get();
    if (*settings != nullptr) settings_->AddRef();
    return settings_ ? S_OK : E_UNEXPECTED;
  }
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment** environment) override {
    return environment_.copy_to(environment);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    check_thread("WebView::get_Source");
    if (uri == nullptr) return E_POINTER;
    *uri = co_string(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    check_thread("WebView::Navigate");
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (uri == nullptr) return E_INVALIDARG;
    source_ = uri;
    record("navigate " + view_text(view_) + " " + narrow(uri));
    post([self = Ref<WebView>::add(this), uri = std::wstring(uri)] {
      self->load(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, [self, uri] { self->loaded(uri); });
    });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    check_thread("WebView::add_WebResourceRequested");
    return requested_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) override {
    return requested_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    check_thread("WebView::AddWebResourceRequestedFilter");
    if (uri == nullptr) return E_INVALIDARG;
    filters_.emplace_back(uri, context);
    record("filter " + view_text(view_) + " " + narrow(uri) + " context=" + std::to_string(context));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    check_thread("WebView::add_WebMessageReceived");
    return messages_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
    return messages_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    check_thread("WebView::add_NewWindowRequested");
    return new_windows_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override {
    return new_windows_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_FrameCreated(ICoreWebView2FrameCreatedEventHandler* handler,
                                             EventRegistrationToken* token) override {
    check_thread("WebView::add_FrameCreated");
    record("subscribe " + view_text(view_) + " FrameCreated");
    return frames_created_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameCreated(EventRegistrationToken token) override {
    return frames_created_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE
  add_ServerCertificateErrorDetected(ICoreWebView2ServerCertificateErrorDetectedEventHandler* handler,
                                     EventRegistrationToken* token) override {
    check_thread("WebView::add_ServerCertificateErrorDetected");
    record("subscribe " + view_text(view_) + " ServerCertificateErrorDetected");
    return certificate_errors_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ServerCertificateErrorDetected(EventRegistrationToken token) override {
    return certificate_errors_.remove(token);
  }

  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    check_thread("WebView::AddScriptToExecuteOnDocumentCreated");
    if (script == nullptr) return E_INVALIDARG;
    scripts_.push_back(narrow(script));
    const std::string name =
        "script-" + std::to_string(view_) + "-" + std::to_string(scripts_.size()) + ".js";
    std::ofstream(std::filesystem::path(folder() + widen(name)), std::ios::binary) << scripts_.back();
    record("script " + view_text(view_) + " file=" + name +
           " bytes=" + std::to_string(scripts_.back().size()));
    if (handler != nullptr) {
      post([handler = Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::add(handler),
            id = std::to_wstring(scripts_.size())] { handler->Invoke(S_OK, id.c_str()); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    check_thread("WebView::PostWebMessageAsJson");
    if (json == nullptr) return E_INVALIDARG;
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    posts_.push_back(narrow(json));
    record("post " + view_text(view_) + " " + posts_.back());
    if (!awaited_post_.empty() && posts_.back().find(awaited_post_) != std::string::npos) {
      awaited_post_.clear();
      post([self = Ref<WebView>::add(this)] { self->next_action(); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    check_thread("WebView::PostWebMessageAsString");
    if (text == nullptr) return E_INVALIDARG;
    record("post-string " + view_text(view_) + " " + narrow(text));
    return S_OK;
  }

  // The controller's Close: the engine lets go of the page and of every handler.
  void shut_down() {
    closed_ = true;
    requested_.clear();
    messages_.clear();
    new_windows_.clear();
    certificate_errors_.clear();
    frames_created_.clear();
    if (frame_) frame_->destroy();
    frame_ = {};
    settings_ = {};
    environment_ = {};
    actions_ = nullptr;
  }

 private:
  // One request through the host's WebResourceRequested handlers, and its answer read as the
  // engine reads it; `then` runs on the host's thread once the body has been read.
  void load(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, std::function<void()> then) {
    if (closed_) return;
    bool filtered = false;
    for (const auto& [pattern, wanted] : filters_) {
      filtered = filtered || ((wanted == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || wanted == context) &&
                              matches(pattern, uri));
    }
    if (!filtered) {
      record("unfiltered " + view_text(view_) + " " + narrow(uri));
      then();
      return;
    }
    Ref<RequestArgs> args(new RequestArgs(view_, uri, context));
    for (const auto& handler : requested_.snapshot()) handler->Invoke(this, args.get());
    args->when_ready([self = Ref<WebView>::add(this), args, uri, then = std::move(then)]() mutable {
      self->read_answer(args.get(), uri, std::move(then));
    });
  }

  void read_answer(RequestArgs* args, const std::wstring& uri, std::function<void()> then) {
    const std::string where = view_text(view_) + " " + narrow(uri);
    auto* response = dynamic_cast<Response*>(args->response_.get());
    if (response == nullptr) {
      record("no-response " + where + (args->response_ ? " (not the stand-in's response)" : ""));
      then();
      return;
    }
    record("response " + where + " status=" + std::to_string(response->status_) +
           " reason=" + narrow(response->reason_));
    for (const auto& line : response->lines_) record("header " + where + " " + narrow(line));
    const std::string name = "body-" + std::to_string(view_) + "-" + std::to_string(++bodies_) + ".bin";
    // Off the host's thread, in pieces, as the engine reads a response's stream.
    std::thread([content = response->content_, piece = script().piece, name, where,
                 then = std::move(then)]() mutable {
      std::string body;
      std::vector<char> buffer(piece);
      std::size_t reads = 0, largest = 0;
      HRESULT failed = S_OK;
      while (content) {
        ULONG got = 0;
        const HRESULT result = content->Read(buffer.data(), static_cast<ULONG>(piece), &got);
        ++reads;
        if (FAILED(result)) {
          failed = result;
          break;
        }
        if (got > piece) {
          record("overlong-read " + where + " got=" + std::to_string(got));
          break;
        }
        body.append(buffer.data(), got);
        largest = std::max<std::size_t>(largest, got);
        if (result == S_FALSE || got == 0) break;
      }
      content = {};
      std::ofstream(std::filesystem::path(folder() + widen(name)), std::ios::binary) << body;
      char status[16];
      std::snprintf(status, sizeof status, "0x%08lx", static_cast<unsigned long>(failed));
      record("body " + where + " file=" + name + " bytes=" + std::to_string(body.size()) +
             " reads=" + std::to_string(reads) + " largest=" + std::to_string(largest) + " result=" + status);
      post(std::move(then));
    }).detach();
  }

  void loaded(const std::wstring& uri) {
    if (closed_) return;
    record("loaded " + view_text(view_) + " " + narrow(uri));
    for (const auto& page : script().pages) {
      if (widen(page.uri) == uri) {
        actions_ = &page.actions;
        next_ = 0;
        next_action();
        return;
      }
    }
  }

  // The secret the host's bridge script holds: the 64 hex digits after the first "secret" that
  // has them (as in `const secret = "..."`). A page's own script reads it from there; the stand-in
  // has no script engine to run it.
  std::string secret() const {
    for (const auto& script : scripts_) {
      for (auto at = script.find("secret"); at != std::string::npos; at = script.find("secret", at + 1)) {
        auto start = at + 6;
        while (start < script.size() && start < at + 12 &&
               !std::isxdigit(static_cast<unsigned char>(script[start]))) {
          ++start;
        }
        std::size_t end = start;
        while (end < script.size() && std::isxdigit(static_cast<unsigned char>(script[end]))) ++end;
        if (end - start == 64) return script.substr(start, 64);
      }
    }
    return {};
  }

  void next_action() {
    if (closed_ || actions_ == nullptr || next_ >= actions_->size()) return;
    const Action& action = (*actions_)[next_++];
    auto self = Ref<WebView>::add(this);
    auto next = [self] { self->next_action(); };
    const auto& args = action.args;
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (action.verb == "message") {
      std::string text = arg(3);
      for (auto at = text.find("@SECRET@"); at != std::string::npos; at = text.find("@SECRET@")) {
        text.replace(at, 8, secret());
      }
      Ref<MessageArgs> message(new MessageArgs(view_, widen(arg(1)), widen(text), arg(2) == "string"));
      std::size_t delivered = 0;
      if (arg(0) == "top") {
        for (const auto& handler : messages_.snapshot()) {
          handler->Invoke(this, message.get());
          ++delivered;
        }
      } else {
        // A child frame's message goes to that frame's own handlers, never to the web view's.
        for (const auto& handler : child_frame()->messages_.snapshot()) {
          handler->Invoke(frame_.get(), message.get());
          ++delivered;
        }
      }
      record("message " + view_text(view_) + " frame=" + arg(0) + " source=" + arg(1) + " form=" + arg(2) +
             " handlers=" + std::to_string(delivered) + " " + text);
      post(next);
    } else if (action.verb == "request") {
      load(widen(arg(0)), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER, next);
    } else if (action.verb == "newwindow") {
      Ref<NewWindowArgs> request(new NewWindowArgs(view_, widen(arg(0))));
      for (const auto& handler : new_windows_.snapshot()) handler->Invoke(this, request.get());
      request->when_ready([request, next, where = view_text(view_) + " " + arg(0)] {
        record("newwindow " + where + " handled=" + (request->handled_ ? "1" : "0"));
        // Unhandled, with no web view given for it, the engine opens a window of its own.
        if (!request->handled_ && !request->new_window_) record("popup " + where);
        post(next);
      });
    } else if (action.verb == "wait") {
      after(static_cast<UINT>(std::stoul(arg(0))), next);
    } else if (action.verb == "await-post") {
      for (const auto& text : posts_) {
        if (text.find(arg(0)) != std::string::npos) return post(next);
      }
      awaited_post_ = arg(0);
    } else if (action.verb == "await-file") {
      await_file(widen(arg(0)));
    } else {
      record("script-error unknown action " + action.verb);
      post(next);
    }
  }

  // The page's one child frame, made (and announced to FrameCreated) when it first posts.
  Frame* child_frame() {
    if (!frame_) {
      frame_ = Ref<Frame>(new Frame(view_));
      Ref<FrameCreatedArgs> created(new FrameCreatedArgs(view_, frame_.get()));
      for (const auto& handler : frames_created_.snapshot()) handler->Invoke(this, created.get());
    }
    return frame_.get();
  }

  void await_file(const std::wstring& name) {
    if (closed_) return;
    if (GetFileAttributesW((folder() + name).c_str()) != INVALID_FILE_ATTRIBUTES) {
      next_action();
      return;
    }
    after(20, [self = Ref<WebView>::add(this), name] { self->await_file(name); });
  }

  int view_;
  Ref<ICoreWebView2Environment> environment_;
  Ref<Settings> settings_;
  std::wstring source_;
  bool closed_ = false;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> requested_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> messages_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_windows_;
  Handlers<ICoreWebView2ServerCertificateErrorDetectedEventHandler> certificate_errors_;
  Handlers<ICoreWebView2FrameCreatedEventHandler> frames_created_;
  Ref<Frame> frame_;
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
  std::vector<std::string> scripts_;
  std::vector<std::string> posts_;
  std::string awaited_post_;
  const std::vector<Action>* actions_ = nullptr;
  std::size_t next_ = 0;
  int bodies_ = 0;
};

// ---- the controller -----------------------------------------------------------------------------

class Controller : public Stub_ICoreWebView2Controller4 {
 public:
  Controller(int view, HWND parent, ICoreWebView2Environment* environment)
      : Stub_ICoreWebView2Controller4("Controller", view),
        view_(view),
        parent_(parent),
        web_view_(new WebView(view, environment)) {}

  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** web_view) override {
    check_thread("Controller::get_CoreWebView2");
    if (web_view == nullptr) return E_POINTER;
    *web_view = web_view_.get();
    if (*web_view == nullptr) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    web_view_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    check_thread("Controller::put_Bounds");
    bounds_ = bounds;
    record("bounds " + view_text(view_) + " " + std::to_string(bounds.left) + " " +
           std::to_string(bounds.top) + " " + std::to_string(bounds.right - bounds.left) + " " +
           std::to_string(bounds.bottom - bounds.top));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    if (bounds == nullptr) return E_POINTER;
    *bounds = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    check_thread("Controller::put_IsVisible");
    visible_ = visible;
    record("visible " + view_text(view_) + " " + (visible ? "1" : "0"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
    if (visible == nullptr) return E_POINTER;
    *visible = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    check_thread("Controller::MoveFocus");
    record("focus " + view_text(view_) + " reason=" + std::to_string(reason));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    if (parent == nullptr) return E_POINTER;
    *parent = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR colour) override {
    check_thread("Controller::put_DefaultBackgroundColor");
    background_ = colour;
    record("background " + view_text(view_) + " a=" + std::to_string(colour.A) + " r=" +
           std::to_string(colour.R) + " g=" + std::to_string(colour.G) + " b=" + std::to_string(colour.B));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* colour) override {
    if (colour == nullptr) return E_POINTER;
    *colour = background_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    check_thread("Controller::Close");
    if (!web_view_) return S_OK;
    web_view_->shut_down();
    web_view_ = {};
    view_closed(view_);
    return S_OK;
  }

 private:
  int view_;
  HWND parent_;
  Ref<WebView> web_view_;
  RECT bounds_{};
  BOOL visible_ = TRUE;
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
};

// ---- the environment ----------------------------------------------------------------------------

int next_view = 1;

class Environment : public Stub_ICoreWebView2Environment15 {
 public:
  Environment() : Stub_ICoreWebView2Environment15("Environment", 0) {}

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    check_thread("Environment::CreateCoreWebView2Controller");
    if (handler == nullptr) return E_POINTER;
    if (!IsWindow(parent)) return E_INVALIDARG;
    const int view = next_view++;
    wchar_t type[128] = {};
    GetClassNameW(parent, type, 128);
    char window[32];
    std::snprintf(window, sizeof window, "%p", static_cast<void*>(parent));
    record("controller " + view_text(view) + " parent=" + window + " class=" + narrow(type));
    Ref<Controller> controller(new Controller(view, parent, this));
    post([controller, handler = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::add(
                          handler)] { handler->Invoke(S_OK, controller.get()); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override {
    check_thread("Environment::CreateWebResourceResponse");
    if (response == nullptr) return E_POINTER;
    *response =
        new Response(content, status, reason != nullptr ? reason : L"", headers != nullptr ? headers : L"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    if (version == nullptr) return E_POINTER;
    *version = co_string(L"0.0.0.0 stand-in");
    return S_OK;
  }
};

std::string option_text(ICoreWebView2EnvironmentOptions* options,
                        HRESULT (STDMETHODCALLTYPE ICoreWebView2EnvironmentOptions::*getter)(LPWSTR*)) {
  LPWSTR value = nullptr;
  if (FAILED((options->*getter)(&value)) || value == nullptr) return "(none)";
  std::string text = narrow(value);
  CoTaskMemFree(value);
  return text;
}

// What the host asked of the environment, as the engine would read its options.
void record_options(PCWSTR user_data, ICoreWebView2EnvironmentOptions* options) {
  record("environment user-data=" + (user_data != nullptr ? narrow(user_data) : std::string("(none)")));
  if (options == nullptr) return;
  record("option language=" + option_text(options, &ICoreWebView2EnvironmentOptions::get_Language));
  record("option arguments=" +
         option_text(options, &ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments));
  ICoreWebView2EnvironmentOptions4* schemes_options = nullptr;
  if (FAILED(options->QueryInterface(__uuidof(ICoreWebView2EnvironmentOptions4),
                                     reinterpret_cast<void**>(&schemes_options)))) {
    record("option schemes=(no ICoreWebView2EnvironmentOptions4)");
    return;
  }
  UINT32 count = 0;
  ICoreWebView2CustomSchemeRegistration** schemes = nullptr;
  if (SUCCEEDED(schemes_options->GetCustomSchemeRegistrations(&count, &schemes))) {
    for (UINT32 i = 0; i < count; ++i) {
      LPWSTR name = nullptr;
      BOOL secure = FALSE, authority = FALSE;
      schemes[i]->get_SchemeName(&name);
      schemes[i]->get_TreatAsSecure(&secure);
      schemes[i]->get_HasAuthorityComponent(&authority);
      UINT32 origin_count = 0;
      LPWSTR* origins = nullptr;
      std::string allowed;
      if (SUCCEEDED(schemes[i]->GetAllowedOrigins(&origin_count, &origins))) {
        for (UINT32 j = 0; j < origin_count; ++j) {
          allowed += (j > 0 ? "," : "") + narrow(origins[j]);
          CoTaskMemFree(origins[j]);
        }
        CoTaskMemFree(origins);
      }
      record("scheme " + (name != nullptr ? narrow(name) : std::string("(none)")) + " secure=" +
             (secure ? "1" : "0") + " authority=" + (authority ? "1" : "0") + " origins=" + allowed);
      CoTaskMemFree(name);
      schemes[i]->Release();
    }
    CoTaskMemFree(schemes);
  }
  schemes_options->Release();
}

}  // namespace

}  // namespace standin

// The loader's one entry point that the host looks up.
extern "C" HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  using namespace standin;
  if (handler == nullptr) return E_POINTER;
  if (message_window == nullptr) start_dispatch();
  check_thread("CreateCoreWebView2EnvironmentWithOptions");
  record_options(user_data, options);
  if (script().environment_result != 0) {
    record("environment fails");
    return static_cast<HRESULT>(script().environment_result);
  }
  Ref<Environment> environment(new Environment);
  post([environment, handler = Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::add(
                         handler)] { handler->Invoke(S_OK, environment.get()); });
  return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) standin::record_exit();
  return TRUE;
}
