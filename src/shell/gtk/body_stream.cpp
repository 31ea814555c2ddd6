/*
 * Defines a GObject stream type whose reads go straight from a BodySource into the caller's
 * buffer. The stream gets its source right after construction and frees it on close, or at the
 * latest when the object is finalized.
 */
#include "shell/gtk/body_stream.hpp"

#include <cstddef>
#include <span>

namespace ortavine::shell::gtk {

namespace {

struct BodyStream {
  // Must stay the first member, as the casts between GInputStream and BodyStream rely on it.
  GInputStream parent;
  // A raw pointer, because GObject allocates and frees the instance without running C++
  // constructors or destructors.
  BodySource* source;  // owned
};

struct BodyStreamClass {
  GInputStreamClass parent_class;
};

GType body_stream_get_type();
G_DEFINE_TYPE(BodyStream, body_stream, G_TYPE_INPUT_STREAM)

gssize body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                        GError** error) {
  auto* self = reinterpret_cast<BodyStream*>(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  if (!self->source || count == 0) return 0;
  auto read = self->source->read(std::span<std::byte>(static_cast<std::byte*>(buffer), count));
  // GIO expects -1 with the error set; 0 would read as a normal end of the body.
  if (!read) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, read.error().c_str());
    return -1;
  }
  return static_cast<gssize>(*read);
}

gboolean body_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<BodyStream*>(stream);
  delete self->source;
  // Finalizing follows closing, and the null keeps its delete from freeing the source twice.
  self->source = nullptr;
  return TRUE;
}

void body_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<BodyStream*>(object);
  delete self->source;
  self->source = nullptr;
  G_OBJECT_CLASS(body_stream_parent_class)->finalize(object);
}

void body_stream_class_init(BodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = body_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = body_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = body_stream_close;
}

void body_stream_init(BodyStream* self) { self->source = nullptr; }

}  // namespace

GInputStream* new_body_stream(std::unique_ptr<BodySource> source) {
  auto* stream = static_cast<BodyStream*>(g_object_new(body_stream_get_type(), nullptr));
  stream->source = source.release();
  return G_INPUT_STREAM(stream);
}

}  // namespace ortavine::shell::gtk
