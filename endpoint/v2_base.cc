// The registry's base endpoint, /v2/, which tells a client that it speaks
// the registry API; every other path under /v2 that no program serves is
// answered here with 404.
#include <cstring>

#include "edge/oci_common.h"
#include "edge/tw_cgi.h"
#include "endpoint/reply.h"

// Answers one request.
static void answer_request(void) {
    const char *method = cgi_method();
    oci_route route;
    endpoint_start(&route);
    if (route.kind != OCI_ROUTE_BASE)
        oci_send_error(404, "NAME_UNKNOWN", "repository name not known");
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
        oci_send_error(405, "UNSUPPORTED", "Method not allowed for the base endpoint");
    // Under a policy a request without a user is asked to log in here, even
    // where anonymous may pull: clients learn from this answer whether the
    // registry takes logins (docker sends the credentials it holds, and
    // checks a password at login, only after a 401 with a challenge).
    // Anonymous pulls of what anonymous may read go on without credentials,
    // or with empty ones ("Basic Og==") that the web server lets through.
    oci_access_result access = oci_access_decide_ping();
    if (access != OCI_ACCESS_ALLOWED) oci_send_access_refused(access);
    reply_begin(200, "OK");
    cgi_header_json();
    cgi_header_extra("Content-Length: 3");
    cgi_headers_end();
    if (strcmp(method, "GET") == 0) fputs("{}\n", stdout);
    fflush(stdout);
}

int main(void) { return cgi_serve(answer_request); }
