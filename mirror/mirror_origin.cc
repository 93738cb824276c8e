// Where the mirror's credentials may go. An entry's password and the
// tokens obtained with it belong to its upstream: they go to the upstream's
// own scheme, host and port, and to the token service that the upstream
// itself names, never to a host a redirect leads to (a blob store, a CDN,
// or whatever a hostile or broken upstream points at), and never over
// plain http when the upstream was configured with https.
#include <cstring>
#include <string>

#include "mirror/mirror.h"
#include "mirror/mirror_internal.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text begins with prefix (lowercase), in any case.
bool starts_nocase(const char *text, const char *prefix) {
    for (; *prefix != '\0'; text++, prefix++)
        if (lower(*text) != *prefix) return false;
    return true;
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool ipv6_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
}

// A port of 1 to 5 digits, 1 to 65535.
bool port_of(const std::string &text, long *out) {
    if (text.empty() || text.size() > 5) return false;
    long port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return false;
    *out = port;
    return true;
}

bool same_origin(const mirror_origin &a, const mirror_origin &b) {
    return a.https == b.https && a.host == b.host && a.port == b.port;
}

}  // namespace

bool mirror_origin_of(const char *url, mirror_origin *out) {
    if (url == nullptr || out == nullptr) return false;
    for (const char *p = url; *p != '\0'; p++)
        if (*p <= ' ' || *p > '~') return false;
    mirror_origin o;
    const char *host;
    if (starts_nocase(url, "https://")) {
        o.https = true;
        host = url + 8;
    } else if (starts_nocase(url, "http://")) {
        host = url + 7;
    } else {
        return false;
    }
    std::string authority(host, strcspn(host, "/?#"));
    // A user before the host: credentials in a URL are never followed.
    if (authority.find('@') != std::string::npos) return false;
    std::string port_text;
    bool has_port = false;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos || close < 2) return false;
        for (size_t i = 1; i < close; i++)
            if (!ipv6_char(authority[i])) return false;
        o.host = authority.substr(0, close + 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        size_t colon = authority.find(':');
        o.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
        if (o.host.empty()) return false;
        for (char c : o.host)
            if (!host_char(c)) return false;
    }
    for (char &c : o.host) c = lower(c);
    o.port = o.https ? 443 : 80;
    if (has_port && !port_of(port_text, &o.port)) return false;
    *out = o;
    return true;
}

bool mirror_credentials_go_to(const char *upstream, const char *url) {
    mirror_origin up, to;
    return mirror_origin_of(upstream, &up) && mirror_origin_of(url, &to) && same_origin(up, to);
}

bool mirror_redirect_followed(const char *upstream, const char *url) {
    mirror_origin up, to;
    if (!mirror_origin_of(upstream, &up) || !mirror_origin_of(url, &to)) return false;
    // An https upstream is reached over https only, redirected or not: what
    // it answers (a tag's digest among it) is not left to plain http.
    return to.https || !up.https;
}

bool mirror_realm_answered(const char *upstream, const char *reply_url, const char *realm) {
    mirror_origin up, at;
    // Only the upstream's own challenge names a realm: a host a redirect
    // led to could name one of its own and collect the login.
    if (!mirror_credentials_go_to(upstream, reply_url)) return false;
    if (!mirror_origin_of(upstream, &up) || !mirror_origin_of(realm, &at)) return false;
    // The login goes no weaker way than the upstream was configured with.
    // The realm's host may differ from the upstream's: registries commonly
    // keep their token service apart (auth.example for registry.example),
    // and the upstream's own reply, over the same or a stronger scheme, is
    // what names it.
    return at.https || !up.https;
}
