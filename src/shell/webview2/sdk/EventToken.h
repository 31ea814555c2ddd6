// The one Windows SDK header that WebView2.h includes and mingw-w64 lacks: the token an event
// subscription returns, for the matching remove call.
#pragma once

typedef struct EventRegistrationToken {
  __int64 value;
} EventRegistrationToken;
