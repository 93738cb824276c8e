/*
 * mirror_internal.h - the mirror module's private pieces that its tests
 * reach: the token service's reply, the token cache, and the rules of
 * where the mirror's credentials may go.
 */
#ifndef MIRROR_MIRROR_INTERNAL_H
#define MIRROR_MIRROR_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "mirror/mirror.h"

/* Reads a token service's JSON reply (len bytes): the "token", else the
 * "access_token" member, a non-empty string, into *token; "expires_in", a
 * positive integer of seconds, into *expires_in (left as it is when
 * absent). false for anything else. */
bool mirror_token_reply_parse(const char *text, size_t len, std::string *token,
                              int64_t *expires_in);

/* The folder of the token cache: <storage root>/mirror-tokens of the root
 * given to mirror_token_dir_set; "" when none was given (tokens are then
 * kept for the process only). */
const char *mirror_token_dir(void);

/* Keeps token, obtained for the mirror entry (its prefix, its user and
 * its upstream) and scope, until expires_in seconds from now (a little
 * less), in a file only the registry's user may read, in a folder only it
 * may enter. Another entry never finds it, whatever its upstream. Best
 * effort: a cache that cannot be written is skipped. */
void mirror_token_store(const mirror_entry *entry, const char *scope, const char *token,
                        int64_t expires_in);

/* The cached token of the entry (its prefix, its user and its upstream) for
 * scope when one is there and has not expired; false otherwise. */
bool mirror_token_load(const mirror_entry *entry, const char *scope, std::string *token);

/* ---- Where credentials go -------------------------------------------- */

/* The origin of an http:// or https:// URL: its scheme, host and port. */
struct mirror_origin {
    bool https = false;
    std::string host;  /* lowercase; an IPv6 address keeps its brackets */
    long port = 0;     /* the scheme's own (80, 443) when the URL names none */
};

/* Reads the origin of url: "http://" or "https://" (in any case), a host
 * of letters, digits, '.', '-' and '_' or an IPv6 address in brackets, and
 * an optional port 1-65535, up to the first '/', '?', '#' or the end.
 * false for another scheme, no host, a user ('@') before the host, a port
 * out of range, or a byte outside printable ASCII anywhere in url. */
bool mirror_origin_of(const char *url, mirror_origin *out);

/* Whether a request to url carries the entry's credentials (its password
 * by Basic, or a bearer token obtained for it): only when url has the
 * upstream's own scheme, host and port. */
bool mirror_credentials_go_to(const char *upstream, const char *url);

/* Whether a redirect of a request to the upstream is followed to url: an
 * origin mirror_origin_of reads, and https:// when the upstream is
 * https://. (Whether credentials go with it is mirror_credentials_go_to.) */
bool mirror_redirect_followed(const char *upstream, const char *url);

/* Whether a bearer challenge that came in the reply from reply_url and
 * names realm is answered by asking realm for a token (with the entry's
 * login when it has one): the reply came from the upstream's own origin
 * (never from a host a redirect led to), and realm is https:// when the
 * upstream is https://. realm's host may differ from the upstream's: a
 * registry's token service often lives on a host of its own. */
bool mirror_realm_answered(const char *upstream, const char *reply_url, const char *realm);

#endif
