// Configuration files read whole, parsed as strict JSON in place, and their
// problems told by line, column and place in the document.
#include "access/config_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <yyjson.h>

#include "platform/platform.h"

struct config_text {
    char *text = nullptr;  // parsed in place; strings of doc point into it (owned)
    size_t length = 0;
    yyjson_doc *doc = nullptr;
    int problems = 0;
    std::string error;
    std::string listed;  // error with "(N more problems)" when past the listed ones
};

namespace {

// The line and column (from 1) of offset in the text.
void line_and_column(const char *text, size_t offset, int *line, int *column) {
    int l = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < offset; i++) {
        if (text[i] == '\n') {
            l++;
            line_start = i + 1;
        }
    }
    *line = l;
    *column = static_cast<int>(offset - line_start) + 1;
}

// The size as people read it: "16 MiB", "64 KiB" or bytes.
std::string size_words(size_t n) {
    if (n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
    if (n % (1u << 10) == 0) return std::to_string(n >> 10) + " KiB";
    return std::to_string(n) + " bytes";
}

// One problem without a place in the text, as the first of c.
void only_problem(config_text *c, const std::string &message) {
    c->problems = 1;
    c->error = message;
}

// Parses text (length bytes and yyjson's padding, malloc'd; c takes it
// over) in place. original is the same text unchanged, for the line and
// column of a failure (parsing in place may have turned escapes into other
// bytes before it), or NULL when text holds no escape.
void parse_owned(config_text *c, char *text, size_t length, const char *original,
                 const char *what) {
    c->text = text;
    c->length = length;
    if (length == 0) {
        only_problem(c, std::string("(top): the ") + what + " is empty");
        return;
    }
    yyjson_read_err err;
    c->doc = yyjson_read_opts(text, length, YYJSON_READ_INSITU, nullptr, &err);
    if (c->doc != nullptr) return;
    int line = 0, column = 0;
    line_and_column(original != nullptr ? original : text, err.pos < length ? err.pos : length,
                    &line, &column);
    only_problem(c, "line " + std::to_string(line) + ", column " + std::to_string(column) +
                        ": not JSON: " + (err.msg != nullptr ? err.msg : "unreadable"));
}

// A copy of text[0..length) with the padding in-place parsing needs.
char *padded_copy(const char *text, size_t length) {
    char *copy = static_cast<char *>(malloc(length + 1 + YYJSON_PADDING_SIZE));
    if (copy == nullptr) return nullptr;
    if (length > 0) memcpy(copy, text, length);
    memset(copy + length, 0, 1 + YYJSON_PADDING_SIZE);
    return copy;
}

}  // namespace

