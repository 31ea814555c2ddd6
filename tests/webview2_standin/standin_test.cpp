// The stand-in engine driven by a host of a few lines, so that what the wine tests of the real
// program read in its record is known to be what a host did: requests and their answers read in
// pieces, deferrals, messages by frame and form, new windows, and the tally of references.
#include <windows.h>
#include <gtest/gtest.h>
#include <shlwapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "webview2_uuids.hpp"

namespace {

namespace fs = std::filesystem;

// A handler of the engine's: one Invoke, answered by a function.
template <class Interface, class... Args>
class Callback final : public Interface {
 public:
  // The count starts at 1 for whoever wrote new. A test releases that reference once it has
  // registered the handler, and the handler then lives as long as the engine holds it.
  explicit Callback(std::function<HRESULT(Args...)> body) : body_(std::move(body)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first because refs_ is gone once the object deletes itself.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return body_(args...); }

 private:
  std::function<HRESULT(Args...)> body_;
  ULONG refs_ = 1;
};

using EnvironmentDone =
    Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using ControllerDone =
    Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using RequestHandler = Callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2WebResourceRequestedEventArgs*>;
using MessageHandler = Callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                ICoreWebView2WebMessageReceivedEventArgs*>;
using FrameCreatedHandler =
    Callback<ICoreWebView2FrameCreatedEventHandler, ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs*>;
using FrameMessageHandler = Callback<ICoreWebView2FrameWebMessageReceivedEventHandler, ICoreWebView2Frame*,
                                     ICoreWebView2WebMessageReceivedEventArgs*>;
using NewWindowHandler = Callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2NewWindowRequestedEventArgs*>;

using CreateEnvironment =
    HRESULT(STDMETHODCALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

const std::string secret(64, 'a');

// One copy of the stand-in for the whole test program, in a folder with the script below: the
// stand-in reads its script once.
struct Engine {
  fs::path folder;
  HMODULE module = nullptr;
  ICoreWebView2Environment* environment = nullptr;

  // The order matters: the folder, the DLL and the script must be in place before the library is
  // loaded. On a failure the constructor just returns with environment still null, which open_view
  // reports as a failed assertion.
  Engine() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps test programs that run at the same time apart. Removing the folder
    // first clears what an earlier process with the same id left, so no old record is read.
    folder = fs::path(temp) / ("standin-test-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(ORTAVINE_STANDIN_DLL, folder / "WebView2Loader.dll");
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before the DLL is loaded.
    std::ofstream(folder / "standin-script.txt")
        << "# pieces of 1000 bytes\n"
           "piece 1000\n"
           "page app://localhost/messages.html\n"
           "message top app://localhost/messages.html string {\"s\":\"@SECRET@\"}\n"
           "message top https://127.0.0.1/x.html object {\"s\":1}\n"
           "message child app://localhost/messages.html string child\n"
           "page app://localhost/windows.html\n"
           "newwindow https://127.0.0.1/a\n"
           "wait 50\n"
           "newwindow https://127.0.0.1/b\n"
           "request app://localhost/after-wait.bin\n";
    module = LoadLibraryW((folder / "WebView2Loader.dll").c_str());
    if (module == nullptr) return;
    auto create = reinterpret_cast<CreateEnvironment>(
        reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create == nullptr) return;
    auto* done = new EnvironmentDone([this](HRESULT result, ICoreWebView2Environment* made) {
      if (SUCCEEDED(result)) {
        // The pointer is only lent for the duration of the call, so keeping it takes a reference
        // of its own.
        environment = made;
        made->AddRef();
      }
      return S_OK;
    });
    create(nullptr, L"C:\\data", nullptr, done);
    done->Release();
    pump_until([this] { return environment != nullptr; });
  }

  // Runs the message loop until the condition holds or the time is up. It doesn't tell which of
  // the two happened, so callers check the condition again afterwards.
  static void pump_until(const std::function<bool()>& done, int milliseconds = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done() && std::chrono::steady_clock::now() < end) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      // Waits for no handles, only for a message or 10 ms. The timeout makes the loop look again
      // at conditions that no message announces, such as a new line in the record file.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
  }

  std::string record() const {
    // The file is read afresh on each call, and in binary so that the size of the text can serve
    // as an offset into later, longer reads.
    std::ifstream file(folder / "standin-record.txt", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
};

Engine& engine() {
  static Engine* instance = new Engine;  // kept until the process ends, as a host keeps its engine
  return *instance;
}

// One web view on a window of its own, its record read from where it began.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override { open_view(); }
  void TearDown() override { close_view(); }

  void open_view() {
    ASSERT_NE(engine().environment, nullptr) << "the stand-in made no environment";
    // Taken before the controller is created, so that the "controller view=" line looked up below
    // falls inside this test's part of the record.
    start_ = engine().record().size();
    // A message-only window: the stand-in needs a window to be given, not a display to show it on.
    window_ = CreateWindowExW(0, L"STATIC", L"host", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    auto* done = new ControllerDone([this](HRESULT result, ICoreWebView2Controller* made) {
      if (SUCCEEDED(result)) {
        controller_ = made;
        made->AddRef();
      }
      return S_OK;
    });
    ASSERT_EQ(engine().environment->CreateCoreWebView2Controller(window_, done), S_OK);
    done->Release();
    // The completion handler may run from the message loop after the create call has returned, so
    // the controller is waited for.
    Engine::pump_until([this] { return controller_ != nullptr; });
    ASSERT_NE(controller_, nullptr);
    ASSERT_EQ(controller_->get_CoreWebView2(&web_view_), S_OK);
    // Keeps the number up to the next space: a line "controller view=3 ..." gives "view=3", the
    // form in which the other lines name the view.
    view_ = "view=" + line_after("controller view=").substr(0, line_after("controller view=").find(' '));
  }

  // Pointers that are already null are skipped, so a test may release them itself and set them to
  // null before TearDown comes here.
  void close_view() {
    if (web_view_ != nullptr) web_view_->Release();
    if (controller_ != nullptr) {
      controller_->Close();
      controller_->Release();
    }
    web_view_ = nullptr;
    controller_ = nullptr;
    DestroyWindow(window_);
  }

  // The record since this test began.
  std::string record() const { return engine().record().substr(start_); }
  std::string line_after(const std::string& start) const {
    const std::string text = record();
    const auto at = text.find(start);
    return at == std::string::npos ? std::string()
                                   : text.substr(at + start.size(), text.find('\n', at) - at - start.size());
  }
  bool wait_for(const std::string& text) {
    Engine::pump_until([&] { return record().find(text) != std::string::npos; });
    // Looked up once more, because the pump also ends when its ten seconds are over.
    return record().find(text) != std::string::npos;
  }

  // Answers every request with `body` and these headers, at once or through a deferral.
  void serve(const std::string& body, bool deferred) {
    auto* handler = new RequestHandler(
        [this, body, deferred](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
          // The stream gets its own copy of the bytes, so it doesn't depend on the handler's body
          // string.
          IStream* stream =
              SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size()));
          ICoreWebView2WebResourceResponse* response = nullptr;
          // The headers are deliberately not in alphabetical order, so that a sorted list would be
          // told apart from one kept as given.
          engine().environment->CreateWebResourceResponse(stream, 200, L"OK", L"B-Header: 2\r\nA-Header: 1",
                                                          &response);
          stream->Release();
          if (!deferred) {
            args->put_Response(response);
            response->Release();
            return S_OK;
          }
          ICoreWebView2Deferral* deferral = nullptr;
          args->GetDeferral(&deferral);
          // The arguments are used after this handler has returned, so they are kept alive until
          // the stored function releases them.
          args->AddRef();
          // Answered later from the message loop, as a worker's answer comes back to the host.
          pending_.push_back([args, response, deferral] {
            // The response has to be set before Complete, which tells the engine that the answer
            // is ready.
            args->put_Response(response);
            deferral->Complete();
            response->Release();
            deferral->Release();
            args->Release();
          });
          return S_OK;
        });
    EventRegistrationToken token{};
    ASSERT_EQ(web_view_->add_WebResourceRequested(handler, &token), S_OK);
    handler->Release();
    // Without a matching filter the engine doesn't raise the request event, whatever handlers are
    // registered.
    ASSERT_EQ(web_view_->AddWebResourceRequestedFilter(L"app://*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
              S_OK);
  }

  // Reads the file named in this view's "body" line. The 5 is the length of "file=", and the name
  // ends at the next space.
  std::string body_file() const {
    const std::string line = line_after("body " + view_);
    const auto at = line.find("file=");
    std::ifstream file(engine().folder / line.substr(at + 5, line.find(' ', at) - at - 5), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  HWND window_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* web_view_ = nullptr;
  std::string view_;
  std::size_t start_ = 0;
  std::vector<std::function<void()>> pending_;
};

TEST_F(StandIn, ReadsTheAnswerInPiecesWithItsHeadersInOrder) {
  std::string body(10500, '\0');
  // The values repeat only every 256 bytes, which doesn't divide the piece size of 1000. Pieces
  // that were swapped, lost or read twice would therefore change the body, and zero bytes are
  // among the values too.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "at once");
    // SetUp has already opened a view. Each round replaces it, which also moves start_, so the
    // second round can't find the lines of the first.
    close_view();
    open_view();
    serve(body, deferred);
    ASSERT_EQ(web_view_->Navigate(L"app://localhost/index.html"), S_OK);
    if (deferred) {
      // Nothing is read before the deferral is completed.
      Engine::pump_until([&] { return !pending_.empty(); });
      ASSERT_EQ(pending_.size(), 1u);
      // A condition that is never true makes this a plain 200 ms of message loop, time in which a
      // response read too early would show up in the record.
      Engine::pump_until([] { return false; }, 200);
      EXPECT_EQ(record().find("response "), std::string::npos) << record();
      // Sets the response and completes the deferral, as the message loop of a host would do
      // later.
      pending_.front()();
      pending_.clear();
    }
    ASSERT_TRUE(wait_for("loaded " + view_)) << record();
    EXPECT_EQ(line_after("response " + view_ + " "), "app://localhost/index.html status=200 reason=OK");
    const std::string text = record();
    const auto b = text.find("header " + view_ + " app://localhost/index.html B-Header: 2\n");
    const auto a = text.find("header " + view_ + " app://localhost/index.html A-Header: 1\n");
    ASSERT_NE(b, std::string::npos) << text;
    ASSERT_NE(a, std::string::npos) << text;
    EXPECT_LT(b, a);
    // Ten full pieces, the last 500 bytes, and the empty read that finds the end.
    EXPECT_NE(line_after("body " + view_).find(" bytes=10500 reads=12 largest=1000 result=0x00000000"),
              std::string::npos)
        << record();
    // The sizes in the record could be right with the wrong bytes, so the content is compared as
    // well.
    EXPECT_EQ(body_file(), body);
  }
}

TEST_F(StandIn, DeliversMessagesByFrameAndForm) {
  struct Seen {
    std::wstring source;
    HRESULT as_string;
    std::wstring text;
    std::wstring json;
  };
  std::vector<Seen> seen;
  auto* handler = new MessageHandler([&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
    Seen one;
    LPWSTR text = nullptr;
    args->get_Source(&text);
    one.source = text;
    CoTaskMemFree(text);
    // Set to null so that a failed call can be told from a string; freeing null afterwards does
    // nothing.
    text = nullptr;
    one.as_string = args->TryGetWebMessageAsString(&text);
    if (text != nullptr) one.text = text;
    CoTaskMemFree(text);
    args->get_WebMessageAsJson(&text);
    one.json = text;
    CoTaskMemFree(text);
    seen.push_back(one);
    return S_OK;
  });
  EventRegistrationToken token{};
  ASSERT_EQ(web_view_->add_WebMessageReceived(handler, &token), S_OK);
  handler->Release();
  // The script file has @SECRET@ in its first message, and the text expected below has this value
  // in its place.
  const std::wstring script = L"const secret = \"" + std::wstring(secret.begin(), secret.end()) + L"\";";
  ASSERT_EQ(web_view_->AddScriptToExecuteOnDocumentCreated(script.c_str(), nullptr), S_OK);
  serve("<p>", false);
  ASSERT_EQ(web_view_->Navigate(L"app://localhost/messages.html"), S_OK);
  // The child's message is the last action of this page in the script, so once it is recorded the
  // two before it have been delivered.
  ASSERT_TRUE(wait_for("frame=child")) << record();
  ASSERT_EQ(seen.size(), 2u) << record();  // the child frame's message reaches no web view handler
  const std::wstring with_secret = L"{\"s\":\"" + std::wstring(secret.begin(), secret.end()) + L"\"}";
  EXPECT_EQ(seen[0].source, L"app://localhost/messages.html");
  EXPECT_EQ(seen[0].as_string, S_OK);
  EXPECT_EQ(seen[0].text, with_secret);
  // A string message seen as JSON is a quoted string with its own quotes escaped: {"s":"a"}
  // becomes "{\"s\":\"a\"}".
  EXPECT_EQ(seen[0].json, L"\"{\\\"s\\\":\\\"" + std::wstring(secret.begin(), secret.end()) + L"\\\"}\"");
  EXPECT_EQ(seen[1].source, L"https://127.0.0.1/x.html");
  // The second message was posted as an object, so it can't be had as a string, while its JSON is
  // the object itself without added quotes.
  EXPECT_EQ(seen[1].as_string, E_INVALIDARG);
  EXPECT_EQ(seen[1].json, L"{\"s\":1}");
  EXPECT_NE(record().find("frame=child source=app://localhost/messages.html form=string handlers=0"),
            std::string::npos);
}

TEST_F(StandIn, AChildFramesMessageReachesOnlyThatFramesHandlers) {
  std::vector<std::wstring> from_frame;
  // Registered only when a frame is created, inside the handler below. The test therefore keeps
  // its own reference until the message has arrived, and releases it near the end.
  auto* on_message =
      new FrameMessageHandler([&](ICoreWebView2Frame*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR source = nullptr;
        args->get_Source(&source);
        from_frame.push_back(source);
        CoTaskMemFree(source);
        return S_OK;
      });
  auto* on_frame = new FrameCreatedHandler([&](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) {
    ICoreWebView2Frame* frame = nullptr;
    ICoreWebView2Frame2* frame2 = nullptr;
    args->get_Frame(&frame);
    // Messages of a frame are offered by the second version of its interface, so the frame is
    // asked for that one. Both references are released again once the handler is added.
    frame->QueryInterface(__uuidof(ICoreWebView2Frame2), reinterpret_cast<void**>(&frame2));
    EventRegistrationToken token{};
    frame2->add_WebMessageReceived(on_message, &token);
    frame2->Release();
    frame->Release();
    return S_OK;
  });
  ICoreWebView2_4* web_view4 = nullptr;
  // The frame event was added in a later version of the web view's interface, which is only needed
  // for this registration.
  ASSERT_EQ(web_view_->QueryInterface(__uuidof(ICoreWebView2_4), reinterpret_cast<void**>(&web_view4)), S_OK);
  EventRegistrationToken token{};
  ASSERT_EQ(web_view4->add_FrameCreated(on_frame, &token), S_OK);
  web_view4->Release();
  on_frame->Release();
  serve("<p>", false);
  ASSERT_EQ(web_view_->Navigate(L"app://localhost/messages.html"), S_OK);
  ASSERT_TRUE(wait_for("frame=child")) << record();
  EXPECT_EQ(from_frame, std::vector<std::wstring>{L"app://localhost/messages.html"});
  on_message->Release();
  // Here handlers=1 counts the frame's own handler; the test above has none on the frame and
  // expects handlers=0 for the same message.
  EXPECT_NE(record().find("frame=child source=app://localhost/messages.html form=string handlers=1"),
            std::string::npos)
      << record();
}

TEST_F(StandIn, AnUnhandledNewWindowIsAPopup) {
  int calls = 0;
  auto* handler = new NewWindowHandler([&](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
    // The first request is handled, the second isn't.
    if (++calls == 1) args->put_Handled(TRUE);
    return S_OK;
  });
  EventRegistrationToken token{};
  ASSERT_EQ(web_view_->add_NewWindowRequested(handler, &token), S_OK);
  handler->Release();
  serve("<p>", false);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(web_view_->Navigate(L"app://localhost/windows.html"), S_OK);
  // This request is the last action of the page, so both new windows and the wait between them are
  // over when it appears.
  ASSERT_TRUE(wait_for("after-wait.bin")) << record();
  // The script waits 50 ms between the two windows. Only the lower bound is checked, since a busy
  // machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
  const std::string text = record();
  EXPECT_NE(text.find("newwindow " + view_ + " https://127.0.0.1/a handled=1"), std::string::npos) << text;
  // A handled request must leave no popup line; the unhandled one below must leave both lines.
  EXPECT_EQ(text.find("popup " + view_ + " https://127.0.0.1/a"), std::string::npos) << text;
  EXPECT_NE(text.find("newwindow " + view_ + " https://127.0.0.1/b handled=0"), std::string::npos) << text;
  EXPECT_NE(text.find("popup " + view_ + " https://127.0.0.1/b"), std::string::npos) << text;
}

TEST_F(StandIn, TalliesReferencesPerWebView) {
  serve("<p>", false);
  ASSERT_EQ(web_view_->Navigate(L"app://localhost/index.html"), S_OK);
  ASSERT_TRUE(wait_for("loaded " + view_));
  // A reference the host forgets keeps the web view's tally above zero after the close.
  ICoreWebView2Settings* settings = nullptr;
  // The getter hands out a reference that the test has to release. It is held past the close on
  // purpose, as the one object still alive.
  ASSERT_EQ(web_view_->get_Settings(&settings), S_OK);
  EXPECT_EQ(settings->put_IsStatusBarEnabled(FALSE), S_OK);
  EXPECT_EQ(controller_->Close(), S_OK);
  EXPECT_NE(record().find("close " + view_ + " live="), std::string::npos);
  web_view_->Release();
  controller_->Release();
  // Set to null so that TearDown doesn't close and release them a second time.
  web_view_ = nullptr;
  controller_ = nullptr;
  EXPECT_EQ(record().find("released " + view_), std::string::npos) << record();
  settings->Release();
  // Releasing the settings drops the last reference, so the line is there at once, without
  // pumping. The line break keeps view=1 from matching view=10.
  EXPECT_NE(record().find("released " + view_ + "\n"), std::string::npos) << record();
  EXPECT_NE(record().find("setting " + view_ + " IsStatusBarEnabled=0"), std::string::npos);
}

TEST_F(StandIn, AMethodItDoesNotHaveIsRecorded) {
  // An unimplemented method has to fail with E_NOTIMPL and also leave its name in the record, so a
  // host that ignores the result is still noticed.
  EXPECT_EQ(web_view_->Reload(), E_NOTIMPL);
  EXPECT_NE(record().find("missing ICoreWebView2::Reload\n"), std::string::npos) << record();
  ICoreWebView2Frame* frame = nullptr;
  EXPECT_EQ(web_view_->QueryInterface(__uuidof(ICoreWebView2Frame), reinterpret_cast<void**>(&frame)),
            E_NOINTERFACE);
  // Only the opening brace of the interface's id is matched, which shows that the id follows the
  // object's kind.
  EXPECT_NE(record().find("no-interface WebView {"), std::string::npos) << record();
}

}  // namespace
