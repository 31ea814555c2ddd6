// COM ownership for the WebView2 backend: a ComPtr that holds one reference, a base for the small
// COM objects the backend hands to the engine, and completion/event handlers made from lambdas.
// mingw-w64 has no WRL, so these are the backend's own.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <atomic>
#include <functional>
#include <utility>

#include "webview2_uuids.hpp"

namespace ortavine::shell::webview2 {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a reference of its own.
  explicit ComPtr(T* pointer) : pointer_(pointer) {
    if (pointer_) pointer_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.pointer_) {}
  ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Adopts a reference the caller already owns (a freshly made object's first reference).
  static ComPtr adopt(T* pointer) {
    ComPtr result;
    result.pointer_ = pointer;
    return result;
  }

  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  void reset() {
    if (auto* pointer = std::exchange(pointer_, nullptr)) pointer->Release();
  }
  // For out parameters: drops what it held and hands out the slot.
  T** put() {
    reset();
    return &pointer_;
  }
  // Hands the reference to a caller that takes ownership (out parameters of our own objects).
  T* detach() { return std::exchange(pointer_, nullptr); }

  // The same object through another of its interfaces; null when it has none.
  template <class U>
  ComPtr<U> as() const {
    ComPtr<U> result;
    if (pointer_) pointer_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(result.put()));
    return result;
  }

 private:
  T* pointer_ = nullptr;
};

// IUnknown for an object of ours implementing `Interfaces` (each derived from IUnknown). The
// reference count is atomic: the engine may release from any thread.
template <class... Interfaces>
class ComObject : public Interfaces... {
 public:
  ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  virtual ~ComObject() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == __uuidof(IUnknown)) {
      *out = static_cast<IUnknown*>(static_cast<first_interface*>(this));
    } else {
      ((iid == __uuidof(Interfaces) && !*out ? (*out = static_cast<Interfaces*>(this), true) : false), ...);
    }
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    auto left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  template <class First, class...>
  struct first {
    using type = First;
  };
  using first_interface = typename first<Interfaces...>::type;
  std::atomic<ULONG> references_ = 1;
};

// Makes an object of ours; the ComPtr holds its first reference.
template <class T, class... Args>
ComPtr<T> make_com(Args&&... args) {
  return ComPtr<T>::adopt(new T(std::forward<Args>(args)...));
}

namespace detail {
template <class Method>
struct invoke_signature;
template <class Class, class... Args>
struct invoke_signature<HRESULT (STDMETHODCALLTYPE Class::*)(Args...)> {
  using function = std::function<HRESULT(Args...)>;
  template <class Interface>
  class Handler : public ComObject<Interface> {
   public:
    explicit Handler(function body) : body_(std::move(body)) {}
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return body_(args...); }

   private:
    function body_;
  };
};
}  // namespace detail

// A completion or event handler (any WebView2 interface with one Invoke method) that runs `body`.
template <class Interface, class Body>
ComPtr<Interface> make_handler(Body body) {
  using signature = detail::invoke_signature<decltype(&Interface::Invoke)>;
  using Handler = typename signature::template Handler<Interface>;
  return ComPtr<Interface>::adopt(new Handler(typename signature::function(std::move(body))));
}

// A string handed out by the engine (or to it), freed with CoTaskMemFree.
class CoTaskString {
 public:
  CoTaskString() = default;
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  ~CoTaskString() { CoTaskMemFree(text_); }
  LPWSTR* put() {
    CoTaskMemFree(std::exchange(text_, nullptr));
    return &text_;
  }
  const wchar_t* get() const { return text_ ? text_ : L""; }

 private:
  LPWSTR text_ = nullptr;
};

// A CoTaskMemAlloc'd copy of `text`, the way COM getters return strings.
HRESULT co_task_copy(const std::wstring& text, LPWSTR* out);

}  // namespace ortavine::shell::webview2
