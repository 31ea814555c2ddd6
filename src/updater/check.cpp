/*
 * Asks the configured endpoints whether a newer release exists and turns the answer into an
 * `Update`. check_for_update fills the version, target and architecture into each endpoint's URL
 * and takes the first release document it can read; offered_update then compares versions and
 * picks the file for this platform. The surroundings (paths, build target, version) come in
 * through an `Environment`, which this_process fills for the running program. Options given as
 * JSON are validated by CheckOptions::read before a request uses them, and update_record turns the
 * result back into JSON.
 */
#include "updater/check.hpp"

#include <cstdlib>

#include "net/url.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace ortavine::updater {

namespace {

using Json = nlohmann::json;

// The characters HTTP allows in a header name, compared directly so that the locale plays no part.
bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The search goes on behind the inserted text, so a replacement that contains `from` isn't
// expanded again. `from` must not be empty: an empty string is found everywhere and the loop would
// not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

// Target and architecture are those of the build, not of the machine: an x86_64 program under
// emulation still reports x86_64. A failure to find the program's path is stored in `exe_path` and
// reported by check_for_update.
Environment this_process(std::string product_name, std::string version, std::string ca_file) {
  Environment environment;
  environment.product_name = std::move(product_name);
  environment.version = std::move(version);
#ifdef _WIN32
  environment.target = "windows";
#elif defined(__APPLE__)
  environment.target = "macos";
#else
  environment.target = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  environment.arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  environment.arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  environment.arch = "i686";
#else
  environment.arch = "unknown";
#endif
  environment.exe_path = platform::current_exe_path();
  environment.temp_dir = platform::temp_dir();
  environment.launcher_args = platform::process_arguments();
  if (const char* root = std::getenv("SYSTEMROOT"); root != nullptr) environment.system_root = root;
  environment.ca_file = std::move(ca_file);
  return environment;
}

Result<void> check_headers(const std::vector<net::Header>& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
      return Error(std::string("invalid HTTP header name"));
    }
    for (char c : value) {
      // A plain char may be negative, and then a UTF-8 byte such as 0xC3 would count as a control
      // character. Line breaks are refused with the other control bytes, since they would end the
      // header and begin another.
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && c != '\t') || byte == 0x7F)
        return Error(std::string("failed to parse header value"));
    }
  }
  return {};
}

// Null gives an empty list. One malformed pair fails the whole list; repeated names are kept, in
// their order.
Result<std::vector<net::Header>> read_headers(const Json& json) {
  std::vector<net::Header> headers;
  if (json.is_null()) return headers;
  if (!json.is_array())
    return Error(std::string("invalid type for `headers`, expected a list of [name, value] pairs"));
  for (const auto& pair : json) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return Error(std::string("invalid type for `headers`, expected a list of [name, value] pairs"));
    }
    headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  if (auto valid = check_headers(headers); !valid) return Error(valid.error());
  return headers;
}