extern "C" {

int config_file_read(const char *path, size_t max, const char *what, char **text,
                     size_t *length, plat_attr *attr, char *why, size_t why_size) {
    auto say = [&](const std::string &message) {
        if (why != nullptr && why_size > 0) snprintf(why, why_size, "%s", message.c_str());
    };
    FILE *f = nullptr;
    int rc = plat_open_regular_file(path, &f, attr);
    if (rc != PLAT_OPEN_DONE) {
        say(rc == PLAT_OPEN_NOT_FILE
                ? std::string("no ") + what + " file (a regular file) at " + path
                : std::string("cannot open the ") + what + " file " + path);
        return -1;
    }
    if (attr->size < 0 || static_cast<uint64_t>(attr->size) > max) {
        plat_fclose(f);
        say(std::string("the ") + what + " file " + path + " is larger than " + size_words(max));
        return -1;
    }
    size_t want = static_cast<size_t>(attr->size);
    // One byte more than the size tells a file that grew meanwhile.
    char *buffer = static_cast<char *>(malloc(want + 1 + YYJSON_PADDING_SIZE));
    if (buffer == nullptr) {
        plat_fclose(f);
        say(std::string("out of memory reading the ") + what + " file");
        return -1;
    }
    size_t got = 0;
    while (got < want + 1) {
        size_t n = plat_fread(buffer + got, want + 1 - got, f);
        if (n == 0) break;
        got += n;
    }
    bool failed = ferror(f) != 0;
    plat_fclose(f);
    if (failed || got != want) {
        free(buffer);
        say(failed ? std::string("cannot read the ") + what + " file " + path
                   : std::string("the ") + what + " file " + path + " changed while it was read");
        return -1;
    }
    memset(buffer + got, 0, 1 + YYJSON_PADDING_SIZE);
    *text = buffer;
    *length = got;
    return 0;
}

config_text *config_text_parse(const char *text, size_t length, size_t max, const char *what) {
    auto *c = new (std::nothrow) config_text;
    if (c == nullptr) return nullptr;
    if (text == nullptr) length = 0;
    if (length > max) {
        only_problem(c, std::string("(top): the ") + what + " is larger than " + size_words(max));
        return c;
    }
    char *copy = padded_copy(text, length);
    if (copy == nullptr) {
        only_problem(c, std::string("out of memory parsing the ") + what);
        return c;
    }
    parse_owned(c, copy, length, text, what);
    return c;
}

config_text *config_text_load(const char *path, size_t max, const char *what) {
    auto *c = new (std::nothrow) config_text;
    if (c == nullptr) return nullptr;
    if (path == nullptr || path[0] == '\0') {
        only_problem(c, std::string("no ") + what + " file named");
        return c;
    }
    char *text = nullptr;
    size_t length = 0;
    plat_attr attr;
    char why[1536];
    if (config_file_read(path, max, what, &text, &length, &attr, why, sizeof why) != 0) {
        only_problem(c, why);
        return c;
    }
    delete c;
    return config_text_take(text, length, what);
}

config_text *config_text_take(char *text, size_t length, const char *what) {
    auto *c = new (std::nothrow) config_text;
    if (c == nullptr) {
        free(text);
        return nullptr;
    }
    // In-place parsing changes a text only where it holds an escape: only
    // then is an unchanged copy kept, for the place of a failure.
    char *original = length > 0 && memchr(text, '\\', length) != nullptr ? padded_copy(text, length)
                                                                         : nullptr;
    parse_owned(c, text, length, original, what);
    free(original);
    return c;
}

const char *config_text_text(const config_text *c, size_t *length) {
    if (length != nullptr) *length = c != nullptr ? c->length : 0;
    return c != nullptr ? c->text : nullptr;
}

struct yyjson_val *config_text_root(const config_text *c) {
    return c != nullptr && c->doc != nullptr ? yyjson_doc_get_root(c->doc) : nullptr;
}

void config_text_problem(config_text *c, struct yyjson_val *at, const char *path,
                         const char *what) {
    if (c == nullptr) return;
    if (c->problems++ >= CONFIG_PROBLEMS_LISTED) return;
    if (!c->error.empty()) c->error += '\n';
    const char *s = at != nullptr && yyjson_is_str(at) ? yyjson_get_str(at) : nullptr;
    if (s != nullptr && c->text != nullptr && s >= c->text && s < c->text + c->length) {
        int line = 0, column = 0;
        // The string's content begins one byte after its opening quote.
        size_t offset = static_cast<size_t>(s - c->text);
        line_and_column(c->text, offset > 0 ? offset - 1 : 0, &line, &column);
        c->error += "line " + std::to_string(line) + ", column " + std::to_string(column) + " (" +
                    path + "): " + what;
    } else {
        c->error += std::string(path) + ": " + what;
    }
}

int config_text_broken(const config_text *c) { return c == nullptr || c->problems > 0 ? 1 : 0; }

const char *config_text_error(const config_text *c) {
    if (c == nullptr) return "out of memory";
    auto *m = const_cast<config_text *>(c);
    m->listed = c->error;
    if (c->problems > CONFIG_PROBLEMS_LISTED)
        m->listed += "\n(" + std::to_string(c->problems - CONFIG_PROBLEMS_LISTED) + " more problems)";
    return m->listed.c_str();
}

int config_text_line(const config_text *c, struct yyjson_val *at) {
    const char *s = c != nullptr && at != nullptr && yyjson_is_str(at) ? yyjson_get_str(at) : nullptr;
    if (s == nullptr || c->text == nullptr || s < c->text || s >= c->text + c->length) return 0;
    int line = 0, column = 0;
    line_and_column(c->text, static_cast<size_t>(s - c->text), &line, &column);
    return line;
}

char *config_text_release(config_text *c, size_t *length) {
    if (c == nullptr) return nullptr;
    char *text = c->text;
    if (length != nullptr) *length = c->length;
    c->text = nullptr;
    config_text_free(c);
    return text;
}

void config_text_free(config_text *c) {
    if (c == nullptr) return;
    yyjson_doc_free(c->doc);
    free(c->text);
    delete c;
}

int config_plain_string(struct yyjson_val *v, size_t max) {
    if (!yyjson_is_str(v)) return 0;
    const char *s = yyjson_get_str(v);
    size_t n = yyjson_get_len(v);
    if (n == 0 || n > max || strlen(s) != n) return 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = static_cast<unsigned char>(s[i]);
        if (ch < 0x20 || ch == 0x7f) return 0;
    }
    return 1;
}

}  // extern "C"
