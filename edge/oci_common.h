/*
 * oci_common.h - registry glue shared by the endpoints: the storage
 * bootstrap, registry error and JSON replies, the repository-name rule and
 * the split of a request path at a marker.
 */
#ifndef EDGE_OCI_COMMON_H
#define EDGE_OCI_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "access/access.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the storage ready for the request and forgets the failure of an
 * earlier request (reg_storage_forget_error). The root is the request's
 * REGISTRY_STORAGE_ROOT (cgi_env) when set, else the one
 * reg_choose_storage_root chooses; the storage is initialised with it once
 * and again only when a request names another root. 0 when ready, -1 when
 * the storage failed; a later call after a failure tries again. */
int oci_init_storage(void);

/* 1 when the deployment has made the registry read-only: the environment
 * variable REGISTRY_READ_ONLY is set to anything but "", "0", "false", "no"
 * or "off" (in any case). Else 0. */
int oci_read_only(void);

/* In a read-only registry, answers a request of any method but GET and
 * HEAD with 405 UNSUPPORTED "the registry is read-only" and ends the
 * request, before the storage is touched, so that nothing changes on disk.
 * Returns otherwise. */
void oci_refuse_write_if_read_only(const char *method);

/* A registry error reply: status without reason phrase, the API version
 * line, the JSON content type and {"errors":[{"code":...,"message":...}]}
 * with a final LF ("UNKNOWN" / "Unknown error" for NULL), after reading
 * away what is left of the request body (at most 64 MiB,
 * cgi_body_discard). Ends the request (cgi_end_request): a CGI process
 * exits with status 0. */
void oci_send_error(int status, const char *code, const char *message)
    __attribute__((noreturn));

/* A JSON success reply: status, the API version line, the JSON content
 * type, then body ("{}" when NULL or empty) and an LF. Returns. */
void oci_send_json(int status, const char *body);

/* 1 when name is a repository name under the store's one rule
 * (reg_repo_name_valid: 1 to 255 bytes of [A-Za-z0-9] and '-', '_', '.',
 * '/', those four neither first nor last, no "//", no "..", no component
 * "." or "_manifests"), else 0. */
int oci_valid_repo_name(const char *name);

/* Splits path after an optional leading "/v2/" at the first marker: the
 * text before it into name (which must fit and pass oci_valid_repo_name),
 * the text after it (leading '/' skipped, one trailing '/' dropped) into
 * rest when given. 1 split, 0 rejected. */
int oci_parse_repo_marker(const char *path, const char *marker, char *name, size_t name_size,
                          char *rest, size_t rest_size);

/* ---- Routing ------------------------------------------------------------ */

/* The resource a request path under /v2 names. */
typedef enum oci_route_kind {
    OCI_ROUTE_NONE,         /* no resource of the API */
    OCI_ROUTE_BASE,         /* /v2/ */
    OCI_ROUTE_CATALOG,      /* /v2/_catalog */
    OCI_ROUTE_TAGS,         /* /v2/<name>/tags/list */
    OCI_ROUTE_MANIFEST,     /* /v2/<name>/manifests/<reference> */
    OCI_ROUTE_BLOB,         /* /v2/<name>/blobs/<digest> */
    OCI_ROUTE_UPLOAD_START, /* /v2/<name>/blobs/uploads/ */
    OCI_ROUTE_UPLOAD,       /* /v2/<name>/blobs/uploads/<id> */
    OCI_ROUTE_REFERRERS     /* /v2/<name>/referrers/<digest> */
} oci_route_kind;

/* Capacities of the route's texts, NUL included. */
#define OCI_NAME_MAX 256
#define OCI_REFERENCE_MAX 256

typedef struct oci_route {
    oci_route_kind kind;
    char name[OCI_NAME_MAX];           /* the repository name as it stands in the path */
    char reference[OCI_REFERENCE_MAX]; /* digest, tag or upload id; "" where none */
    int name_fits;                     /* 1 when name and reference fit uncut */
    int name_valid;                    /* 1 when the name fits and passes oci_valid_repo_name */
} oci_route;

/* Classifies path (PATH_INFO) into *out and returns its kind. Leading '/'
 * and "v2" are required ("/v2" and "/v2/" alone are the base); one trailing
 * '/' is allowed. The resource is found from the right: the last component
 * is the reference, the one before it (empty components skipped) the marker
 * ("manifests", "blobs", "referrers"; "blobs/uploads" before an upload id;
 * "tags/list" and "blobs/uploads" end the path), and everything before the
 * marker's '/' is the repository name, which may itself hold "blobs" or
 * "manifests" components. A kind other than OCI_ROUTE_NONE comes with
 * name_valid telling whether the name is usable. */
