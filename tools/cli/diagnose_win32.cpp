// ziduve diagnostico on Windows: what stands between this PC and the SAT
// (the settings in the current folder, ziduve.dll and iniparser.dll as the
// loader would find them, their widths and what they need, the COM port),
// then the library's own search and a ConsultarSAT round trip; and the
// reasons the tool adds to the library's texts.
#include <windows.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

#include "cli.h"
#include "diagnose.h"
#include "diagnose_settings.h"
#include "diagnose_steps.h"
#include "library_loader.h"
#include "result_texts.h"
#include "win32_library.h"
#include "win32_text.h"
#include "ziduve.h"

namespace ziduve::cli {

// A const at namespace scope has internal linkage by default; the extern declaration in
// diagnose_steps.h, included above, is what lets other translation units link to this pointer.
// Without that include the name would stay private to this one.
const char *const SEE_DIAGNOSIS = "veja `ziduve.exe diagnostico`";

namespace {

// The functions of iniparser 4 that ziduve.dll imports (cmake/iniparser-import.cmake).
constexpr const char *INIPARSER_FUNCTIONS[] = {ZIDUVE_INIPARSER_FUNCTIONS};

// --host PROGRAMA.exe of the diagnostico command.
std::string host_program;

// Width 0 means that the machine type gave no known width, so the text says so instead of "0
// bits"; 64 gives "64 bits".
std::string bits_text(int bits) { return bits == 0 ? "largura desconhecida" : std::to_string(bits) + " bits"; }
// Whatever is not 64 gives "win32", an unknown width of 0 included.
std::string package_of(int bits) { return bits == 64 ? "win64" : "win32"; }

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holds for bytes above 127. check_dependencies needs it since Windows file names
// ignore case while == does not.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// ---- The DLLs as the loader finds them --------------------------------------

struct Dll {
    // Three states matter to the checks: no path (not found), a path without image (found but not
    // readable, problem says why), and both. An image never comes without its path, so a test of
    // image also covers path.
    std::optional<std::wstring> path;
    std::optional<PeImage> image;
    std::string problem;  // why the image could not be read
};

// With no path nothing is read, and image and problem both stay empty.
Dll find(const std::wstring &name, const std::wstring &folder) {
    Dll d;
    d.path = find_dll(name, folder);
    if (d.path) d.image = read_pe(*d.path, d.problem);
    return d;
}

// ziduve.dll as the tool loads it, and iniparser.dll as ziduve.dll's
// imports find it: beside it first.
struct Dlls {
    Dll library, iniparser;
};

Dlls find_dlls() {
    Dlls d;
    d.library = find(LIBRARY_DLL, program_folder());
    d.iniparser = find(INIPARSER_DLL, d.library.path ? folder_of(*d.library.path) : program_folder());
    return d;
}

// ---- vezivevi.ini as the library will take it ------------------------------

// The reading, with whether an iniparser.dll could be had for it.
struct Settings : IniReading {
    // False in one case: the file is there but no iniparser.dll could be had to read it. A missing
    // file leaves it true, and check_settings_file then reports the absence.
    bool readable = true;
};

// iniparser_available is asked only when the file exists, so a folder without vezivevi.ini gives
// no complaint about iniparser here. The casts assign just the IniReading part and leave readable
// as it was.
Settings read_settings() {
    Settings s;
    std::string reason;
    if (GetFileAttributesA(INI_FILE) != INVALID_FILE_ATTRIBUTES && !iniparser_available(reason)) {
        // The no-file defaults stand: what the library holds when it reads nothing.
        static_cast<IniReading &>(s) = read_ini("");
        // Set after the assignment above, which replaces the whole base part and would otherwise
        // wipe out present and problem.
        s.present = true;
        s.readable = false;
        s.problem = reason;
        return s;
    }
    static_cast<IniReading &>(s) = read_ini(INI_FILE);
    return s;
}

// On success the call returns the length without the final null; when the buffer is too small it
// returns the size needed, and 0 on failure. A folder of 300 characters thus gives 301, which is
// not below MAX_PATH (260), and the text falls back to "." instead of reading an unfilled buffer.
std::string current_folder() {
    wchar_t here[MAX_PATH];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, here);
    return n > 0 && n < MAX_PATH ? utf8_text(std::wstring_view(here, n)) : std::string(".");
}

// ---- The checks ---------------------------------------------------------------

void check_settings(const Settings &s, std::vector<Finding> &out) {
    // The folder is named in every outcome, since the same PC may have several vezivevi.ini and
    // the one that counts depends on where the program was started.
    const std::string here = current_folder();
    // Unreadable only when there is a file (read_settings).
    if (!s.readable)
        out.push_back({"configuração", Level::Aviso,
                       "vezivevi.ini em " + here + " não pôde ser lido: " + s.problem + " (veja iniparser.dll abaixo)",
                       "resolva o problema da iniparser.dll e rode o diagnóstico de novo"});
    else
        check_settings_file(s, here,
                            "crie vezivevi.ini nesta pasta, ou execute o ziduve.exe na pasta que o contém (a pasta de "
                            "trabalho do programa de frente de caixa)",
                            out);
}

// ziduve.dll: where, its width against this program's, its version
// resource. False when it cannot load into this program.
bool check_library_file(const Dll &dll, std::vector<Finding> &out) {
    const std::string folder = utf8_text(program_folder());
    // The tests run from the most basic on, and each failure returns at once. That order is what
    // allows the later lines to dereference dll.path and then dll.image without asking again.
    if (!dll.path) {
        out.push_back({"ziduve.dll", Level::Erro,
                       "ziduve.dll não encontrada na pasta do ziduve.exe (" + folder + ") nem no caminho de busca",
                       "copie a ziduve.dll do pacote " + package_of(TOOL_BITS) + " (pasta bin) para " + folder});
        return false;
    }
    const std::string where = utf8_text(*dll.path);
    if (!dll.image) {
        out.push_back({"ziduve.dll", Level::Erro, where + " " + dll.problem,
                       "troque-a pela ziduve.dll do pacote " + package_of(TOOL_BITS)});
        return false;
    }
    // A process loads only DLLs of its own width: a 32-bit ziduve.dll cannot enter a 64-bit
    // ziduve.exe. The advice names both ways out, the tool from the DLL's package or the DLL from
    // the tool's package.
    if (dll.image->bits != TOOL_BITS) {
        out.push_back({"ziduve.dll", Level::Erro,
                       where + " é de " + bits_text(dll.image->bits) + " (" + machine_text(*dll.image) +
                           ") e este ziduve.exe é de " + bits_text(TOOL_BITS) + ": ela não carrega aqui",
                       "use o ziduve.exe do pacote " + package_of(dll.image->bits) +
                           " com esta DLL, ou coloque aqui a ziduve.dll do pacote " + package_of(TOOL_BITS)});
        return false;
    }
    // The version is read from the file's resource, not by calling the library, which is not
    // loaded yet at this point.
    const std::string version = file_version(*dll.path);
    if (version.empty())
        out.push_back({"ziduve.dll", Level::Aviso,
                       where + ", " + bits_text(dll.image->bits) + ", sem recurso de versão",
                       "confira que é a ziduve.dll de um pacote ziduve (Propriedades > Detalhes mostra a versão)"});
    else
        out.push_back({"ziduve.dll", Level::Ok,
                       where + ", " + bits_text(dll.image->bits) + ", versão " + version + " (recurso de versão)", ""});
    // Reached with the warning as well: a DLL without a version resource can still load, so the
    // round trip goes ahead.
    return true;
}

// --host: whether that program can load the ziduve.dll found.
void check_host(const Dll &dll, std::vector<Finding> &out) {
    // Without --host there is nothing to compare, and the report gets no "programa" line at all.
    if (host_program.empty()) return;
    std::string problem;
    const std::optional<PeImage> host = read_pe(wide_text(host_program), problem);
    if (!host) {
        out.push_back({"programa", Level::Erro, host_program + " " + problem,
                       "dê em --host o arquivo .exe do programa de frente de caixa"});
        return;
    }
    // A DLL is a PE image too, so read_pe accepts it; only this flag tells it from a program.
    if (host->dll) {
        out.push_back({"programa", Level::Aviso, host_program + " é uma DLL, não um programa",
                       "dê em --host o arquivo .exe do programa de frente de caixa"});
        return;
    }
    // There is no width to compare with, so the host's own width decides which package to name: a
    // 32-bit program is sent to win32.
    if (!dll.image) {
        out.push_back(
            {"programa", Level::Aviso,
             host_program + " é de " + bits_text(host->bits) + ": precisa da ziduve.dll do pacote " +
                 package_of(host->bits) + ", que não foi encontrada aqui",
             "coloque a ziduve.dll e a iniparser.dll de " + bits_text(host->bits) + " na pasta de " + host_program});
        return;
    }
    // The host is compared with the DLL and not with TOOL_BITS. A 32-bit program and a 32-bit
    // ziduve.dll give OK here even if this ziduve.exe is 64-bit and check_library_file has just
    // reported an error.
    if (host->bits != dll.image->bits)
        out.push_back({"programa", Level::Erro,
                       host_program + " é de " + bits_text(host->bits) + " (" + machine_text(*host) +
                           ") e não carrega esta ziduve.dll de " + bits_text(dll.image->bits),
                       "para esse programa, use a ziduve.dll e a iniparser.dll do pacote " + package_of(host->bits)});
    else
        out.push_back({"programa", Level::Ok,
                       host_program + " é de " + bits_text(host->bits) + " e carrega esta ziduve.dll (" +
                           bits_text(dll.image->bits) + ")",
                       ""});
}

// iniparser.dll: found beside ziduve.dll or on the path, its width, the
// functions ziduve.dll calls.
void check_iniparser(const Dlls &dlls, std::vector<Finding> &out) {
    // The width that iniparser.dll must have: that of the ziduve.dll found, since both go into the
    // same process. When that DLL is absent, unreadable or of width 0, the tool's width is used,
    // as the advice for ziduve.dll then names the tool's package.
    const int bits = dlls.library.image && dlls.library.image->bits ? dlls.library.image->bits : TOOL_BITS;
    const std::string beside = dlls.library.path ? utf8_text(folder_of(*dlls.library.path))
                                                 : utf8_text(program_folder());
    const std::string fetch = "o LEIAME.txt diz como obter uma (vcpkg, MSYS2 ou compilada)";
    const Dll &d = dlls.iniparser;
    if (!d.path) {
        out.push_back(
            {"iniparser.dll", Level::Erro,
             "iniparser.dll não encontrada ao lado da ziduve.dll (" + beside +
                 ") nem no caminho de busca: sem ela o Windows não carrega a ziduve.dll",
             "coloque uma iniparser.dll (iniparser 4) de " + bits_text(bits) + " em " + beside + "; " + fetch});
        return;
    }
    const std::string where = utf8_text(*d.path);
    if (!d.image) {
        out.push_back({"iniparser.dll", Level::Erro, where + " " + d.problem, "troque-a; " + fetch});
        return;
    }
    // Compared with bits, not TOOL_BITS: a 32-bit pair of DLLs matches here even under a 64-bit
    // tool, whose own mismatch is reported under ziduve.dll.
    if (d.image->bits != bits) {
        out.push_back({"iniparser.dll", Level::Erro,
                       where + " é de " + bits_text(d.image->bits) + " e a ziduve.dll é de " + bits_text(bits) +
                           ": o Windows não a carrega (erro 193)",
                       "troque-a por uma iniparser.dll de " + bits_text(bits) + "; " + fetch});
        return;
    }
    // The right width is not enough: Windows refuses to load ziduve.dll if even one function it
    // imports by name is absent. Names are compared exactly, with case, as the loader does, and
    // all the missing ones go into one finding.
    std::vector<std::string> missing;
    for (const char *function : INIPARSER_FUNCTIONS)
        if (std::find(d.image->exports.begin(), d.image->exports.end(), function) == d.image->exports.end())
            missing.emplace_back(function);
    if (!missing.empty())
        out.push_back({"iniparser.dll", Level::Erro,
                       where + " não exporta as funções do iniparser 4 que a ziduve.dll usa: " + joined(missing),
                       "use uma iniparser.dll do iniparser 4 (4.1 ou 4.2) de " + bits_text(bits) + "; " + fetch});
    else
        out.push_back(
            {"iniparser.dll", Level::Ok,
             where + ", " + bits_text(d.image->bits) + ", exporta as funções do iniparser 4 que a ziduve.dll usa", ""});
}

// The DLLs that ziduve.dll and iniparser.dll import, each found as the
// loader would (beside the importer first).
void check_dependencies(const Dlls &dlls, std::vector<Finding> &out) {
    std::vector<std::string> missing;
    // Stays 0 when neither DLL could be followed or when all their imports were skipped. The
    // report then has no "dependências" line, instead of an OK about nothing.
    std::size_t count = 0;
    for (const Dll *d : {&dlls.library, &dlls.iniparser}) {
        // Only images that were found, read and are of this program's width are followed; for the
        // others there are no imports to check against this process.
        if (!d->path || !d->image || d->image->bits != TOOL_BITS) continue;
        const std::wstring folder = folder_of(*d->path);
        // Cuts the folder and the separator after it: with folder C:\sat (6 characters),
        // C:\sat\ziduve.dll is cut at 7 and leaves ziduve.dll. This relies on folder_of giving no
        // trailing separator.
        const std::string importer = utf8_text(d->path->substr(folder.size() + 1));
        for (const std::string &name : d->image->imports) {
            // Import tables write names in any mix of case (KERNEL32.dll), hence the lowered copy.
            // rfind with position 0 tests only the beginning, so it works as a prefix test.
            const std::string l = lower(name);
            // API sets are no files; iniparser.dll has its own line above.
            if (l.rfind("api-ms-", 0) == 0 || l.rfind("ext-ms-", 0) == 0 || l == "iniparser.dll") continue;
            ++count;
            // The importer is named beside each missing DLL because the advice is to fetch it from
            // where the importer came from.
            if (!find_dll(wide_text(name), folder)) missing.push_back(name + " (de " + importer + ")");
        }
    }
    if (!missing.empty())
        out.push_back({"dependências", Level::Erro, "faltam DLLs de que as DLLs acima precisam: " + joined(missing),
                       "copie essas DLLs (do mesmo lugar de onde veio a DLL que as pede) para a pasta da ziduve.dll"});
    else if (count > 0)
        out.push_back(
            {"dependências", Level::Ok,
             "as " + std::to_string(count) + " DLLs de que a ziduve.dll e a iniparser.dll precisam estão no sistema",
             ""});
}

// The port that the settings name: present, and free for the library.
std::optional<Finding> port_problem(const std::string &port) {
    // The device prefix is needed for COM10 and above, which do not open by their bare name; it
    // works for the lower ones too. COM12 becomes \\.\COM12.
    const std::wstring path = L"\\\\.\\" + wide_text(port);
    // Share mode 0 asks for the port exclusively, as Windows requires for serial ports. So a
    // success shows both that the port exists and that no other program holds it.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        // Closed at once: a handle kept here would make the library's own attempt to open the port
        // fail in the round trip.
        CloseHandle(h);
        return std::nullopt;
    }
    // Taken before any other call, since building the strings below may make system calls that
    // replace the last error.
    const DWORD error = GetLastError();
    const std::string busy_todo =
        "feche o programa que a usa (outro frente de caixa, o programa do fabricante do SAT, um monitor de porta "
        "serial) ou use KEEP_OPEN = 0 nos dois";
    // A port that does not exist is reported under "porta", one that exists but does not open
    // under "acesso". Two codes mean "not there" and two mean "in use"; the rest show the system's
    // own text.
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return Finding{"porta", Level::Erro, "a porta " + port + " não existe neste computador",
                       "conecte o SAT, ou corrija PORT em vezivevi.ini (o Gerenciador de Dispositivos mostra a porta "
                       "do SAT em Portas (COM e LPT); PORT = AUTO a procura)"};
    case ERROR_SHARING_VIOLATION:
        return Finding{"acesso", Level::Erro,
                       "a porta " + port + " está em uso por outro programa (violação de compartilhamento)", busy_todo};
    case ERROR_ACCESS_DENIED:
        return Finding{"acesso", Level::Erro,
                       "a porta " + port + " recusou a abertura (acesso negado): em geral outro programa a está usando",
                       busy_todo};
    default:
        return Finding{"acesso", Level::Erro, "a porta " + port + " não abre: " + windows_error_text(error),
                       "verifique o cabo, o driver do SAT e o nome da porta"};
    }
}

