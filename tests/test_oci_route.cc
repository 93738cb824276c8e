// Routing of request paths and the parsing of request values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "edge/oci_common.h"

namespace {

struct RouteCase {
    const char *path;
    oci_route_kind kind;
    const char *name;
    const char *reference;
    int name_valid;
};

// Each row is one path and what the router should report. Leading slashes collapse ("//v2/" is the
// base), but "/v2x/" matches nothing. A trailing slash, or a doubled slash before the reference,
// is dropped: "/v2/x/blobs//sha256:ab" gives reference "sha256:ab". A doubled slash inside the
// name is kept as "x//y" and marked invalid. A missing name ("/v2/tags/list", "/v2/manifests/v1")
// still yields the route, with an empty name and name_valid 0.
const RouteCase kRoutes[] = {
    {"/v2", OCI_ROUTE_BASE, "", "", 0},
    {"/v2/", OCI_ROUTE_BASE, "", "", 0},
    {"//v2/", OCI_ROUTE_BASE, "", "", 0},
    {"/v2x/", OCI_ROUTE_NONE, "", "", 0},
    {"/", OCI_ROUTE_NONE, "", "", 0},
    {"/v2/_catalog", OCI_ROUTE_CATALOG, "", "", 0},
    {"/v2/_catalog/", OCI_ROUTE_CATALOG, "", "", 0},
    {"/v2/library/alpine/tags/list", OCI_ROUTE_TAGS, "library/alpine", "", 1},
    {"/v2/a/tags/list/", OCI_ROUTE_TAGS, "a", "", 1},
    {"/v2/tags/list", OCI_ROUTE_TAGS, "", "", 0},
    {"/v2/a/manifests/latest", OCI_ROUTE_MANIFEST, "a", "latest", 1},
    {"/v2/a/b/manifests/sha256:ab", OCI_ROUTE_MANIFEST, "a/b", "sha256:ab", 1},
    // Markers are found from the right: "blobs" and "manifests" may be
    // components of a repository name.
    {"/v2/blobs/manifests/manifests/v1", OCI_ROUTE_MANIFEST, "blobs/manifests", "v1", 1},
    {"/v2/x/blobs/y/blobs/sha256:ab", OCI_ROUTE_BLOB, "x/blobs/y", "sha256:ab", 1},
    {"/v2/x/manifests/y/blobs/sha256:ab", OCI_ROUTE_BLOB, "x/manifests/y", "sha256:ab", 1},
    {"/v2/x/blobs/sha256:ab/", OCI_ROUTE_BLOB, "x", "sha256:ab", 1},
    {"/v2/x/blobs//sha256:ab", OCI_ROUTE_BLOB, "x", "sha256:ab", 1},
    {"/v2/x/blobs/uploads/", OCI_ROUTE_UPLOAD_START, "x", "", 1},
    {"/v2/x/blobs/uploads", OCI_ROUTE_UPLOAD_START, "x", "", 1},
    {"/v2/x/y/blobs/uploads/0123", OCI_ROUTE_UPLOAD, "x/y", "0123", 1},
    {"/v2/x/blobs/uploads/0123/", OCI_ROUTE_UPLOAD, "x", "0123", 1},
    {"/v2/x/referrers/sha256:ab", OCI_ROUTE_REFERRERS, "x", "sha256:ab", 1},
    {"/v2/x//y/manifests/v1", OCI_ROUTE_MANIFEST, "x//y", "v1", 0},
    {"/v2/-x/manifests/v1", OCI_ROUTE_MANIFEST, "-x", "v1", 0},
    {"/v2/manifests/v1", OCI_ROUTE_MANIFEST, "", "v1", 0},
    {"/v2/x/unknown/v1", OCI_ROUTE_NONE, "", "", 0},
    {"/v2/x", OCI_ROUTE_NONE, "", "", 0},
    {"/v2/x/manifests", OCI_ROUTE_NONE, "", "", 0},
    {"/v2/x/tags/other", OCI_ROUTE_NONE, "", "", 0},
};

// Both the return value and r.kind must equal the expected kind, so a caller may use either.
TEST(Route, ClassifiesEveryPathFromTheRight) {
    for (const RouteCase &c : kRoutes) {
        SCOPED_TRACE(c.path);
        oci_route r;
        EXPECT_EQ(oci_route_path(c.path, &r), c.kind);
        EXPECT_EQ(r.kind, c.kind);
        // These three kinds carry no repository, so the table's empty strings for them are not
        // compared and r's name fields are left unchecked.
        if (c.kind == OCI_ROUTE_NONE || c.kind == OCI_ROUTE_BASE || c.kind == OCI_ROUTE_CATALOG)
            continue;
        EXPECT_STREQ(r.name, c.name);
        EXPECT_STREQ(r.reference, c.reference);
        EXPECT_EQ(r.name_valid, c.name_valid);
    }
}

// A name of 255 characters is valid and one of 256 is not, with name_fits 0. A 256-character
// reference clears name_valid even though the name "a" is fine, so a route whose reference was cut
// is never reported as valid.
TEST(Route, NamesAndReferencesThatDoNotFitAreNeverValid) {
    std::string name(255, 'a');
    oci_route r;
    EXPECT_EQ(oci_route_path(("/v2/" + name + "/manifests/v1").c_str(), &r), OCI_ROUTE_MANIFEST);
    EXPECT_EQ(r.name_valid, 1);
    EXPECT_EQ(oci_route_path(("/v2/" + name + "a/manifests/v1").c_str(), &r), OCI_ROUTE_MANIFEST);
    EXPECT_EQ(r.name_valid, 0);
    EXPECT_EQ(r.name_fits, 0);
    EXPECT_EQ(oci_route_path(("/v2/a/manifests/" + std::string(256, 'v')).c_str(), &r),
              OCI_ROUTE_MANIFEST);
    EXPECT_EQ(r.name_valid, 0) << "a cut reference must not pass as another one";
    // A null path is classified as no route rather than read.
    EXPECT_EQ(oci_route_path(nullptr, &r), OCI_ROUTE_NONE);
}

// One Content-Range text and its expected outcome. first and last are compared only when ok is 1.
struct RangeCase {
    const char *text;
    int ok;
    int64_t first, last;
};

// Accepted forms are "first-last", optionally after "bytes " or "bytes=" and optionally followed
// by "/total". Rejected are reversed bounds, a missing bound, a sign, leading space, trailing
// characters and values above INT64_MAX: 9223372036854775808 is one past it and fails, while
// INT64_MAX itself parses.
TEST(ContentRange, ParsesFirstAndLastByte) {
    const RangeCase cases[] = {
        {"0-99", 1, 0, 99},
        {"100-100", 1, 100, 100},
        {"bytes 5-9", 1, 5, 9},
        {"bytes=5-9", 1, 5, 9},
        {"5-9/100", 1, 5, 9},
        {"9223372036854775806-9223372036854775807", 1, 9223372036854775806LL, INT64_MAX},
        {"9223372036854775808-9223372036854775809", 0, 0, 0},
        {"9-5", 0, 0, 0},
        {"-5", 0, 0, 0},
        {"5-", 0, 0, 0},
        {"5", 0, 0, 0},
        {"", 0, 0, 0},
        {"a-b", 0, 0, 0},
        {"5-9x", 0, 0, 0},
        {" 5-9", 0, 0, 0},
        {"+5-9", 0, 0, 0},
    };
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(c.text);
        // The -7 sentinels show whether a failing parse wrote to the outputs.
        int64_t first = -7, last = -7;
        EXPECT_EQ(oci_parse_content_range(c.text, &first, &last), c.ok);
        if (c.ok) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        } else {
            EXPECT_EQ(first, -7) << "nothing is written on failure";
        }
    }
    int64_t a, b;
    // Null text fails with 0 before either output is used.
    EXPECT_EQ(oci_parse_content_range(nullptr, &a, &b), 0);
}

