// Deletion from the pages: a tag, or a manifest by digest, through a form
// with a confirmation step. A POST deletes only when it proves twice that
// it comes from the page itself: the browser says so (Origin equal to the
// page's origin, or Sec-Fetch-Site: same-origin, and neither names another
// site), and it carries the form's token, which binds the user, the action
// and an expiry under the store's secret.
#include <cstdlib>
#include <cstring>
#include <string>

#include "digest/sha256.h"
#include "edge/oci_common.h"
#include "edge/tw_cgi.h"
#include "endpoint/reply.h"
#include "pages/ui.h"
#include "platform/platform.h"
#include "storage/reg_storage.h"

namespace {

// The largest form body read.
constexpr uint64_t kFormMax = 4096;

// The name of the store secret that keys every form token; making and checking a token both use
// it, so a token validates only against the same store's secret.
const char kSecretName[] = "ui-form";

// Two lowercase hex digits per byte, high half first: 0xa5 gives "a5", and 32 bytes give 64
// digits.
std::string hex_of(const uint8_t *raw, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[raw[i] >> 4];
        out += digits[raw[i] & 15];
    }
    return out;
}

// Whether the browser says the request comes from the page's own origin:
// nothing it sent says another site (the rule every /v2 write is held to,
// oci_cross_site_refusal), and it says this one, by an Origin (which must
// then be the own one) or by Sec-Fetch-Site: same-origin.
bool same_origin_request() {
    std::string origin = cgi_env("HTTP_ORIGIN", "");
    std::string site = cgi_env("HTTP_SEC_FETCH_SITE", "");
    char own[320];
    oci_request_origin(own, sizeof own);
    oci_cross_site_request request = {cgi_method(), origin.c_str(), site.c_str(),
                                      cgi_env("CONTENT_TYPE", ""), own, 0};
    // The shared cross-site rule decides first; any reason it returns means the request is
    // refused.
    if (oci_cross_site_refusal(&request) != nullptr) return false;
    // A Sec-Fetch-Site other than same-origin, such as same-site or cross-site, is refused even
    // when the Origin passed the check above.
    if (!site.empty() && site != "same-origin") return false;
    // One positive sign is needed: an Origin that passed the check, or Sec-Fetch-Site:
    // same-origin; a request with neither header is refused.
    return !origin.empty() || site == "same-origin";
}

// Whether what the route names is there to delete.
bool target_exists(const UiRoute &route) {
    char path[REG_PATH_MAX], type[REG_CONTENT_TYPE_SIZE], digest[REG_DIGEST_STRING_SIZE];
    int64_t size = 0;
    // The located path, type and digest are thrown away; only whether the tag or digest resolves
    // in the repository matters.
    return reg_manifest_locate(route.name.c_str(), route.reference.c_str(), path, sizeof path, type,
                               digest, &size) == 0;
}

void confirm_page(const UiRoute &route, const std::string &action) {
    // The token binds the very path the form posts to and expires kUiTokenLifetime seconds (15
    // minutes) after the page is made; carry_out recomputes it from the same user and action.
    std::string token =
        ui_form_token(cgi_env("REMOTE_USER", ""), action, plat_time_seconds() + kUiTokenLifetime);
    // Without the store secret no token could be checked later, so no form is shown at all.
    if (token.empty()) ui_fail(500, "Internal Server Error", "No form key could be had.");
    // Cancel leads back to the image page of the same reference, by tag or by digest as the route
    // was.
    UiRoute image = route;
    image.kind = UiKind::kImage;
    std::string what = route.by_digest ? "the manifest " + route.reference : "the tag " + route.reference;
    ui_page_begin(200, "OK", "Delete " + route.reference, route.name);
    ui_out("<h1>Delete ");
    ui_text(what);
    ui_out("?</h1>\n<p>");
    ui_out(route.by_digest
               ? "The manifest goes from the repository with every tag that names it."
               : "Only the tag goes; the manifest it names stays, reachable by its digest.");
    ui_out("</p>\n<form method=\"post\" action=\"");
    ui_url(action);
    ui_out("\">\n<input type=\"hidden\" name=\"token\" value=\"");
    ui_attr(token);
    ui_out("\">\n<button type=\"submit\" id=\"confirm-delete\">Delete</button>\n<a href=\"");
    ui_url(ui_route_path(image));
    ui_out("\">Cancel</a>\n</form>\n");
    ui_page_end();
}