// Null, for the whole or for a single option, means not given and leaves the default. Unknown keys
// are ignored.
Result<CheckOptions> CheckOptions::read(const Json& json) {
  CheckOptions options;
  if (json.is_null()) return options;
  if (!json.is_object()) return Error(std::string("invalid type for the check options, expected an object"));
  if (auto it = json.find("headers"); it != json.end()) {
    auto headers = read_headers(*it);
    if (!headers) return Error(headers.error());
    options.headers = std::move(*headers);
  }
  if (auto it = json.find("timeout"); it != json.end() && !it->is_null()) {
    // In parsed JSON only whole numbers from 0 up are unsigned, so -1 and 1.5 are both refused.
    if (!it->is_number_unsigned())
      return Error(std::string("invalid type for `timeout`, expected milliseconds"));
    options.timeout_ms = it->get<std::uint64_t>();
  }
  if (auto it = json.find("proxy"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return Error(std::string("invalid type for `proxy`, expected a URL"));
    auto proxy = net::parse_url(it->get<std::string>());
    if (!proxy) return Error(proxy.error());
    options.proxy = *proxy;
  }
  if (auto it = json.find("target"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return Error(std::string("invalid type for `target`, expected a string"));
    options.target = it->get<std::string>();
  }
  if (auto it = json.find("allowDowngrades"); it != json.end() && !it->is_null()) {
    if (!it->is_boolean())
      return Error(std::string("invalid type for `allowDowngrades`, expected a boolean"));
    options.allow_downgrades = it->get<bool>();
  }
  return options;
}

// Escapes control bytes, non-ASCII bytes and the plus sign, which servers commonly read as a space
// in a query: 1.2.0+5 becomes 1.2.0%2B5. Other characters, a percent sign among them, pass
// unchanged.
std::string encode_version(std::string_view version) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : version) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '+') {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// With target windows, architecture x86_64 and version 1.2.0+5, the path and query
// /{{target}}/{{arch}}?v={{current_version}} become /windows/x86_64?v=1.2.0%2B5. Only the version
// comes encoded, so the filled-in URL is parsed a second time.
Result<std::string> expand_endpoint(std::string_view endpoint, std::string_view encoded_version,
                                    std::string_view target, std::string_view arch) {
  auto normalised = net::parse_url(endpoint);
  if (!normalised) return Error(normalised.error());
  std::string url = std::move(*normalised);
  // In the path the braces arrive percent-encoded; in a query they survive as they were written.
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", encoded_version);
  replace_all(url, "%7B%7Btarget%7D%7D", target);
  replace_all(url, "%7B%7Barch%7D%7D", arch);
  replace_all(url, "{{current_version}}", encoded_version);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  return net::parse_url(url);
}

net::ClientOptions client_options(const Environment& environment, std::optional<std::uint64_t> timeout_ms,
                                  const std::optional<std::string>& proxy) {
  net::ClientOptions options;
  options.extra_ca_file = environment.ca_file;
  options.cancel = environment.cancel;
  // One figure bounds the connecting, a stall and the whole request alike; without it the client's
  // own defaults stay.
  if (timeout_ms) {
    options.connect_timeout = std::chrono::milliseconds(*timeout_ms);
    options.stall_timeout = std::chrono::milliseconds(*timeout_ms);
    options.total_timeout = std::chrono::milliseconds(*timeout_ms);
  }
  if (proxy) options.proxy = *proxy;
  return options;
}

Result<std::optional<Update>> check_for_update(const UpdaterSettings& settings,
                                               const Environment& environment, const CheckOptions& options) {
  std::vector<net::Header> headers = options.headers;
  // Header names ignore case. The comparison covers the length too, so Accept-Language doesn't
  // count as Accept.
  const bool has_accept = std::any_of(headers.begin(), headers.end(), [](const net::Header& header) {
    return std::equal(header.first.begin(), header.first.end(), std::string_view("accept").begin(),
                      std::string_view("accept").end(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  });
  if (!has_accept) headers.emplace_back("Accept", "application/json");

  if (settings.endpoints.empty()) return Error(std::string("Updater does not have any endpoints set."));
  if (!environment.exe_path) return Error(environment.exe_path.error());
  // A root directory is its own parent, so the second test refuses a path with no real folder
  // above it.
  if (!environment.exe_path->has_parent_path() ||
      environment.exe_path->parent_path() == *environment.exe_path) {
    return Error(std::string("Failed to determine updater package extract path."));
  }

  auto current = Version::parse(environment.version);
  if (!current) return Error(current.error());
  const std::string encoded_version = encode_version(environment.version);
  const std::string target = options.target.value_or(environment.target);

  std::vector<net::Header> request_headers = headers;
  request_headers.emplace_back("User-Agent", std::string(user_agent));

  std::optional<std::string> last_error;
  std::optional<ReleaseDocument> document;
  JsonBody received;
  net::HttpClient client(client_options(environment, options.timeout_ms, options.proxy));
  // Endpoints are tried in order. A failed request, a status outside 200 to 299 or an unsuitable
  // document moves on to the next; a bad URL, a failure in the body or a body that isn't JSON ends
  // the check.
  for (const auto& endpoint : settings.endpoints) {
    auto url = expand_endpoint(endpoint, encoded_version, target, environment.arch);
    if (!url) return Error(url.error());
    auto response = client.get(*url, request_headers);
    if (!response) {
      if (response.error().kind == net::HttpError::Kind::Body) return Error(response.error().description);
      last_error = response.error().description;
      continue;
    }
    const long status = response->head.status;
    // `last_error` stays as it was: after a failed connection and then a 404 the connection's
    // error is reported, while a 404 alone leads to the general message below.
    if (status < 200 || status > 299) continue;
    // No content is the server's answer that there is no update, so the remaining endpoints aren't
    // asked.
    if (status == 204) return std::optional<Update>();
    auto body = parse_json_body(response->body);
    // The parser quotes what it choked on, and a body can be any bytes.
    if (!body)
      return Error(
          net::describe_failure(net::kind_decode, response->head.url, platform::lossy_utf8(body.error())));
    auto read = ReleaseDocument::read(*body);
    if (!read) {
      last_error = read.error();
      continue;
    }
    // Forgets the failures of earlier endpoints, which would otherwise be returned below in spite
    // of this document.
    last_error.reset();
    document = std::move(*read);
    received = std::move(*body);
    break;
  }
  if (last_error) return Error(*last_error);
  if (!document) return Error(std::string("Could not fetch a valid release JSON from the remote"));
  return offered_update(*document, std::move(received), *current, environment, options);
}

Result<std::optional<Update>> offered_update(const ReleaseDocument& document, JsonBody received,
                                             const Version& current, const Environment& environment,
                                             const CheckOptions& options) {
  // Comes before the search for a file, so a release that isn't offered causes no error when it
  // lacks this platform.
  if (!is_offered(current, document.version, options.allow_downgrades)) return std::optional<Update>();
  // A target from the options is the whole key as it stands; otherwise the two parts are joined,
  // as in windows-x86_64.
  const std::string platform_key =
      options.target ? *options.target : environment.target + "-" + environment.arch;
  auto file = document.file_for(platform_key);
  if (!file) return Error(file.error());

  Update update;
  update.product_name = environment.product_name;
  update.current_version = current.to_string();
  update.version = document.version.to_string();
  if (document.pub_date) update.date = document.pub_date->to_string();
  update.body = document.notes;
  update.raw_json = std::move(received.value);
  update.file = std::move(*file);
  // The caller's own headers, without the Accept and User-Agent added for the check.
  update.headers = options.headers;
  update.proxy = options.proxy;
  return std::optional<Update>(std::move(update));
}

// The ordered type keeps the keys in the order written here. `date` and `body` are present even
// without a value, as null.
nlohmann::ordered_json update_record(std::uint64_t rid, const Update& update) {
  nlohmann::ordered_json record;
  record["rid"] = rid;
  record["currentVersion"] = update.current_version;
  record["version"] = update.version;
  record["date"] = update.date ? nlohmann::ordered_json(*update.date) : nlohmann::ordered_json(nullptr);
  record["body"] = update.body ? nlohmann::ordered_json(*update.body) : nlohmann::ordered_json(nullptr);
  record["rawJson"] = update.raw_json;
  return record;
}

}  // namespace ortavine::updater
