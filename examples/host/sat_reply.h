/*
 * Reading a SAT reply: its fields, separated by '|' (the session number,
 * the result code, its message, then the command's own fields), and a line
 * that reports it. A text without '|' is an error of the library itself.
 */
#ifndef SAT_REPLY_H
#define SAT_REPLY_H

#include <stdio.h>
#include <string.h>

/* Copies field number `index` (from 0) of `reply` into `out`, cut to fit;
 * an absent field gives an empty text. */
static inline void reply_field(const char *reply, int index, char *out, size_t size) {
    const char *start = reply;
    for (int i = 0; i < index && start != NULL; ++i) {
        start = strchr(start, '|');
        if (start != NULL) ++start;
    }
    size_t length = 0;
    if (start != NULL) {
        const char *end = strchr(start, '|');
        length = end != NULL ? (size_t)(end - start) : strlen(start);
    }
    if (length >= size) length = size - 1;
    if (length > 0) memcpy(out, start, length);
    out[length] = '\0';
}

/* Prints the reply's code and message; returns the exit status it means:
 * 0 the success code, 1 another code, 2 no reply (the library's text). */
static inline int report(const char *command, const char *reply, const char *success_code) {
    char code[8];
    char message[256];
    if (reply == NULL || strchr(reply, '|') == NULL) {
        printf("%s: %s\n", command, reply != NULL ? reply : "(argument refused)");
        return 2;
    }
    reply_field(reply, 1, code, sizeof code);
    reply_field(reply, 2, message, sizeof message);
    printf("%s: %s %s\n", command, code, message);
    return strcmp(code, success_code) == 0 ? 0 : 1;
}

#endif
