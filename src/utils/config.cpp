// Configuration record and "vezivevi.ini" reader.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <iniparser.h>

#include "utils/utils.h"

namespace ziduve {

LibConfig config;

const TimeoutSetting TIMEOUT_SETTINGS[TIMEOUT_COUNT] = {
    {"EnviarDadosVenda", "TIMEOUT:EnviarDadosVenda", &LibConfig::timeout_EnviarDadosVenda, 25},
    {"TrocarCodigoDeAtivacao", "TIMEOUT:TrocarCodigoDeAtivacao", &LibConfig::timeout_TrocarCodigoDeAtivacao, 20},
    {"AtivarSAT", "TIMEOUT:AtivarSAT", &LibConfig::timeout_AtivarSAT, 1800},
    {"CancelarUltimaVenda", "TIMEOUT:CancelarUltimaVenda", &LibConfig::timeout_CancelarUltimaVenda, 8},
    {"ConsultarSAT", "TIMEOUT:ConsultarSAT", &LibConfig::timeout_ConsultarSAT, 3},
    {"TesteFimAFim", "TIMEOUT:TesteFimAFim", &LibConfig::timeout_TesteFimAFim, 20},
    {"ConsultarStatusOperacional", "TIMEOUT:ConsultarStatusOperacional", &LibConfig::timeout_ConsultarStatusOperacional, 10},
    {"ConsultarNumeroSessao", "TIMEOUT:ConsultarNumeroSessao", &LibConfig::timeout_ConsultarNumeroSessao, 20},
    {"ConsultarUltimaSessaoFiscal", "TIMEOUT:ConsultarUltimaSessaoFiscal", &LibConfig::timeout_ConsultarUltimaSessaoFiscal, 20},
    {"ConfigurarInterfaceDeRede", "TIMEOUT:ConfigurarInterfaceDeRede", &LibConfig::timeout_ConfigurarInterfaceDeRede, 35},
    {"AssociarAssinatura", "TIMEOUT:AssociarAssinatura", &LibConfig::timeout_AssociarAssinatura, 1800},
    {"AtualizarSoftwareSAT", "TIMEOUT:AtualizarSoftwareSAT", &LibConfig::timeout_AtualizarSoftwareSAT, 1800},
    {"ExtrairLogs", "TIMEOUT:ExtrairLogs", &LibConfig::timeout_ExtrairLogs, 40},
    {"BloquearSAT", "TIMEOUT:BloquearSAT", &LibConfig::timeout_BloquearSAT, 300},
    {"DesbloquearSAT", "TIMEOUT:DesbloquearSAT", &LibConfig::timeout_DesbloquearSAT, 300},
    {"ComunicarCertificadoICPBRASIL", "TIMEOUT:ComunicarCertificadoICPBRASIL", &LibConfig::timeout_ComunicarCertificadoICPBRASIL, 300},
};

namespace {

// iniparser keeps one callback for the whole process; ours goes in at the
// first read and is never replaced.
bool error_callback_installed = false;

// Copies at most size - 1 characters and always terminates.
template <std::size_t N>
void copy_text(char (&dest)[N], const char *src) {
    std::size_t length = 0;
    while (length + 1 < N && src[length] != '\0') ++length;
    std::memcpy(dest, src, length);
    dest[length] = '\0';
}

// The values of the keys that the library reads, gathered in one walk of
// the loaded dictionary: every command re-reads the file, and a look-up by
// name scans the whole table each time. iniparser holds each key once, in
// lower case, as "section:key". Null where the file lacks the key or holds
// it as a section header without a value (such as [DEBUG:LOG_LEVEL]),
// which counts as a missing key.
struct FileValues {
    const char *log_enable = nullptr;
    const char *log_file = nullptr;
    const char *log_level = nullptr;
    const char *port = nullptr;
    const char *keep_open = nullptr;
    const char *timeouts[TIMEOUT_COUNT] = {};
};

// stored is in lower case; wanted in any case, as iniparser matches keys.
bool same_key(const char *stored, const char *wanted) {
    for (; *stored != '\0' && *wanted != '\0'; ++stored, ++wanted) {
        const char w = (*wanted >= 'A' && *wanted <= 'Z') ? static_cast<char>(*wanted - 'A' + 'a') : *wanted;
        if (*stored != w) return false;
    }
    return *stored == *wanted;
}

FileValues gather(const dictionary *ini) {
    FileValues v;
    const struct {
        const char *key;
        const char **slot;
    } fixed[] = {{"DEBUG:LOG_ENABLE", &v.log_enable},
                 {"DEBUG:LOG_FILE", &v.log_file},
                 {"DEBUG:LOG_LEVEL", &v.log_level},
                 {"DEVICE:PORT", &v.port},
                 {"DEVICE:KEEP_OPEN", &v.keep_open}};
    for (ssize_t i = 0; i < ini->size; ++i) {
        const char *key = ini->key[i];
        const char *value = ini->val[i];
        if (key == nullptr || value == nullptr) continue;
        for (const auto &f : fixed) {
            if (same_key(key, f.key)) *f.slot = value;
        }
        for (std::size_t t = 0; t < TIMEOUT_COUNT; ++t) {
            if (same_key(key, TIMEOUT_SETTINGS[t].key)) v.timeouts[t] = value;
        }
    }
    return v;
}

// iniparser's boolean rule.
int read_boolean(const char *text, int fallback) {
    if (text == nullptr) return fallback;
    switch (text[0]) {
    case '1': case 'y': case 'Y': case 't': case 'T': return 1;
    case '0': case 'n': case 'N': case 'f': case 'F': return 0;
    default: return fallback;
    }
}

// iniparser's integer rule: strtol with base 0.
int read_integer(const char *text, int fallback) {
    return text == nullptr ? fallback : static_cast<int>(std::strtol(text, nullptr, 0));
}

const char *read_text(const char *text, const char *fallback) { return text != nullptr ? text : fallback; }

}  // namespace

void set_default_conf() {
    config.log_enable = 0;
    copy_text(config.log_file, "stdout");
    copy_text(config.port, "AUTO");
    for (const TimeoutSetting &t : TIMEOUT_SETTINGS) config.*t.field = t.floor_seconds;
}

int32_t parse_ini_file(const char *path, int32_t reload) {
    if (!error_callback_installed) {
        iniparser_set_error_callback(default_error_callback);
        error_callback_installed = true;
    }
    dictionary *ini = iniparser_load(path);
    if (ini == nullptr) return -1;

    const FileValues values = gather(ini);
    config.log_enable = read_boolean(values.log_enable, 0);
    copy_text(config.log_file, read_text(values.log_file, ""));
    config.log_level = read_integer(values.log_level, 1);
    if (reload == 0) {
        copy_text(config.port, read_text(values.port, "AUTO"));
        config.keep_open = read_boolean(values.keep_open, 1);
    }
    for (std::size_t i = 0; i < TIMEOUT_COUNT; ++i) {
        const TimeoutSetting &t = TIMEOUT_SETTINGS[i];
        const int seconds = read_integer(values.timeouts[i], t.floor_seconds);
        config.*t.field = seconds >= t.floor_seconds ? seconds : t.floor_seconds;
    }
    if (reload == 0) log_ini_entries(ini);

    iniparser_freedict(ini);
    return 0;
}

int32_t reload_ini_file(const char *path) {
    if (config.ini_found != 1) return 0;
    return parse_ini_file(path, 1);
}

int default_error_callback(const char *format, ...) {
    FILE *file = std::fopen(INI_ERROR_FILE_NAME, "w");
    if (file == nullptr) return 0;
    std::va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fclose(file);
    return 0;
}

void log_ini_entries(const void *dictionary_ptr) {
    const auto *ini = static_cast<const dictionary *>(dictionary_ptr);
    if (ini == nullptr) return;
    for (ssize_t i = 0; i < ini->size; ++i) {
        // Free slots have no key; section headers have a key but no value.
        if (ini->key[i] == nullptr || ini->val[i] == nullptr) continue;
        log_event(TAG_LIB, LEVEL_INFO, "%s=[%s]", ini->key[i], ini->val[i]);
    }
}

}  // namespace ziduve
