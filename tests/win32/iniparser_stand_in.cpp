// iniparser.dll for the Windows tests: Debian ships no Windows build of
// iniparser, so this one reads "vezivevi.ini" with iniparser 4's rules and
// hands back its dictionary as iniparser 4 lays it out (the declarations
// are iniparser's own headers), so that the library under test reads a
// real configuration through the entry points that iniparser 4 exports:
//   - [section] lines and KEY = value entries, names folded to lower case
//     and stored as "section:key" (a section as "section" without a value);
//   - values stripped of blanks, quoted ones taken between their quotes,
//     others ended by ';' or '#'; comment and blank lines skipped; a line
//     ending in a backslash joined with the next; a later key wins;
//   - a line that is none of these, or longer than 1022 characters, makes
//     the whole file unreadable, reported through the error callback.
// It also counts the loads it was asked for, for the load test.
// Exported by the linker's default for a DLL without dllexport: every
// function defined here.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <dictionary.h>
#include <iniparser.h>
}

namespace {

int load_calls = 0;
char last_path[260];
int (*error_callback)(const char *, ...) = nullptr;

constexpr std::size_t LINE_SIZE = 1024;  // iniparser's ASCIILINESZ

// iniparser's key hash (one-at-a-time), kept beside each key as it does.
unsigned key_hash(const char *key) {
    unsigned hash = 0;
    for (; *key != '\0'; ++key) {
        hash += static_cast<unsigned char>(*key);
        hash += hash << 10;
        hash ^= hash >> 6;
    }
    hash += hash << 3;
    hash ^= hash >> 11;
    hash += hash << 15;
    return hash;
}

char *copy(const std::string &text) {
    char *out = static_cast<char *>(std::malloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string strip(const std::string &text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

ssize_t find(const dictionary *d, const std::string &key) {
    const unsigned hash = key_hash(key.c_str());
    for (ssize_t i = 0; i < d->size; ++i)
        if (d->key[i] != nullptr && d->hash[i] == hash && key == d->key[i]) return i;
    return -1;
}

// Sets key (already in lower case) to value, or adds it; a null value
// marks a section.
void set(dictionary *d, const std::string &key, const char *value) {
    const ssize_t found = find(d, key);
    if (found >= 0) {
        std::free(d->val[found]);
        d->val[found] = value != nullptr ? copy(value) : nullptr;
        return;
    }
    if (d->n == d->size) {
        const ssize_t size = d->size * 2;
        d->key = static_cast<char **>(std::realloc(d->key, size * sizeof(char *)));
        d->val = static_cast<char **>(std::realloc(d->val, size * sizeof(char *)));
        d->hash = static_cast<unsigned *>(std::realloc(d->hash, size * sizeof(unsigned)));
        for (ssize_t i = d->size; i < size; ++i) d->key[i] = d->val[i] = nullptr;
        d->size = size;
    }
    d->key[d->n] = copy(key);
    d->val[d->n] = value != nullptr ? copy(value) : nullptr;
    d->hash[d->n] = key_hash(d->key[d->n]);
    ++d->n;
}

dictionary *new_dictionary() {
    auto *d = static_cast<dictionary *>(std::calloc(1, sizeof(dictionary)));
    d->size = 128;
    d->key = static_cast<char **>(std::calloc(d->size, sizeof(char *)));
    d->val = static_cast<char **>(std::calloc(d->size, sizeof(char *)));
    d->hash = static_cast<unsigned *>(std::calloc(d->size, sizeof(unsigned)));
    return d;
}

// One logical line: false when it is none of the kinds iniparser knows.
bool parse_line(dictionary *d, std::string &section, const std::string &raw) {
    const std::string line = strip(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') return true;
    if (line.front() == '[' && line.back() == ']') {
        section = lower(strip(line.substr(1, line.size() - 2)));
        set(d, section, nullptr);
        return true;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) return false;
    const std::string key = lower(strip(line.substr(0, equals)));
    std::string value = strip(line.substr(equals + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.find(value[0], 1) != std::string::npos) {
        value = value.substr(1, value.find(value[0], 1) - 1);
    } else {
        value = strip(value.substr(0, value.find_first_of(";#")));
    }
    set(d, section + ":" + key, value.c_str());
    return true;
}

const char *const NOT_FOUND = reinterpret_cast<const char *>(-1);

}  // namespace

extern "C" {

void iniparser_set_error_callback(int (*callback)(const char *, ...)) { error_callback = callback; }

dictionary *iniparser_load(const char *path) {
    ++load_calls;
    std::snprintf(last_path, sizeof last_path, "%s", path != nullptr ? path : "");
    FILE *file = path != nullptr ? std::fopen(path, "r") : nullptr;
    if (file == nullptr) {
        if (error_callback != nullptr) error_callback("iniparser: cannot open %s\n", path != nullptr ? path : "");
        return nullptr;
    }
    dictionary *d = new_dictionary();
    std::string section, logical;
    char buffer[LINE_SIZE + 1];
    int number = 0;
    bool broken = false;
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        ++number;
        std::size_t length = std::strlen(buffer);
        if (length == LINE_SIZE && buffer[length - 1] != '\n' && !std::feof(file)) {
            if (error_callback != nullptr) error_callback("iniparser: input line too long in %s (%d)\n", path, number);
            broken = true;
            break;
        }
        while (length > 0 && std::isspace(static_cast<unsigned char>(buffer[length - 1]))) buffer[--length] = '\0';
        if (length > 0 && buffer[length - 1] == '\\') {
            logical.append(buffer, length - 1);
            continue;
        }
        logical.append(buffer, length);
        if (!parse_line(d, section, logical)) {
            if (error_callback != nullptr)
                error_callback("iniparser: syntax error in %s (%d):\n-> %s\n", path, number, logical.c_str());
            broken = true;
        }
        logical.clear();
    }
    std::fclose(file);
    if (broken) {
        iniparser_freedict(d);
        return nullptr;
    }
    return d;
}

void iniparser_freedict(dictionary *d) {
    if (d == nullptr) return;
    for (ssize_t i = 0; i < d->size; ++i) {
        std::free(d->key[i]);
        std::free(d->val[i]);
    }
    std::free(d->key);
    std::free(d->val);
    std::free(d->hash);
    std::free(d);
}

const char *iniparser_getstring(const dictionary *d, const char *key, const char *fallback) {
    if (d == nullptr || key == nullptr) return fallback;
    const ssize_t found = find(d, lower(key));
    return found >= 0 ? d->val[found] : fallback;
}

int iniparser_find_entry(const dictionary *d, const char *entry) {
    return iniparser_getstring(d, entry, NOT_FOUND) != NOT_FOUND;
}

long int iniparser_getlongint(const dictionary *d, const char *key, long int fallback) {
    const char *text = iniparser_getstring(d, key, NOT_FOUND);
    return text == NOT_FOUND || text == nullptr ? fallback : std::strtol(text, nullptr, 0);
}

int iniparser_getint(const dictionary *d, const char *key, int fallback) {
    return static_cast<int>(iniparser_getlongint(d, key, fallback));
}

double iniparser_getdouble(const dictionary *d, const char *key, double fallback) {
    const char *text = iniparser_getstring(d, key, NOT_FOUND);
    return text == NOT_FOUND || text == nullptr ? fallback : std::atof(text);
}

int iniparser_getboolean(const dictionary *d, const char *key, int fallback) {
    const char *text = iniparser_getstring(d, key, NOT_FOUND);
    if (text == NOT_FOUND || text == nullptr) return fallback;
    if (std::strchr("1yYtT", text[0]) != nullptr && text[0] != '\0') return 1;
    if (std::strchr("0nNfF", text[0]) != nullptr && text[0] != '\0') return 0;
    return fallback;
}

int iniparser_getnsec(const dictionary *d) {
    int count = 0;
    for (ssize_t i = 0; d != nullptr && i < d->size; ++i)
        if (d->key[i] != nullptr && std::strchr(d->key[i], ':') == nullptr) ++count;
    return count;
}

const char *iniparser_getsecname(const dictionary *d, int n) {
    for (ssize_t i = 0; d != nullptr && i < d->size; ++i)
        if (d->key[i] != nullptr && std::strchr(d->key[i], ':') == nullptr && n-- == 0) return d->key[i];
    return nullptr;
}

int iniparser_getsecnkeys(const dictionary *d, const char *s) {
    if (d == nullptr || s == nullptr) return 0;
    const std::string prefix = lower(s) + ":";
    int count = 0;
    for (ssize_t i = 0; i < d->size; ++i)
        if (d->key[i] != nullptr && std::strncmp(d->key[i], prefix.c_str(), prefix.size()) == 0) ++count;
    return count;
}

const char **iniparser_getseckeys(const dictionary *d, const char *s, const char **keys) {
    if (d == nullptr || s == nullptr || keys == nullptr) return nullptr;
    const std::string prefix = lower(s) + ":";
    int count = 0;
    for (ssize_t i = 0; i < d->size; ++i)
        if (d->key[i] != nullptr && std::strncmp(d->key[i], prefix.c_str(), prefix.size()) == 0)
            keys[count++] = d->key[i];
    return keys;
}

// For the load test.
int stand_in_load_calls() { return load_calls; }
const char *stand_in_last_path() { return last_path; }
int stand_in_callback_installed() { return error_callback != nullptr; }
}