// The Content-Range of an upload's next chunk, hostile ones among them: a
// count of bytes of 2^63 (0-9223372036854775807) once overflowed a signed
// subtraction; every one is answered as a range that does not fit.
TEST(ChunkRange, IsCheckedWithoutOverflow) {
    // size is the number of bytes the upload already has, so a chunk must start exactly there;
    // body_length is the request body's length. With body_length -1 the cases show no length
    // comparison: "0-9223372036854775807" is OK at -1. A chunk "0-9223372036854775807" spans 2^63
    // bytes, which no int64 body length can equal, so it differs even from INT64_MAX.
    // "0-9223372036854775806" spans exactly INT64_MAX and passes. "0-0" spans 1 byte against a
    // body of 0 and differs. Text that does not parse, such as "0x0-0x9" or an empty string,
    // reports NOT_NEXT.
    const struct {
        const char *text;
        int64_t size, body_length;
        oci_chunk_range expected;
    } cases[] = {
        {"0-9", 0, 10, OCI_CHUNK_RANGE_OK},
        {"10-19", 10, 10, OCI_CHUNK_RANGE_OK},
        {"bytes=10-19/*", 10, 10, OCI_CHUNK_RANGE_OK},
        {"10-19", 10, -1, OCI_CHUNK_RANGE_OK},
        {"0-9223372036854775807", 0, 10, OCI_CHUNK_RANGE_LENGTH_DIFFERS},
        {"0-9223372036854775807", 0, INT64_MAX, OCI_CHUNK_RANGE_LENGTH_DIFFERS},
        {"0-9223372036854775806", 0, INT64_MAX, OCI_CHUNK_RANGE_OK},
        {"0-9223372036854775807", 0, -1, OCI_CHUNK_RANGE_OK},
        {"9223372036854775807-9223372036854775807", INT64_MAX, 1, OCI_CHUNK_RANGE_OK},
        {"9223372036854775807-9223372036854775807", 0, 1, OCI_CHUNK_RANGE_NOT_NEXT},
        {"1-9223372036854775807", 1, 0, OCI_CHUNK_RANGE_LENGTH_DIFFERS},
        {"0-9223372036854775808", 0, 10, OCI_CHUNK_RANGE_NOT_NEXT},
        {"0-18446744073709551615", 0, 10, OCI_CHUNK_RANGE_NOT_NEXT},
        {"0-18446744073709551616", 0, 10, OCI_CHUNK_RANGE_NOT_NEXT},
        {"-1-9", 0, 10, OCI_CHUNK_RANGE_NOT_NEXT},
        {"0--1", 0, 10, OCI_CHUNK_RANGE_NOT_NEXT},
        {"9-0", 9, 10, OCI_CHUNK_RANGE_NOT_NEXT},
        {"5-14", 0, 10, OCI_CHUNK_RANGE_NOT_NEXT},
        {"0-9", 5, 10, OCI_CHUNK_RANGE_NOT_NEXT},
        {"0-8", 0, 10, OCI_CHUNK_RANGE_LENGTH_DIFFERS},
        {"0-0", 0, 0, OCI_CHUNK_RANGE_LENGTH_DIFFERS},
        {"", 0, 0, OCI_CHUNK_RANGE_NOT_NEXT},
        {"0x0-0x9", 0, 10, OCI_CHUNK_RANGE_NOT_NEXT},
    };
    for (const auto &c : cases) {
        // The trace carries size and body length too, since one text appears with several of them.
        SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(c.size) + " body " +
                     std::to_string(c.body_length));
        EXPECT_EQ(oci_check_chunk_range(c.text, c.size, c.body_length), c.expected);
    }
}

// Empty text succeeds and yields -1. Leading zeros are allowed ("0010" is 10). A decimal beyond
// INT32_MAX is clamped to INT32_MAX instead of failing. A sign, an exponent, leading space or a
// letter fails.
TEST(PageSize, ParsesDecimalCountsOnly) {
    const struct {
        const char *text;
        int ok;
        int32_t n;
    } cases[] = {
        {"", 1, -1},       {"0", 1, 0},           {"7", 1, 7},
        {"0010", 1, 10},   {"2147483647", 1, INT32_MAX},
        {"99999999999999999999", 1, INT32_MAX},   {"-1", 0, 0},
        {"1e3", 0, 0},     {" 1", 0, 0},          {"x", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Unlike the range test, n is checked only on success; what a failure leaves in it is not
        // asserted.
        int32_t n = -7;
        EXPECT_EQ(oci_parse_page_size(c.text, &n), c.ok);
        if (c.ok) {
            EXPECT_EQ(n, c.n);
        }
    }
}

}  // namespace
