# Writes the stand-in's base classes from the SDK's own WebView2.h: for each interface it hands
# out, a class that counts its references, answers QueryInterface for the interface and every
# version below it, and answers every method with E_NOTIMPL after writing the method's name to the
# record. The stand-in's objects derive from these and override only what they really do, so a
# call the stand-in doesn't handle is seen in the record instead of passing silently.
#   cmake -DINPUT=<WebView2.h> -DOUTPUT=<header> -DINTERFACES=<a,b,...> -P stubs.cmake
string(REPLACE "," ";" INTERFACES "${INTERFACES}")
file(READ ${INPUT} text)
# MIDL's parameter comments ("/* [in] */") hold no "*"; dropping them leaves plain declarations.
string(REGEX REPLACE "/\\*[^*]*\\*/" "" text "${text}")

set(out "// Generated from the SDK's WebView2.h by tests/webview2_standin/stubs.cmake.\n#pragma once\n#include \"standin_record.hpp\"\n\n// The stubs name every parameter the header names and use none.\n#pragma GCC diagnostic push\n#pragma GCC diagnostic ignored \"-Wunused-parameter\"\n\nnamespace standin {\n")
foreach(top ${INTERFACES})
  set(chain "")
  set(methods "")
  set(name ${top})
  while(NOT name STREQUAL "IUnknown")
    string(FIND "${text}" "    ${name} : public " at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${name} is not in ${INPUT}")
    endif()
    string(SUBSTRING "${text}" ${at} 200000 rest)
    string(FIND "${rest}" "};" end)
    string(SUBSTRING "${rest}" 0 ${end} block)
    string(REGEX MATCH "^    ${name} : public ([A-Za-z0-9_]+)" head "${block}")
    set(base ${CMAKE_MATCH_1})
    list(APPEND chain ${name})
    string(REPLACE ";" "@SEMI@" block "${block}")
    string(REGEX MATCHALL "virtual[^@]*= 0@SEMI@" declarations "${block}")
    set(own "")
    foreach(declaration ${declarations})
      string(REGEX REPLACE "[ \t\r\n]+" " " declaration "${declaration}")
      string(REGEX MATCH "^virtual HRESULT STDMETHODCALLTYPE ([A-Za-z0-9_]+)\\(" found "${declaration}")
      if(NOT found)
        message(FATAL_ERROR "unexpected declaration in ${name}: ${declaration}")
      endif()
      set(method ${CMAKE_MATCH_1})
      string(REGEX REPLACE "^virtual " "" declaration "${declaration}")
      string(REPLACE " = 0@SEMI@" " override { return missing(\"${name}::${method}\")@SEMI@ }" declaration "${declaration}")
      string(APPEND own "  ${declaration}\n")
    endforeach()
    set(methods "${own}${methods}")
    set(name ${base})
  endwhile()
  set(checks "iid == __uuidof(IUnknown)")
  foreach(name ${chain})
    string(APPEND checks " || iid == __uuidof(${name})")
  endforeach()
  string(APPEND out "
class Stub_${top} : public ${top} {
 public:
  explicit Stub_${top}(const char* kind, int view) : counted_(kind, view) {}
  virtual ~Stub_${top}() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER@SEMI@
    if (${checks}) {
      *out = static_cast<${top}*>(this)@SEMI@
      AddRef()@SEMI@
      return S_OK@SEMI@
    }
    *out = nullptr@SEMI@
    return no_interface(counted_.kind(), iid)@SEMI@
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return counted_.add_ref()@SEMI@ }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = counted_.release()@SEMI@
    if (left == 0) delete this@SEMI@
    return left@SEMI@
  }
${methods}
 protected:
  Counted counted_@SEMI@
}@SEMI@
")
endforeach()
string(APPEND out "\n}  // namespace standin\n\n#pragma GCC diagnostic pop\n")
string(REPLACE "@SEMI@" ";" out "${out}")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL out)
  file(WRITE ${OUTPUT} "${out}")
endif()