void carry_out(const UiRoute &route, const std::string &action) {
    // Checked again on POST and not only when the form is shown, since a POST can arrive without
    // the form page.
    if (oci_read_only()) ui_fail(405, "Method Not Allowed", "The registry is read-only.");
    // The origin proof comes before the body is read, so a cross-site POST is refused without
    // reading its form.
    if (!same_origin_request()) {
        reply_access_refused_line(ACCESS_DELETE, route.name.c_str());
        ui_fail(403, "Forbidden", "The request did not come from this site's page.");
    }
    cgi_body body;
    if (cgi_body_open(&body) != 0) ui_fail(400, "Bad Request", "The form could not be read.");
    size_t length = 0;
    int too_large = 0;
    // At most kFormMax bytes are kept; a missing or unreadable body leaves the form empty, which
    // yields no valid token below and so a 403.
    char *bytes = cgi_body_read_all(&body, kFormMax, &length, &too_large);
    cgi_body_close(&body);
    std::string form = bytes != nullptr ? std::string(bytes, length) : "";
    free(bytes);
    // A genuine token is at most 18 digits, a dot and 64 hex digits, 83 characters, so 128 holds
    // it.
    char token[128];
    cgi_form_value(form.c_str(), "token", token, sizeof token);
    if (!ui_form_token_valid(token, cgi_env("REMOTE_USER", ""), action, plat_time_seconds())) {
        reply_access_refused_line(ACCESS_DELETE, route.name.c_str());
        ui_fail(403, "Forbidden", "The form has expired or is not this page's. Load it again.");
    }
    // The lifecycle policy must load before anything is removed; a policy that does not load
    // refuses the deletion instead of skipping its rules.
    if (oci_lifecycle_load() != 0) {
        reply_access_refused_line(ACCESS_DELETE, route.name.c_str());
        ui_fail(403, "Forbidden", "The registry's lifecycle policy is broken: nothing is deleted.");
    }
    int rc = route.by_digest ? reg_manifest_remove(route.name.c_str(), route.reference.c_str())
                             : reg_tag_delete(route.name.c_str(), route.reference.c_str());
    if (rc != 0) {
        // Not found means the target went away after the form was shown; a denial carries the
        // store's own reason as the page's message.
        if (reg_storage_last_status() == REG_STATUS_NOT_FOUND)
            ui_fail(404, "Not Found", "It is not there any more.");
        if (reg_storage_last_status() == REG_STATUS_DENIED)
            ui_fail(403, "Forbidden", reg_storage_last_error());
        ui_fail(500, "Internal Server Error", "The store could not delete it.");
    }
    // The access line is logged only once the store has deleted.
    if (route.by_digest)
        reply_access_line("manifest.delete", route.name.c_str(), route.reference.c_str(), nullptr);
    else
        reply_access_line("tag.delete", route.name.c_str(), nullptr, route.reference.c_str());
    UiRoute repo;
    repo.kind = UiKind::kRepo;
    repo.name = route.name;
    // Escaping can grow each byte of the name to three, and the line adds "Location: ", so both
    // buffers are sized from OCI_NAME_MAX.
    char location[OCI_NAME_MAX * 3 + 32];
    char escaped[OCI_NAME_MAX * 3];
    html_escape(HTML_URL_PATH, ui_route_path(repo).c_str(), escaped, sizeof escaped);
    tw_snprintf(location, sizeof location, "Location: %s", escaped);
    // A 303 makes the browser follow with a GET of the repository's tag list, so reloading that
    // page does not post the form again.
    ui_head(303, "See Other");
    cgi_header_extra(location);
    cgi_header_extra("Content-Length: 0");
    cgi_headers_end();
    fflush(stdout);
}

}  // namespace

std::string ui_form_token(const std::string &user, const std::string &path, int64_t expiry) {
    uint8_t secret[REG_SECRET_SIZE];
    if (reg_storage_secret(kSecretName, secret) != 0) return "";
    std::string stamp = std::to_string(expiry);
    // The fixed prefix, user, path and decimal expiry are joined by newlines, so a token made for
    // one delete path or user fails for any other.
    std::string message = "ui-delete\n" + user + "\n" + path + "\n" + stamp;
    uint8_t mac[32];
    sha256_hmac(secret, sizeof secret, message.data(), message.size(), mac);
    return stamp + "." + hex_of(mac, sizeof mac);
}

bool ui_form_token_valid(const std::string &token, const std::string &user,
                         const std::string &path, int64_t now) {
    size_t dot = token.find('.');
    // The expiry part must be 1 to 18 digits, which keeps the decimal sum below the int64 limit
    // that 19 digits could pass, and exactly 64 hex digits must follow the dot.
    if (dot == std::string::npos || dot == 0 || dot > 18 || token.size() != dot + 1 + 64)
        return false;
    int64_t expiry = 0;
    for (size_t i = 0; i < dot; i++) {
        if (token[i] < '0' || token[i] > '9') return false;
        expiry = expiry * 10 + (token[i] - '0');
    }
    // An expiry up to 60 seconds beyond the lifetime is still accepted: at now the latest is now +
    // 960; anything later was not made here.
    if (expiry < now || expiry > now + kUiTokenLifetime + 60) return false;
    // Recomputing from the parsed expiry means the digits and the MAC must both match; without the
    // secret, expected is empty and the size check refuses.
    std::string expected = ui_form_token(user, path, expiry);
    if (expected.size() != token.size()) return false;
    // Every byte is compared and the differences OR-ed together, so the time taken does not depend
    // on where the first mismatch lies.
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); i++)
        diff |= static_cast<unsigned char>(expected[i] ^ token[i]);
    return diff == 0;
}

void ui_delete(const UiRoute &route) {
    const char *method = cgi_method();
    bool post = strcmp(method, "POST") == 0;
    // Any other method, HEAD included, gets a 405 naming GET and POST rather than the pages' GET
    // and HEAD.
    if (!post && strcmp(method, "GET") != 0)
        ui_fail_with(405, "Method Not Allowed", "Only GET and POST are answered here.", "GET, POST");
    // The delete right is checked before anything else, so a user without it gets 401 or 403
    // whatever the method.
    ui_require(ACCESS_DELETE, route.name);
    // The action is built from the parsed route, the same path form that the token binds and the
    // form posts to.
    std::string action = ui_route_path(route);
    if (!post) {
        if (oci_read_only()) ui_fail(405, "Method Not Allowed", "The registry is read-only.");
        if (!target_exists(route)) ui_fail(404, "Not Found", "No such tag or manifest.");
        confirm_page(route, action);
        return;
    }
    carry_out(route, action);
}
