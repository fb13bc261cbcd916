// The release check of the self-update component: settings, building the updater,
// endpoint URLs, the request per endpoint, and the version rule.
#include <atomic>
#include <mutex>

#include "shell/update_download.hpp"
#include "shell/runtime.hpp"

#include "shell/http.hpp"
#include "shell/text.hpp"
#include "shell/updater.hpp"

namespace shell {

// ---------------------------------------------------------------- settings

Result<UpdaterConfig> read_updater_config(const Json& settings) {
  // Settings must be a JSON object. Each field's type is checked, and the first failing field ends
  // the read with a message naming the type it found.
  if (!settings.is_object()) return fail("invalid type: " + std::string(settings.type_name()) + ", expected the updater settings");
  UpdaterConfig c;
  // A missing or null endpoints field leaves the list empty. Each entry must parse as a URL, and
  // the first bad one ends the read.
  if (auto it = settings.find("endpoints"); it != settings.end() && !it->is_null()) {
    if (!it->is_array()) return fail("invalid type: " + std::string(it->type_name()) + ", expected a list of endpoint URLs");
    for (const auto& e : *it) {
      if (!e.is_string()) return fail("invalid type: " + std::string(e.type_name()) + ", expected an endpoint URL");
      auto url = Url::parse(e.get<std::string>());
      if (!url) return fail(url.error());
      c.endpoints.push_back(std::move(*url));
    }
  }
  auto pubkey = settings.find("pubkey");
  // pubkey is the only required field; its text is kept as given.
  if (pubkey == settings.end()) return fail("missing field `pubkey`");
  if (!pubkey->is_string()) return fail("invalid type: " + std::string(pubkey->type_name()) + ", expected a string");
  c.pubkey = pubkey->get<std::string>();
  if (auto w = settings.find("windows"); w != settings.end() && !w->is_null()) {
    if (!w->is_object()) return fail("invalid type: " + std::string(w->type_name()) + ", expected the windows settings");
    // installMode is optional; when present it must be one of three names, and the string itself
    // is kept.
    if (auto mode = w->find("installMode"); mode != w->end() && !mode->is_null()) {
      if (!mode->is_string()) return fail("invalid type: " + std::string(mode->type_name()) + ", expected an install mode");
      std::string m = mode->get<std::string>();
      if (m != "basicUi" && m != "quiet" && m != "passive")
        return fail("unknown variant `" + m + "`, expected one of `basicUi`, `quiet`, `passive`");
      c.windows_install_mode = m;
    }
    // Installer arguments are kept in their given order.
    if (auto args = w->find("installerArgs"); args != w->end() && !args->is_null()) {
      if (!args->is_array()) return fail("invalid type: " + std::string(args->type_name()) + ", expected a list of arguments");
      for (const auto& a : *args) {
        if (!a.is_string()) return fail("invalid type: " + std::string(a.type_name()) + ", expected a string");
        c.windows_installer_args.push_back(a.get<std::string>());
      }
    }
  }
  return c;
}

Status validate_update_endpoints(const std::vector<Url>& endpoints) {
  // Every endpoint must use https; a single endpoint with another scheme, such as http, fails the
  // whole list.
  for (const auto& e : endpoints)
    if (e.scheme() != "https") return fail("The configured updater endpoint must use a secure protocol like `https`.");
  return {};
}

Result<UpdaterConfig> updater_settings(const AppHandle& app) {
  const std::string where = "error deserializing 'plugins.updater' within the configuration: ";
  const auto& json = app.config_json();
  if (!json) return fail(where + json.error());
  // Without a /plugins/updater entry a default Json is read in its place, so the error comes from
  // read_updater_config's own checks.
  const Json* settings = json_pointer(*json, "/plugins/updater");
  auto config = read_updater_config(settings ? *settings : Json());
  if (!config) return fail(where + config.error());
  // Every failure carries the same prefix, which names the configuration section.
  if (auto st = validate_update_endpoints(config->endpoints); !st) return fail(where + st.error());
  return config;
}

// ---------------------------------------------------------------- the updater

std::string updater_user_agent(std::string_view version) { return "lumoria-updater/" + std::string(version); }

Result<Updater> updater_from_config(UpdaterConfig settings, std::string_view current_version,
                                    const std::filesystem::path& program, std::optional<InstallerType> installer_type) {
  Updater u;
  u.config = std::move(settings);
  // At least one endpoint is required, whether the list was empty in the settings or absent.
  if (u.config.endpoints.empty()) return fail("Updater does not have any endpoints set.");

  u.executable_path = program;
  // Packages are extracted beside the program; a bare file name has an empty parent and is
  // refused.
  u.extract_path = u.executable_path.parent_path();
  if (u.extract_path.empty()) return fail("Failed to determine updater package extract path.");

  // The version must parse as SemVer. The user agent carries the text as passed, not the parsed
  // form.
  auto current = SemVer::parse(current_version);
  if (!current) return fail(current.error());
  u.current_version = std::move(*current);
  u.user_agent = updater_user_agent(current_version);
  u.target = std::string(update_target());
  u.arch = std::string(update_arch());
  u.installer_type = installer_type;
  return u;
}

namespace {

// The limits are shared between threads; readers take a copy under the lock.
std::mutex g_limits_mutex;
UpdateLimits g_limits;

}  // namespace

UpdateLimits update_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

void set_update_limits(UpdateLimits limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

Result<Url> build_endpoint_url(const Url& endpoint, const Updater& updater) {
  std::string version = encode_version(updater.current_version.to_string());
  std::string_view bundle = installer_type_name(updater.installer_type);
  std::string text = endpoint.href();
  // Both the percent-encoded and the literal form of each placeholder are replaced, whichever one
  // the href holds. For example, with target linux and arch x86_64, ".../{{target}}/{{arch}}"
  // becomes ".../linux/x86_64". The result is parsed again and may fail.
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(text, "%7B%7Btarget%7D%7D", updater.target);
  replace_all(text, "%7B%7Barch%7D%7D", updater.arch);
  replace_all(text, "%7B%7Bbundle_type%7D%7D", bundle);
  replace_all(text, "{{current_version}}", version);
  replace_all(text, "{{target}}", updater.target);
  replace_all(text, "{{arch}}", updater.arch);
  replace_all(text, "{{bundle_type}}", bundle);
  return Url::parse(text);
}

Task<Result<std::optional<PendingUpdate>>> check_update(Updater updater) {
  std::optional<std::string> kept;  // the last transport or manifest failure
  std::optional<ReleaseManifest> manifest;
  Json raw;
  // Endpoints are tried in order until one gives a usable manifest. A transport or manifest
  // failure is kept and the next endpoint is tried, so only the latest failure survives.
  for (const auto& endpoint : updater.config.endpoints) {
    auto url = build_endpoint_url(endpoint, updater);
    // A URL that cannot be built ends the whole check rather than moving on to the next endpoint.
    if (!url) co_return fail(url.error());

    http::Request request;
    request.url = url->href();
    request.headers.emplace_back("Accept", "application/json");
    for (const auto& h : updater.headers) request.headers.push_back(h);
    request.user_agent = updater.user_agent;
    request.limits = http::default_time_limits();
    // Each call reads the current limits, so a change between this read and the byte bound's read
    // applies to the later step.
    request.limits->total = update_limits().manifest_time;
    auto stream = http::get(std::move(request));
    if (!stream) {
      kept = stream.error();
      continue;
    }
    auto head = co_await (*stream)->head();
    if (!head) {
      kept = head.error();
      continue;
    }
    // Any other status skips the endpoint without touching kept, so an earlier failure message
    // stays. A 204 means no update and ends the check at once.
    if (head->status < 200 || head->status > 299) continue;
    if (head->status == 204) co_return std::optional<PendingUpdate>();

    // A manifest past the bound is refused on its announced length, or once that many
    // bytes are in; the rest is never read (the stream goes with this function).
    const std::uint64_t bound = update_limits().manifest_bytes;
    auto too_large = [&] {
      return "the release manifest from " + url->href() + " is larger than the limit of " + std::to_string(bound) +
             " bytes";
    };
    if (const std::string* length = head->header("Content-Length")) {
      // An unparsable Content-Length is ignored, and the streamed size is checked instead.
      if (auto n = parse_content_length(*length); n && *n > bound) co_return fail(too_large());
    }
    std::string body;
    for (;;) {
      auto chunk = co_await (*stream)->next_chunk();
      if (!chunk) co_return fail(chunk.error());
      // A null chunk marks the end of the body.
      if (!*chunk) break;
      // body never exceeds bound, so bound - body.size() cannot wrap; for example, with a bound of
      // 1000 and 900 bytes read, any chunk over 100 bytes is refused.
      if ((*chunk)->size() > bound - body.size()) co_return fail(too_large());
      body += **chunk;
    }
    // One parse: a body that is not JSON, or nests past the bound, ends the check.
    auto answer = read_release_answer(body);
    // The text is released before the parsed manifest is kept.
    body = std::string();
    if (!answer) co_return fail("error decoding response body");
    // The body parsed but is not a valid manifest; that failure is kept and the next endpoint is
    // tried.
    if (!answer->manifest) {
      kept = std::move(answer->manifest.error());
      continue;
    }
    // A success clears any earlier failure.
    kept.reset();
    manifest = std::move(*answer->manifest);
    raw = std::move(answer->json);
    break;
  }
  // A kept failure means no endpoint succeeded. When every endpoint gave only non-2xx statuses
  // nothing is kept, and the generic message below is used.
  if (kept) co_return fail(*kept);
  if (!manifest) co_return fail("Could not fetch a valid release JSON from the remote");

  // The platform is selected before the versions are compared, so a manifest without this target
  // fails even when it is not newer.
  auto platform = select_release_platform(*manifest, updater.target, updater.arch, updater.installer_type);
  if (!platform) co_return fail(platform.error());
  // An equal or older version means no update; only a strictly greater version goes on.
  if (!(manifest->version > updater.current_version)) co_return std::optional<PendingUpdate>();

  PendingUpdate update;
  update.version = manifest->version.to_string();
  // What a status event carries of the notes is bounded (kReleaseNotesMaxBytes).
  if (manifest->notes) update.body = cut_utf8(std::move(*manifest->notes), kReleaseNotesMaxBytes);
  update.date = manifest->pub_date;
  update.download_url = std::move(platform->url);
  update.signature = std::move(platform->signature);
  update.current_version = updater.current_version.to_string();
  update.target = updater.target;
  // The update carries the request headers and the raw manifest JSON.
  update.headers = updater.headers;
  update.raw_json = std::move(raw);
  co_return std::optional<PendingUpdate>(std::move(update));
}

}  // namespace shell
