/*
 * config_text.h - the one way the registry reads its configuration files
 * (the access policy, the lifecycle policy, the mirror configuration) and
 * tells where a broken one is broken.
 *
 * A file is read whole (a regular file of at most a given size) and parsed
 * as strict JSON in place, so that every string of the document (member
 * names too) stays where it stood in the text: a problem noted at a value
 * is told with its line and column, and with its path in the document:
 *
 *   line 7, column 14 (rules[2].who[0]): unknown group 'ops'
 *   quotas[1]: missing member bytes
 *
 * (the second form where no string of the text marks the place). Text that
 * is not JSON is one problem with the line and column of the failure. A
 * document with any problem is broken; its callers grant nothing, delete
 * nothing and refuse what it would govern.
 *
 * yyjson values cross this interface as struct yyjson_val pointers into
 * the document, which lives as long as the config_text.
 */
#ifndef ACCESS_CONFIG_TEXT_H
#define ACCESS_CONFIG_TEXT_H

#include <stddef.h>

#include "platform/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

struct yyjson_val;

/* At most this many problems are listed; the rest are counted. */
#define CONFIG_PROBLEMS_LISTED 16

typedef struct config_text config_text;

/* Parses length bytes of text (copied; need not end in a NUL) as strict
 * JSON. what names the kind of file in messages ("policy": "(top): the
 * policy is empty"). A text
 * longer than max, empty or not JSON gives a broken config_text without a
 * root. NULL only when memory runs out. Free with config_text_free. */
config_text *config_text_parse(const char *text, size_t length, size_t max, const char *what);

/* Reads the regular file at path (at most max bytes) and parses it as
 * config_text_parse does. A file that is missing, not a regular file,
 * larger than max, or cannot be read, gives a broken config_text without a
 * root saying so. */
config_text *config_text_load(const char *path, size_t max, const char *what);

/* Parses text as config_text_parse does, taking over the buffer text
 * (length bytes and yyjson's padding, allocated with malloc, as
 * config_file_read gives it) instead of copying it. NULL only when memory
 * runs out (text is freed then). */
config_text *config_text_take(char *text, size_t length, const char *what);

/* The text as parsed in place (its length into *length when not NULL):
 * strings of the document point into it. NULL when there is none. */
const char *config_text_text(const config_text *c, size_t *length);

/* The document's root, NULL when the text did not parse. */
struct yyjson_val *config_text_root(const config_text *c);

/* Notes one problem: at (a value of the document, or NULL) marks the place
 * when it is a string of the text, path is its place in the document
 * ("rules[2].who[0]", "(top)"), what says what is wrong. */
void config_text_problem(config_text *c, struct yyjson_val *at, const char *path,
                         const char *what);

/* 1 when any problem was noted (or c is NULL), else 0. */
int config_text_broken(const config_text *c);

/* The problems, one a line, at most CONFIG_PROBLEMS_LISTED of them, then
 * "(N more problems)" when there were more; "" when none. Lives as long as
 * c. */
const char *config_text_error(const config_text *c);

/* The line (from 1) of a string of the text; 0 for anything else. */
int config_text_line(const config_text *c, struct yyjson_val *at);

/* Frees the parsed document but keeps the text: the strings of the
 * document stay where they are in it. The text (its length into *length
 * when not NULL), which the caller frees with free(); NULL when there is
 * none. c is freed. */
char *config_text_release(config_text *c, size_t *length);

/* Reads the whole regular file at path (at most max bytes) into a buffer
 * allocated with malloc, followed by yyjson's padding of zero bytes (so it
 * can be parsed in place), for a file of the kind what ("policy"). 0 with
 * *text, *length and *attr (the opened file's attributes); -1 with the
 * reason in why (why_size bytes): "no policy file (a regular file) at
 * <path>", "cannot open the policy file <path>", "the policy file <path> is
 * larger than <max>", "cannot read the policy file <path>", "the policy
 * file <path> changed while it was read". */
int config_file_read(const char *path, size_t max, const char *what, char **text,
                     size_t *length, plat_attr *attr, char *why, size_t why_size);

/* Frees c and all it holds; NULL is ignored. */
void config_text_free(config_text *c);

/* 1 when v is a string of 1 to max bytes without a NUL inside and without
 * a control byte (below 0x20, or 0x7f), else 0. */
int config_plain_string(struct yyjson_val *v, size_t max);

#ifdef __cplusplus
}
#endif

#endif