oci_route_kind oci_route_path(const char *path, oci_route *out);

/* ---- Request values ------------------------------------------------------- */

/* Parses a Content-Range value "<first>-<last>" of decimal byte positions
 * (a leading "bytes " or "bytes=" and a trailing "/<total>" allowed) into
 * *first and *last. 1 parsed, with first <= last and both within 63 bits; 0
 * for anything else. */
int oci_parse_content_range(const char *text, int64_t *first, int64_t *last);

/* What the Content-Range of an upload's next chunk says of it. */
typedef enum oci_chunk_range {
    OCI_CHUNK_RANGE_OK,           /* it continues the upload and covers the body */
    OCI_CHUNK_RANGE_NOT_NEXT,     /* malformed, or not starting where the upload ends: 416 */
    OCI_CHUNK_RANGE_LENGTH_DIFFERS /* it covers another count of bytes than the body: 400 */
} oci_chunk_range;

/* Checks the Content-Range text of a chunk for an upload that holds size
 * bytes (>= 0), the chunk's body being body_length bytes (-1 when not
 * known: then only the start is checked). Every position up to INT64_MAX
 * is taken without overflow: a range of 2^63 bytes is simply not the
 * body's length. */
oci_chunk_range oci_check_chunk_range(const char *text, int64_t size, int64_t body_length);

/* Parses the query value n (a page size) into *n: 1 with -1 for an empty
 * value (no limit), with the number for decimal digits (larger than
 * 2147483647 taken as that); 0 for anything else. */
int oci_parse_page_size(const char *text, int32_t *n);

/* ---- Replies for storage failures ---------------------------------------- */

/* The registry error reply for the storage's last failure, by its status:
 * not found 404 with not_found_code and not_found_message; an invalid name
 * 400 NAME_INVALID; an invalid digest or a mismatch 400 DIGEST_INVALID; an
 * invalid manifest 400 MANIFEST_INVALID; a manifest naming what is not
 * stored 400 MANIFEST_BLOB_UNKNOWN; a document too large 413 SIZE_INVALID;
 * an invalid argument 400 with invalid_code (the client's upload or body was
 * unusable); the 4xx replies carry the storage's message. Every other
 * failure is 500 STORAGE_ERROR with a fixed message, so that no path of the
 * server reaches a client. Ends the request. */
void oci_send_storage_error(const char *not_found_code, const char *not_found_message,
                            const char *invalid_code) __attribute__((noreturn));

/* ---- Access ------------------------------------------------------------- */

/* What the access policy says of one request. */
typedef enum oci_access_result {
    OCI_ACCESS_ALLOWED, /* go on */
    OCI_ACCESS_NO_USER, /* refused, and the request has no user: 401 with a challenge */
    OCI_ACCESS_REFUSED  /* refused to the request's user: 403 */
} oci_access_result;

/* 1 when a lifecycle policy is configured (REGISTRY_LIFECYCLE_POLICY). */
int oci_lifecycle_in_force(void);

/* Reads the lifecycle policy as it is on disk and hands its immutable tags
 * to the storage (reg_tag_guard_set), or removes any guard when none is
 * configured. 0, or -1 when the policy cannot be read or is broken (logged
 * as one line, "registry-lifecycle-policy broken: ..."): the caller then
 * refuses every write the policy could govern. */
int oci_lifecycle_load(void);

/* The policy the last oci_lifecycle_load read, NULL when none is
 * configured, none was read, or it is broken. Lives until the next load. */
struct lifecycle_policy;
const struct lifecycle_policy *oci_lifecycle_policy(void);

/* Before a write that the lifecycle policy could govern (a manifest put, a
 * tag or manifest deletion): oci_lifecycle_load, and for a policy that is
 * broken the request refused with 403 DENIED (this call then does not
 * return). */
void oci_lifecycle_prepare_write(void);

/* 1 when the request has an access policy: REGISTRY_ACCESS_POLICY is set
 * and not empty (in the CGI environment, or passed with the request by a
 * FastCGI server). Without one every request is allowed, as before
 * policies. */
int oci_access_policy_in_force(void);

/* The policy's decision for the request's user (REMOTE_USER as the web
 * server authenticated it; none when unset or empty) on action in
 * repository name: OCI_ACCESS_ALLOWED without a policy. A broken policy
 * refuses everything, and its message goes to standard error (the web
 * server's error log) on the line "registry-access-policy broken: ...". */
oci_access_result oci_access_decide(access_action action, const char *name);

