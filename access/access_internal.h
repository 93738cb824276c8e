// access_internal.h - what the topics of the access module share: the
// loaded policy's record, the compiled rules it decides by, and the steps
// of reading a policy file. Private to access/ and its tests.
//
// Topics: the policy text (access_policy.cc: reading, parsing and checking
// a file into rules, and telling where it is broken), matching and
// decisions (access_match.cc: the one pattern matcher, who a rule covers,
// access_may), and the compiled form (access_compiled.cc: the rules as a
// file that a process reads instead of parsing the text, kept in a cache
// folder and used only while it is the policy file's own, and the policy
// in force for a long-lived responder).
#ifndef ACCESS_ACCESS_INTERNAL_H
#define ACCESS_ACCESS_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/access.h"
#include "access/config_text.h"
#include "platform/platform.h"

namespace access_internal {

extern const char kDefaultRealm[];  // "registry"

// The compiled rules are plain arrays of 32-bit fields, and every text
// they name is an offset into one block of strings (the policy's text, or
// the strings of a compiled file): the same arrays serve a policy just
// parsed and one read from a compiled file without a pointer to fix up.
enum WhoKind : uint32_t { kAnonymous, kAuthenticated, kUser, kGroup };

struct Who {
    uint32_t kind;  // WhoKind
    uint32_t name;  // the user's name for kUser (an offset into the strings)
    int32_t group;  // the group's index for kGroup
};

struct Rule {
    uint32_t who_begin, who_end;          // into whos
    uint32_t pattern_begin, pattern_end;  // into patterns (offsets into the strings)
    uint32_t actions;                     // access_action bits
    uint32_t line;                        // the rule's line in the policy text, from 1
};

struct Group {
    uint32_t name;                      // an offset into the strings
    uint32_t member_begin, member_end;  // into members (offsets into the strings)
};

// Reads the whole regular file at path (at most ACCESS_POLICY_MAX bytes)
// as config_file_read does. 0 and *text, *length and *attr (the open
// file's attributes, its identity too); else -1 and *why.
int read_policy_file(const char *path, char **text, size_t *length, plat_attr *attr,
                     std::string *why);

}  // namespace access_internal

struct access_policy {
    char *text = nullptr;  // the text, parsed in place (or a compiled file); owned
    size_t length = 0;
    bool broken = false;
    std::string error;
    config_text *config = nullptr;  // the document while its rules are compiled
    const char *realm = access_internal::kDefaultRealm;
    // While a text is compiled: the arrays, and group names to their index.
    std::vector<access_internal::Group> groups;
    std::unordered_map<std::string_view, int> group_index;
    std::vector<uint32_t> members;
    std::vector<access_internal::Who> whos;
    std::vector<uint32_t> patterns;
    std::vector<access_internal::Rule> rules;
    // What decisions read: the arrays above, or those of a compiled file.
    const char *strings = nullptr;
    const access_internal::Group *group_at = nullptr;
    const uint32_t *member_at = nullptr;
    const access_internal::Who *who_at = nullptr;
    const uint32_t *pattern_at = nullptr;
    const access_internal::Rule *rule_at = nullptr;
    uint32_t group_count = 0, member_count = 0, who_count = 0, pattern_count = 0, rule_count = 0;
    // Lines counted so far while compiling: up to line_offset, line_number.
    size_t line_offset = 0;
    uint32_t line_number = 1;
};

namespace access_internal {

// A policy that grants nothing, with message as its error. NULL only when
// memory runs out.
access_policy *broken_policy(const std::string &message);

// Parses the file's text (from read_policy_file, which p takes over) into
// p.
void parse_file_text(access_policy *p, char *text, size_t length);

}  // namespace access_internal

#endif