// Exactly one outcome for each kind of PORT: AUTO adds nothing, API a warning, a name too long its
// own error. Only a port name that passes these tests is opened by port_problem.
void check_port(const Settings &s, std::vector<Finding> &out) {
    if (is_auto(s.port)) return;  // the library's search below
    if (is_api(s.port)) {
        out.push_back({"porta", Level::Aviso, "PORT = API: o programa escolhe a porta com SetPortaSAT",
                       "use ziduve.exe <comando> --porta COMn, ou dê PORT = o nome da porta"});
        return;
    }
    if (port_too_long(s)) {
        // Never opened: the finding about the settings says so.
        out.push_back(port_too_long_finding(s, "use o nome curto da porta (COM3)"));
        return;
    }
    // An empty optional means that the port opened, which is the one case that earns the OK line.
    if (std::optional<Finding> problem = port_problem(s.port)) out.push_back(*problem);
    else out.push_back({"acesso", Level::Ok, "a porta " + s.port + " abre e nenhum outro programa a usa", ""});
}

// load_library hands over only a text, so the code is looked for in it. The parentheses belong to
// the pattern: without them "erro 126" would also match "erro 1260". Windows gives 126 when a
// module is not found and 193 for an image of the wrong format.
std::string todo_for_load_error(const std::string &error) {
    if (error.find("(erro 126)") != std::string::npos)
        return "falta uma DLL de que a ziduve.dll depende: veja iniparser.dll e dependências acima";
    if (error.find("(erro 193)") != std::string::npos)
        return "a ziduve.dll ou a iniparser.dll é de outra largura: use as duas do pacote " + package_of(TOOL_BITS);
    return "troque a ziduve.dll pela do pacote " + package_of(TOOL_BITS);
}