/* The decision for the pages' list of repositories: allowed to every
 * user, and to a request without one when the policy grants such requests
 * anything (or when there is no policy); else OCI_ACCESS_NO_USER. */
oci_access_result oci_access_decide_base(void);

/* The decision for GET /v2/, where registry clients learn whether to log
 * in: allowed without a policy and to every user; under a policy a request
 * without a user gets OCI_ACCESS_NO_USER (401 with the challenge) whatever
 * anonymous may pull. docker sends the credentials it holds, and checks a
 * password at login, only after a 401 here; anonymous reads elsewhere go on
 * as the policy says. */
oci_access_result oci_access_decide_ping(void);

/* The request's policy, for a caller that decides for many repositories
 * at once (the catalog) with access_may and the request's user: NULL when
 * no policy is in force; else the policy (broken, or NULL when memory ran
 * out, grants nothing), looked at once. */
const access_policy *oci_access_policy(void);

/* 1 when a request without a user may pull from repository name, as far
 * as the program can know: when this request has no user (REMOTE_USER
 * unset or empty: the web server let it in without a login, and the
 * policy, if any, let it pull), or when a policy is in force and grants
 * a request without a user the pull of name. Else 0: the web server
 * checked a login the program cannot tell was needed, or the policy keeps
 * name from anonymous requests (a broken policy keeps everything). */
int oci_anonymous_may_pull(const char *name);

/* The challenge line of the request's policy, "WWW-Authenticate: Basic
 * realm="<realm>"", into line (size bytes; cut to fit). The realm is the
 * one of the policy the request's last decision came from ("registry"
 * before any). */
void oci_access_challenge_line(char *line, size_t size);

/* A refusal's reply, ending the request: for OCI_ACCESS_NO_USER 401
 * UNAUTHORIZED with "WWW-Authenticate: Basic realm="<the policy's realm>"",
 * else 403 DENIED. */
void oci_send_access_refused(oci_access_result result) __attribute__((noreturn));

/* ---- Requests from other sites ------------------------------------------ */

/* A browser that holds a user's credentials for the registry (the pages
 * make it keep them) sends them with every request to the registry, also
 * one that a page of another site makes it send: a form that submits
 * itself, or a script's request of the kinds a browser sends without
 * asking first. Such a request tells where it comes from in what a browser
 * adds and a page cannot change: the Origin header, the Sec-Fetch-Site
 * header, and a form's content type. Registry clients send none of these. */

/* What a request says of where it comes from. NULL and "" mean absent. */
typedef struct oci_cross_site_request {
    const char *method;       /* REQUEST_METHOD */
    const char *origin;       /* the Origin header */
    const char *fetch_site;   /* the Sec-Fetch-Site header */
    const char *content_type; /* CONTENT_TYPE */
    const char *own_origin;   /* the request's own origin (oci_request_origin);
                                 NULL or "" when it cannot be told */
    int upload_start;         /* 1 when the request starts an upload or mounts a
                                 blob (a POST to /v2/<name>/blobs/uploads/) */
} oci_cross_site_request;

/* Why request, when it changes state (any method but GET, HEAD and
 * OPTIONS), came from a page of another site, or NULL when nothing says
 * so. Refused are: an Origin that is not the request's own origin
 * ("null", which a browser sends for an opaque origin, and any Origin when
 * the own origin cannot be told, included; scheme and host compared
 * without regard to case, a default port equal to none); a Sec-Fetch-Site
 * other than "same-origin" and "none" ("same-site" too: another port of
 * the host is another origin); and, on an upload start, a content type a
 * form or a script may send without asking first
 * (application/x-www-form-urlencoded, multipart/form-data, text/plain,
 * parameters and case aside). A fixed text. */
const char *oci_cross_site_refusal(const oci_cross_site_request *request);

/* The request's own origin, "<scheme>://<host>[:<port>]" in lower case
 * without a default port (80 for http, 443 for https), into out (size
 * bytes): https when HTTPS is "on" or "1" or REQUEST_SCHEME is "https",
 * else http; the host from HTTP_HOST, else SERVER_NAME and SERVER_PORT.
 * 0 when formed; -1 (out "") when no host of host-name characters (letters,
 * digits, '.', '-', ':', '[' and ']') is there or it does not fit. */
int oci_request_origin(char *out, size_t size);

/* oci_cross_site_refusal for the request in the CGI environment (the
 * route from PATH_INFO tells an upload start). */
const char *oci_request_cross_site_refusal(void);

/* The header line "Docker-Distribution-API-Version: registry/2.0". */
extern const char oci_api_version_line[];

#ifdef __cplusplus
}
#endif

#endif
