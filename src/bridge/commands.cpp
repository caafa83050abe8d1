/*
 * Builds the table of commands the page can call and translates between their JSON and the C++
 * calls behind them. Each entry declares its arguments, so check_args can refuse a bad call and
 * the adapters may read keys without testing them again. The two WebDAV entries run on a client
 * set passed in by reference; the updater, secret, link and opened-file entries call their own
 * modules. A failure comes back as text in the unexpected half of Result.
 */
#include "bridge/commands.hpp"

#include "bridge/opened_files.hpp"
#include "dav/dav.hpp"
#include "platform/secret.hpp"
#include "updater/updater.hpp"

namespace pennark::bridge {
namespace {

// A text in, a text out: the shape of the secret commands.
std::function<Result(const Json&)> secret_command(
    std::expected<std::string, std::string> (*operation)(std::string_view)) {
  // at() and get_ref throw on a missing or non-text value, so this relies on the entry declaring
  // "text" as a required Text.
  return [operation](const Json& args) -> Result {
    auto result = operation(args.at("text").get_ref<const std::string&>());
    if (!result) return std::unexpected(result.error());
    return Json(*result);
  };
}

// The shape of a DavRequest: required method and url; user, password and
// insecure may be left out but not given as null; the five optional texts
// may be null.
std::vector<ArgSpec> dav_request_fields() {
  const auto text = [](const char* key, bool required, bool null_is_absent) {
    return ArgSpec{key, ArgType::Text, required, null_is_absent, {}};
  };
  return {
      text("method", true, false),       text("url", true, false),
      text("user", false, false),        text("password", false, false),
      text("body", false, true),         text("body_b64", false, true),
      text("content_type", false, true), text("depth", false, true),
      text("mode", false, true),         ArgSpec{"insecure", ArgType::Boolean, false, false, {}},
  };
}

// Moves the text out instead of copying it. The key stays behind with a moved-from string, so each
// key can be read only once. Missing and null both give nothing.
std::optional<std::string> text_of(Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  return std::move(found->get_ref<std::string&>());
}

}  // namespace

dav::DavRequest parse_request(Json req) {
  dav::DavRequest out;
  out.method = text_of(req, "method").value_or("");
  out.url = text_of(req, "url").value_or("");
  out.user = text_of(req, "user").value_or("");
  out.password = text_of(req, "password").value_or("");
  // A null would make get<bool> throw; the field list refuses null for this key, so only presence
  // is tested. When it is absent, the default in DavRequest stands.
  if (const auto found = req.find("insecure"); found != req.end()) out.insecure = found->get<bool>();
  // These stay optional, so an empty text is still told apart from none at all, a difference that
  // value_or gives up for the four texts above.
  out.body = text_of(req, "body");
  out.body_b64 = text_of(req, "body_b64");
  out.content_type = text_of(req, "content_type");
  out.depth = text_of(req, "depth");
  out.mode = text_of(req, "mode");
  return out;
}

Json to_json(const dav::DavResponse& response) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // reply. An absent optional is written as null, not left out.
  Json out = Json::object();
  out["status"] = response.status;
  out["ok"] = response.ok;
  out["text"] = response.text ? Json(*response.text) : Json(nullptr);
  out["b64"] = response.b64 ? Json(*response.b64) : Json(nullptr);
  out["length"] = response.length ? Json(*response.length) : Json(nullptr);
  return out;
}

Command dav_fetch_entry(dav::DavClients& clients) {
  return {"dav_fetch",
          Runs::AsNasTask,
          {ArgSpec{"req", ArgType::Object, true, true, dav_request_fields()}},
          [&clients](Json args) -> Result {
            // args is taken by value, so the request can be moved out of it. operator[] would add
            // a null for a missing "req"; the required Object above rules that out.
            auto response = dav::dav_execute(clients, parse_request(std::move(args["req"])));
            if (!response) return std::unexpected(response.error());
            return to_json(*response);
          }};
}

Command dav_ping_entry(dav::DavClients& clients) {
  return {
      "dav_ping",
      Runs::AsNasTask,
      {{"url", ArgType::Text}, {"user", ArgType::Text}, {"password", ArgType::Text}, {"insecure", ArgType::Boolean}},
      [&clients](const Json& args) -> Result {
        // Returns a std::string by value, since plain auto drops the reference. The copies last
        // until the dav_ping call has returned.
        const auto text = [&](const char* key) { return args.at(key).get_ref<const std::string&>(); };
        auto result =
            dav::dav_ping(clients, text("url"), text("user"), text("password"), args.at("insecure").get<bool>());
        if (!result) return std::unexpected(result.error());
        return Json(*result);
      }};
}

// The DAV clients are fetched while the table is built and captured by reference, so they must
// outlive it; the updater is fetched again at each call.
std::vector<Command> host_commands(UrlOpener open_url) {
  return {
      dav_fetch_entry(dav::process_dav_clients()),
      dav_ping_entry(dav::process_dav_clients()),
      {"update_state", Runs::Synchronously, {}, [](const Json&) { return updater::process_updater().update_state(); }},
      {"update_check",
       Runs::AsTask,
       {{"url", ArgType::Text, false}},
       [](const Json& args) { return updater::process_updater().update_check(args); }},
      {"update_apply_web",
       Runs::AsTask,
       {{"url", ArgType::Text, false}},
       [](const Json& args) { return updater::process_updater().update_apply_web(args); }},
      {"update_install_shell",
       Runs::AsTask,
       {{"url", ArgType::Text}, {"sha256", ArgType::Text}},
       [](const Json& args) { return updater::process_updater().update_install_shell(args); }},
      {"update_reset", Runs::Synchronously, {}, [](const Json&) { return updater::process_updater().update_reset(); }},
      {"secret_protect", Runs::AsTask, {{"text", ArgType::Text}}, secret_command(&platform::protect_secret)},
      {"secret_unprotect", Runs::AsTask, {{"text", ArgType::Text}}, secret_command(&platform::unprotect_secret)},
      open_external_command(std::move(open_url)),
      {"take_opened_files",
       Runs::Synchronously,
       {},
       [](const Json&) -> Result { return process_opened_files().take(); }},
  };
}

}  // namespace pennark::bridge