// Loads the library (whose first call may open the port: after the checks
// above), asks its search for SAT ports and the device for its state; true
// when the device answered.
bool check_round_trip(const Settings &s, std::vector<Finding> &out) {
    std::string error;
    // The library's functions are called only once this has succeeded; on failure the finding
    // carries the loader's reason and nothing more is tried.
    if (!load_library(error)) {
        out.push_back({"biblioteca", Level::Erro, "a ziduve.dll não carrega: " + error, todo_for_load_error(error)});
        return false;
    }
    out.push_back({"biblioteca", Level::Ok, std::string(VersaoLib()) + " em " + loaded_library_path(), ""});

    // A null answer is treated as an empty one, because building a std::string from a null pointer
    // is undefined.
    std::string ports = GetMapaPortasSAT() ? GetMapaPortasSAT() : "";
    while (!ports.empty() && std::isspace(static_cast<unsigned char>(ports.back()))) ports.pop_back();
    // The trimming above took the final line break off, so one is put back for the comparison with
    // the library's text. It must be done before line breaks become spaces below.
    const bool none = ports.empty() || ports + "\n" == TEXT_NO_PORT_FOUND;
    // Line breaks inside the answer become spaces, so that the finding stays on one line.
    for (char &c : ports)
        if (c == '\n' || c == '\r') c = ' ';
    // The same empty search weighs differently: with PORT = AUTO the library has no port to use,
    // an error; with a named port the search plays no part, so it is a warning to check the name.
    if (!none) out.push_back({"SAT", Level::Ok, "a busca da biblioteca (GetMapaPortasSAT) encontrou: " + ports, ""});
    else if (is_auto(s.port))
        out.push_back({"SAT", Level::Erro,
                       "a busca da biblioteca (GetMapaPortasSAT) não encontrou SAT entre as portas COM (USB "
                       "fabricante 0525, produto A4A7)",
                       "conecte o SAT e confira o cabo e o driver (Gerenciador de Dispositivos, Portas (COM e LPT)), "
                       "ou dê em PORT a porta do SAT"});
    else
        out.push_back({"SAT", Level::Aviso,
                       "a busca da biblioteca (GetMapaPortasSAT) não encontrou SAT entre as portas COM (USB "
                       "fabricante 0525, produto A4A7)",
                       "com PORT = " + s.port + " a busca não é usada: confira que " + s.port + " é a porta do SAT"});

    // The result of the search does not change the return value; a device that answers on a named
    // port counts as answered even if the search missed it.
    return check_consultation(out);
}

}  // namespace

