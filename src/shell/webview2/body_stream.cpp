/*
 * Wraps a BodySource in a read-only COM stream, so a body is pulled piece by piece as the reader
 * asks for it. make_body_stream hands out the object's first reference. After that, Read moves the
 * position forward and drops the source at its end or on failure. One mutex guards the source and
 * the position, so calls may come from different threads.
 */
#include "shell/webview2/body_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>

namespace ortavine::shell::webview2 {

namespace {

class BodyStream : public ComObject<IStream> {
 public:
  explicit BodyStream(std::unique_ptr<BodySource> source) : source_(std::move(source)) {}

  // Fills the buffer unless the body ends first: a short read tells the reader the body is over.
  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG wanted, ULONG* got) override {
    if (got) *got = 0;
    if (!buffer && wanted) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(mutex_);
    ULONG filled = 0;
    // A source may give less than asked, so it is asked again until the buffer is full. With 100
    // wanted, reads of 60 and 40 return S_OK, while 60 and then 0 return S_FALSE with 60 filled.
    // Once the source is dropped, the loop is skipped and nothing is filled.
    while (source_ && filled < wanted) {
      auto read =
          source_->read(std::span<std::byte>(static_cast<std::byte*>(buffer) + filled, wanted - filled));
      if (!read) {
        std::fprintf(stderr, "A response body failed: %s\n", read.error().c_str());
        source_.reset();
        return STG_E_READFAULT;
      }
      if (*read == 0) {
        source_.reset();  // the end: the file is closed now, not when the engine lets go of the stream
        break;
      }
      filled += static_cast<ULONG>(*read);
    }
    position_ += filled;
    if (got) *got = filled;
    return filled == wanted ? S_OK : S_FALSE;
  }

  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG* written) override {
    if (written) *written = 0;
    return STG_E_ACCESSDENIED;
  }

  // Only where the reading has got to can be asked; the body is read once, front to back.
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    std::lock_guard lock(mutex_);
    // At position 300, a move of 0 from the current place or an absolute seek to 300 succeeds. A
    // negative absolute offset becomes a huge unsigned number and so does not match.
    bool stays = (origin == STREAM_SEEK_CUR && move.QuadPart == 0) ||
                 (origin == STREAM_SEEK_SET && static_cast<std::uint64_t>(move.QuadPart) == position_);
    if (!stays) return STG_E_INVALIDFUNCTION;
    if (position) position->QuadPart = position_;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }

  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->grfMode = STGM_READ;
    std::lock_guard lock(mutex_);
    // The length was taken at construction, so it can still be told after Read has dropped the
    // source. An unknown length is reported as 0.
    stat->cbSize.QuadPart = length_ ? *length_ : 0;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Clone(IStream** copy) override {
    if (copy) *copy = nullptr;
    return E_NOTIMPL;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<BodySource> source_;
  // Initialised from source_, so it must stay declared after it.
  std::optional<std::uint64_t> length_ = source_ ? source_->length() : std::nullopt;
  std::uint64_t position_ = 0;
};

}  // namespace

ComPtr<IStream> make_body_stream(std::unique_ptr<BodySource> source) {
  // A new object already counts one reference. Taking another here would keep it from ever being
  // deleted.
  return ComPtr<IStream>::adopt(new BodyStream(std::move(source)));
}

}  // namespace ortavine::shell::webview2
