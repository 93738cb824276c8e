// Registry glue: storage bootstrap, error replies, names and path split.
#include "edge/oci_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "edge/tw_cgi.h"
#include "platform/platform.h"
#include "storage/reg_storage.h"

static int s_storage_ready;
// The root the storage was made ready with.
static char s_storage_root[REG_ROOT_CHOICE_MAX];

// At most this much of an unread request body is read away after an error
// reply; past it the web server may drop the connection instead.
static const uint64_t kDiscardLimit = 64ull << 20;

extern "C" {

const char oci_api_version_line[] = "Docker-Distribution-API-Version: registry/2.0";

void oci_send_storage_error(const char *not_found_code, const char *not_found_message,
                            const char *invalid_code) {
    const char *message = reg_storage_last_error();
    switch (reg_storage_last_status()) {
        case REG_STATUS_NOT_FOUND:
            oci_send_error(404, not_found_code, not_found_message);
        case REG_STATUS_INVALID_NAME:
            oci_send_error(400, "NAME_INVALID", message);
        case REG_STATUS_INVALID_DIGEST:
            oci_send_error(400, "DIGEST_INVALID", message);
        case REG_STATUS_INVALID_MANIFEST:
            oci_send_error(400, "MANIFEST_INVALID", message);
        case REG_STATUS_UNKNOWN_REFERENCE:
            oci_send_error(400, "MANIFEST_BLOB_UNKNOWN", message);
        case REG_STATUS_TOO_LARGE:
            oci_send_error(413, "SIZE_INVALID", message);
        case REG_STATUS_INVALID_ARGUMENT:
            oci_send_error(400, invalid_code, message);
        case REG_STATUS_DENIED:
            oci_send_error(403, "DENIED", message);
        default:
            oci_send_error(500, "STORAGE_ERROR", "storage failure");
    }
}

int oci_init_storage(void) {
    // A responder serves many requests: none starts with the failure of the
    // one before.
    reg_storage_forget_error();
    // A root the request names itself (a FastCGI server may pass it with
    // every request) is followed; otherwise the first choice stays.
    const char *asked = cgi_env("REGISTRY_STORAGE_ROOT", "");
    if (s_storage_ready && (asked[0] == '\0' || strcmp(asked, s_storage_root) == 0)) return 0;
    s_storage_ready = 0;
    if (asked[0] != '\0')
        tw_strlcpy(s_storage_root, asked, sizeof s_storage_root);
    else
        reg_choose_storage_root(s_storage_root, sizeof s_storage_root);
    int rc = reg_storage_init(s_storage_root);
    if (rc == 0) s_storage_ready = 1;
    // The compiled access policy is kept in the store's cache, which the
    // programs fill themselves; without a ready store, none is kept.
    char cache[REG_ROOT_CHOICE_MAX + 64] = "";
    if (rc == 0 && reg_cache_dir("access", cache, sizeof cache) != 0) {
        cache[0] = '\0';
        reg_storage_forget_error();
    }
    // A read-only registry writes nothing into its store, this cache too.
    access_policy_cache_dir_set(cache, !oci_read_only());
    return rc;
}

int oci_read_only(void) {
    const char *value = cgi_env("REGISTRY_READ_ONLY", "");
    static const char *const kOff[] = {"", "0", "false", "no", "off"};
    for (const char *off : kOff) {
        size_t i = 0;
        for (; off[i] != '\0' && value[i] != '\0'; i++) {
            char c = value[i] >= 'A' && value[i] <= 'Z' ? static_cast<char>(value[i] + 32) : value[i];
            if (c != off[i]) break;
        }
        if (off[i] == '\0' && value[i] == '\0') return 0;
    }
    return 1;
}

void oci_refuse_write_if_read_only(const char *method) {
    if (strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0 || !oci_read_only()) return;
    oci_send_error(405, "UNSUPPORTED", "the registry is read-only");
}

// The error reply, with one more header line when extra is not NULL.
[[noreturn]] static void send_error_with(int status, const char *extra, const char *code,
                                         const char *message) {
    // First read away a body the request still has, so that the web server
    // has handed it over whole and keeps the reply (Apache and fcgiwrap drop
    // it when the program stops reading early). Before the reply, not
    // after: lighttpd stops feeding the body once the reply has begun.
    cgi_body_discard(kDiscardLimit);
    cgi_header_status(status, nullptr);
    cgi_header_extra(oci_api_version_line);
    if (extra != nullptr) cgi_header_extra(extra);
    cgi_header_json();
    cgi_headers_end();
    fputs("{\"errors\":[{\"code\":\"", stdout);
    fputs(code != nullptr ? code : "UNKNOWN", stdout);
    fputs("\",\"message\":\"", stdout);
    json_escape_f(stdout, message != nullptr ? message : "Unknown error");
    fputs("\"}]}\n", stdout);
    cgi_end_request();
}

void oci_send_error(int status, const char *code, const char *message) {
    send_error_with(status, nullptr, code, message);
}

void oci_send_json(int status, const char *body) {
    cgi_header_status(status, nullptr);
    cgi_header_extra(oci_api_version_line);
    cgi_header_json();
    cgi_headers_end();
    fputs(body != nullptr && body[0] != '\0' ? body : "{}", stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// ---- Access ------------------------------------------------------------------

// The policy of this request: read once per CGI process, and in a FastCGI
// responder looked at once per request (one attribute query of the file)
// and read again when it changed. A broken policy's message goes to the
// error log.
static const access_policy *s_request_policy;

static const access_policy *request_policy(void) {
    const access_policy *policy = s_request_policy = access_policy_current(cgi_env("REGISTRY_ACCESS_POLICY", ""));
    if (access_policy_broken(policy)) {
        char line[ACCESS_MESSAGE_MAX + 64] = "registry-access-policy broken: ";
        size_t used = strlen(line);
        const char *why = policy != nullptr ? access_policy_error(policy) : "out of memory";
        // One line, whatever the message holds.
        for (const char *c = why; *c != '\0' && used + 3 < sizeof line; c++)
            line[used++] = *c == '\n' ? ';' : (static_cast<unsigned char>(*c) < 0x20 ? '?' : *c);
        line[used++] = '\n';
        fwrite(line, 1, used, stderr);
        fflush(stderr);
    }
    return policy;
}

int oci_access_policy_in_force(void) { return cgi_env("REGISTRY_ACCESS_POLICY", "")[0] != '\0'; }

oci_access_result oci_access_decide(access_action action, const char *name) {
    if (!oci_access_policy_in_force()) return OCI_ACCESS_ALLOWED;
    const char *user = cgi_env("REMOTE_USER", "");
    if (access_may(request_policy(), user, action, name, nullptr)) return OCI_ACCESS_ALLOWED;
    return user[0] == '\0' ? OCI_ACCESS_NO_USER : OCI_ACCESS_REFUSED;
}

oci_access_result oci_access_decide_base(void) {
    if (!oci_access_policy_in_force() || cgi_env("REMOTE_USER", "")[0] != '\0')
        return OCI_ACCESS_ALLOWED;
    return access_anonymous_has_grant(request_policy()) ? OCI_ACCESS_ALLOWED : OCI_ACCESS_NO_USER;
}

oci_access_result oci_access_decide_ping(void) {
    if (!oci_access_policy_in_force() || cgi_env("REMOTE_USER", "")[0] != '\0')
        return OCI_ACCESS_ALLOWED;
    // Read for the realm of the challenge (a broken policy's is "registry").
    request_policy();
    return OCI_ACCESS_NO_USER;
}

int oci_anonymous_may_pull(const char *name) {
    if (cgi_env("REMOTE_USER", "")[0] == '\0') return 1;
    if (!oci_access_policy_in_force()) return 0;
    return access_may(request_policy(), "", ACCESS_PULL, name, nullptr) ? 1 : 0;
}

void oci_access_challenge_line(char *line, size_t size) {
    // The realm was checked when the policy was read: it holds no quote,
    // backslash or control byte.
    tw_snprintf(line, size, "WWW-Authenticate: Basic realm=\"%s\"",
                access_policy_realm(s_request_policy));
}

const access_policy *oci_access_policy(void) {
    if (!oci_access_policy_in_force()) return nullptr;
    return request_policy();
}

void oci_send_access_refused(oci_access_result result) {
    if (result != OCI_ACCESS_NO_USER)
        send_error_with(403, nullptr, "DENIED", "requested access to the resource is denied");
    // The realm was checked when the policy was read: it holds no quote,
    // backslash or control byte.
    char challenge[256];
    oci_access_challenge_line(challenge, sizeof challenge);
    send_error_with(401, challenge, "UNAUTHORIZED", "authentication required");
}

// ---- Requests from other sites -------------------------------------------------

}  // extern "C"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether the n bytes at a (which may end before, at a NUL) are b, without
// regard to case.
bool equal_nocase(const char *a, size_t n, const char *b) {
    size_t i = 0;
    for (; i < n && b[i] != '\0'; i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return i == n && b[i] == '\0';
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
}

// An origin "<scheme>://<host>[:<port>]" in lower case, with the scheme's
// default port dropped, into out; false for anything of another form (a
// path, user info, a scheme other than http and https, a byte outside the
// host's characters).
bool canonical_origin(const char *text, char *out, size_t size) {
    const char *scheme = nullptr;
    size_t skip = 0;
    if (equal_nocase(text, 8, "https://")) {
        scheme = "https";
        skip = 8;
    } else if (equal_nocase(text, 7, "http://")) {
        scheme = "http";
        skip = 7;
    } else {
        return false;
    }
    const char *host = text + skip;
    size_t n = strlen(host);
    if (n == 0 || n > 300) return false;
    for (size_t i = 0; i < n; i++)
        if (!host_char(host[i])) return false;
    // The default port of the scheme is the same origin as none.
    const char *default_port = strcmp(scheme, "https") == 0 ? ":443" : ":80";
    size_t dp = strlen(default_port);
    if (n > dp && strcmp(host + n - dp, default_port) == 0) n -= dp;
    size_t need = strlen(scheme) + 3 + n + 1;
    if (need > size) return false;
    size_t w = 0;
    for (const char *c = scheme; *c != '\0'; c++) out[w++] = *c;
    out[w++] = ':';
    out[w++] = '/';
    out[w++] = '/';
    for (size_t i = 0; i < n; i++) out[w++] = lower(host[i]);
    out[w] = '\0';
    return true;
}

bool present(const char *text) { return text != nullptr && text[0] != '\0'; }

// The media type of a Content-Type value (parameters after ';' and blanks
// around it left out) is one of those a page may send to another site
// without the browser asking that site first.
bool form_content_type(const char *value) {
    if (value == nullptr) return false;
    while (*value == ' ' || *value == '\t') value++;
    size_t n = 0;
    while (value[n] != '\0' && value[n] != ';') n++;
    while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t')) n--;
    static const char *const kForms[] = {"application/x-www-form-urlencoded", "multipart/form-data",
                                         "text/plain"};
    for (const char *form : kForms)
        if (equal_nocase(value, n, form)) return true;
    return false;
}

}  // namespace

extern "C" {

const char *oci_cross_site_refusal(const oci_cross_site_request *request) {
    const char *method = request->method != nullptr ? request->method : "";
    if (strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0 || strcmp(method, "OPTIONS") == 0)
        return nullptr;
    if (present(request->origin)) {
        char origin[320], own[320];
        if (!present(request->own_origin) || !canonical_origin(request->own_origin, own, sizeof own))
            return "the request names an origin, and its own cannot be told";
        // "null" (an opaque origin: a sandboxed frame, a file, a redirect
        // from elsewhere) and every other text fail to match.
        if (!canonical_origin(request->origin, origin, sizeof origin) || strcmp(origin, own) != 0)
            return "the request comes from another origin";
    }
    if (present(request->fetch_site) && strcmp(request->fetch_site, "same-origin") != 0 &&
        strcmp(request->fetch_site, "none") != 0)
        return "the browser says the request comes from another site";
    if (request->upload_start && form_content_type(request->content_type))
        return "an upload does not start with a form's content type";
    return nullptr;
}

int oci_request_origin(char *out, size_t size) {
    if (size > 0) out[0] = '\0';
    const char *https = cgi_env("HTTPS", "");
    const char *scheme = cgi_env("REQUEST_SCHEME", "");
    bool tls = equal_nocase(https, strlen(https), "on") || strcmp(https, "1") == 0 ||
               equal_nocase(scheme, strlen(scheme), "https");
    char text[320];
    const char *host = cgi_env("HTTP_HOST", "");
    if (host[0] != '\0') {
        tw_snprintf(text, sizeof text, "%s://%s", tls ? "https" : "http", host);
    } else {
        const char *name = cgi_env("SERVER_NAME", "");
        const char *port = cgi_env("SERVER_PORT", "");
        if (name[0] == '\0') return -1;
        tw_snprintf(text, sizeof text, "%s://%s%s%s", tls ? "https" : "http", name,
                    port[0] != '\0' ? ":" : "", port);
    }
    if (!canonical_origin(text, out, size)) {
        if (size > 0) out[0] = '\0';
        return -1;
    }
    return 0;
}

const char *oci_request_cross_site_refusal(void) {
    char own[320];
    oci_request_origin(own, sizeof own);
    oci_route route;
    const char *method = cgi_method();
    oci_cross_site_request request = {method,
                                      cgi_env("HTTP_ORIGIN", ""),
                                      cgi_env("HTTP_SEC_FETCH_SITE", ""),
                                      cgi_env("CONTENT_TYPE", ""),
                                      own,
                                      strcmp(method, "POST") == 0 &&
                                          oci_route_path(cgi_path_info(), &route) ==
                                              OCI_ROUTE_UPLOAD_START};
    return oci_cross_site_refusal(&request);
}

int oci_valid_repo_name(const char *name) { return reg_repo_name_valid(name); }

int oci_parse_repo_marker(const char *path, const char *marker, char *name, size_t name_size,
                          char *rest, size_t rest_size) {
    if (path == nullptr || marker == nullptr || name == nullptr || name_size == 0) return 0;
    name[0] = '\0';
    if (rest != nullptr && rest_size > 0) rest[0] = '\0';
    while (*path == '/') path++;
    if (strncmp(path, "v2/", 3) == 0)
        path += 3;
    else if (strcmp(path, "v2") == 0)
        path += 2;
    const char *at = strstr(path, marker);
    if (at == nullptr) return 0;
    size_t name_len = static_cast<size_t>(at - path);
    if (name_len == 0 || name_len >= name_size) return 0;
    memcpy(name, path, name_len);
    name[name_len] = '\0';
    if (!oci_valid_repo_name(name)) return 0;
    if (rest == nullptr || rest_size == 0) return 1;
    const char *after = at + strlen(marker);
    while (*after == '/') after++;
    tw_strlcpy(rest, after, rest_size);
    size_t rest_len = strlen(rest);
    if (rest_len > 0 && rest[rest_len - 1] == '/') rest[rest_len - 1] = '\0';
    return 1;
}

}  // extern "C"