// CLI11 keeps a reference to host_program and fills it during parsing, so run_diagnosis, which
// reads it through check_host, has to run after the command line is parsed.
void describe_diagnosis(CLI::App &command) {
    command.description(
        "verifica vezivevi.ini, ziduve.dll e iniparser.dll (onde, largura, dependências), a porta COM e o SAT");
    command
        .add_option("--host", host_program,
                    "programa de frente de caixa (.exe): diz se ele carrega esta ziduve.dll (32 ou 64 bits)")
        ->option_text("PROGRAMA.exe");
}

// The DLLs and the settings are read once and shared by the checks, so all the lines describe the
// same state. check_port must come before check_round_trip: once the library holds the port, the
// exclusive open in port_problem would report it as busy.
int run_diagnosis(bool json) {
    std::vector<Finding> findings;
    const Dlls dlls = find_dlls();
    const Settings settings = read_settings();
    check_settings(settings, findings);
    const bool loadable = check_library_file(dlls.library, findings);
    check_host(dlls.library, findings);
    check_iniparser(dlls, findings);
    check_dependencies(dlls, findings);
    check_port(settings, findings);
    // The short circuit keeps a DLL that failed its file check from being loaded at all; answered
    // is then false.
    const bool answered = loadable && check_round_trip(settings, findings);
    // Gives the report its "biblioteca" line in this case too, which check_round_trip would
    // otherwise have added.
    if (!loadable)
        findings.push_back({"biblioteca", Level::Erro, "a ziduve.dll não foi carregada (veja ziduve.dll acima)",
                            "resolva o problema da ziduve.dll e rode o diagnóstico de novo"});
    return report_findings(findings, answered, json);
}

// The return converts Settings to its base and drops readable; the reason for an unreadable file
// still travels in problem.
IniReading current_settings() { return read_settings(); }

// A shorter set than run_diagnosis gives: settings and port only, for use after the library has
// already replied, when the DLLs are no longer in question.
std::vector<Finding> open_failure_findings() {
    std::vector<Finding> all;
    const Settings s = read_settings();
    check_settings(s, all);
    if (port_too_long(s)) {
        // The settings' finding says so.
    } else if (!is_auto(s.port) && !is_api(s.port)) {
        // Only a problem is added; a port that opens now leaves no finding about it.
        if (std::optional<Finding> problem = port_problem(s.port)) all.push_back(*problem);
    } else if (is_auto(s.port)) {
        // No new search is made: the failed open itself, with PORT = AUTO, is taken as the sign
        // that none was found. With PORT = API no finding about the port is added.
        all.push_back({"SAT", Level::Erro, "com PORT = AUTO a biblioteca não encontrou SAT entre as portas COM",
                       "conecte o SAT, ou dê em PORT a porta do SAT"});
    }
    return all;
}

}  // namespace ziduve::cli
