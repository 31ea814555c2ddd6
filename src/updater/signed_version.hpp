// The version a release's signature vouches for. The publishing tool writes it into the trusted
// comment, so that an old signed release can't be offered again under a newer version number.
#pragma once

#include <string_view>

#include "platform/result.hpp"

namespace ortavine::updater {

// Checks a verified trusted comment against the version the release was offered as (normal form).
// The comment is tab-separated `name:value` fields; a `version:` field must read, in normal form,
// as the offered version. A comment without one passes: releases signed by other means say nothing
// of their version.
Result<void> check_signed_version(std::string_view trusted_comment, std::string_view offered_version);

}  // namespace ortavine::updater
