// The XML of a document read with XmlLite, Windows' own pull reader: the
// Windows build. Its signature is not checked here: the canonical form
// that XML-DSig signs (inclusive C14N) is offered by none of Windows' own
// APIs, and a check that only looks like one would be worse than none.
#include <windows.h>
// After windows.h: they need its types.
#include <shlwapi.h>
#include <xmllite.h>

#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "cfe_document.h"
#include "parsed_document.h"

namespace ziduve::archive {

namespace {

// The depth below the root down to which facts_of reads (infCFe/ide/nCFe).
constexpr std::size_t FACT_DEPTH = 3;

constexpr const char *NOT_CHECKED =
    "assinatura não verificada neste sistema: use `ziduve arquivo verificar` no Linux (num PC com Linux ou no "
    "servidor do ziduve-hub) para conferi-la";

using CreateReader = HRESULT(WINAPI *)(REFIID, void **, IMalloc *);

// xmllite.dll from the system folder only (mingw has no import library
// for it); loaded once, kept for the process.
CreateReader create_reader() {
    static const CreateReader create = [] {
        HMODULE module = LoadLibraryExW(L"xmllite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return module ? reinterpret_cast<CreateReader>(
                            reinterpret_cast<void (*)()>(GetProcAddress(module, "CreateXmlReader")))
                      : nullptr;
    }();
    if (!create) throw std::runtime_error("o leitor de XML do Windows (xmllite.dll) não pôde ser carregado");
    return create;
}

template <class T>
struct Released {
    T *p = nullptr;
    ~Released() {
        if (p) p->Release();
    }
};

std::string utf8(const WCHAR *text, UINT size) {
    if (size == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), n, nullptr, nullptr);
    return out;
}

// The elements down to FACT_DEPTH that are each the first child of their
// name under a parent that is one too, by their path "infCFe/ide/nCFe":
// what facts_of asks, gathered in one pass of the pull reader. An
// element's text is its own (text and CDATA directly inside it), which for
// the leaf fields read is all of it.
class XmlLiteDocument final : public ParsedDocument {
public:
    // Parses `bytes`; error() tells why when they are not well-formed XML.
    explicit XmlLiteDocument(std::string_view bytes) { parse(bytes); }
    const std::string &error() const { return error_; }

    std::string root_name() const override { return root_; }
    bool has(ElementPath path) const override { return present_.count(key(path)) > 0; }
    std::string text(ElementPath path) const override { return value(texts_, key(path)); }
    std::string attribute(ElementPath path, std::string_view name) const override {
        return value(attributes_, key(path) + "@" + std::string(name));
    }

private:
    struct Open {
        UINT line = 0, column = 0;  // where it starts
        std::string path;
        bool first = false;  // the first of its name along the whole path
        std::set<std::string> children;
    };

    static std::string key(ElementPath path) {
        std::string out;
        for (const std::string_view name : path) out += (out.empty() ? "" : "/") + std::string(name);
        return out;
    }
    static std::string value(const std::map<std::string, std::string> &table, const std::string &at) {
        const auto it = table.find(at);
        return it == table.end() ? std::string() : it->second;
    }

    void parse(std::string_view bytes) {
        Released<IStream> stream{
            SHCreateMemStream(reinterpret_cast<const BYTE *>(bytes.data()), static_cast<UINT>(bytes.size()))};
        Released<IXmlReader> reader;
        if (!stream.p || FAILED(create_reader()(__uuidof(IXmlReader), reinterpret_cast<void **>(&reader.p), nullptr)) ||
            FAILED(reader.p->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit)) ||
            FAILED(reader.p->SetInput(stream.p))) {
            error_ = "o leitor de XML do Windows não pôde ser iniciado";
            return;
        }
        std::vector<Open> open;
        bool rooted = false;
        XmlNodeType type = XmlNodeType_None;
        HRESULT hr = S_OK;
        UINT last_line = 0, last_column = 0;
        XmlNodeType last_type = XmlNodeType_None;
        while ((hr = reader.p->Read(&type)) == S_OK) {
            // A reader that gives the same node at the same place again has
            // run out of input inside an element (wine's does so for ever).
            UINT line = 0, column = 0;
            reader.p->GetLineNumber(&line);
            reader.p->GetLinePosition(&column);
            if (type == last_type && line == last_line && column == last_column) break;
            last_type = type, last_line = line, last_column = column;
            if (type == XmlNodeType_Element) element(*reader.p, open, rooted, line, column);
            else if (type == XmlNodeType_EndElement) {
                // Wine's reader closes at the end of the input the elements
                // left open, each at the place where it starts.
                if (open.empty() || (open.back().line == line && open.back().column == column)) break;
                open.pop_back();
            } else if ((type == XmlNodeType_Text || type == XmlNodeType_CDATA) && !open.empty() && open.back().first &&
                       open.size() <= FACT_DEPTH + 1) {
                const WCHAR *text = nullptr;
                UINT size = 0;
                if (SUCCEEDED(reader.p->GetValue(&text, &size))) texts_[open.back().path] += utf8(text, size);
            }
        }
        if (SUCCEEDED(hr) && !open.empty()) hr = static_cast<HRESULT>(MX_E_INPUTEND);
        if (FAILED(hr) || !rooted) {
            UINT line = 0, column = 0;
            reader.p->GetLineNumber(&line);
            reader.p->GetLinePosition(&column);
            char code[16];
            std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
            error_ = std::string(!rooted && SUCCEEDED(hr) ? "sem elemento raiz"
                                 : hr == static_cast<HRESULT>(MX_E_INPUTEND)
                                     ? "o documento acaba no meio de um elemento"
                                     : "erro de sintaxe") +
                     " (linha " + std::to_string(line) + ", coluna " + std::to_string(column) + "; XmlLite " + code +
                     ")";
        }
    }

    void element(IXmlReader &reader, std::vector<Open> &open, bool &rooted, UINT line, UINT column) {
        const WCHAR *name = nullptr;
        UINT size = 0;
        reader.GetLocalName(&name, &size);
        const std::string local = utf8(name, size);
        const bool empty = reader.IsEmptyElement();
        Open here;
        here.line = line;
        here.column = column;
        if (open.empty()) {
            rooted = true;
            const WCHAR *uri = nullptr;
            UINT uri_size = 0;
            reader.GetNamespaceUri(&uri, &uri_size);
            root_ = uri_size == 0 ? local : "";
            here.first = true;
        } else {
            Open &parent = open.back();
            here.path = parent.path + (parent.path.empty() ? "" : "/") + local;
            here.first = parent.first && parent.children.insert(local).second && open.size() <= FACT_DEPTH;
            if (here.first) present_.insert(here.path);
        }
        if (here.first && open.size() <= FACT_DEPTH) {
            for (HRESULT hr = reader.MoveToFirstAttribute(); hr == S_OK; hr = reader.MoveToNextAttribute()) {
                const WCHAR *attribute = nullptr, *text = nullptr;
                UINT attribute_size = 0, text_size = 0;
                reader.GetLocalName(&attribute, &attribute_size);
                reader.GetValue(&text, &text_size);
                attributes_[here.path + "@" + utf8(attribute, attribute_size)] = utf8(text, text_size);
            }
            reader.MoveToElement();
        }
        if (!empty) open.push_back(std::move(here));
    }

    std::string error_, root_;
    std::set<std::string> present_;
    std::map<std::string, std::string> texts_, attributes_;
};

}  // namespace

std::optional<DocumentFacts> read_facts(std::string_view bytes) {
    const XmlLiteDocument doc(bytes);
    return doc.error().empty() ? facts_of(doc) : std::nullopt;
}

struct DocumentChecker::State {};

DocumentChecker::DocumentChecker(const std::filesystem::path &trust_anchors) {
    if (!trust_anchors.empty())
        throw std::runtime_error(
            "--ac: a cadeia dos certificados não é conferida neste sistema, que não verifica as assinaturas; rode "
            "sem --ac (a verificação dirá que as assinaturas não foram verificadas) ou use `ziduve arquivo "
            "verificar --ac` no Linux");
    create_reader();  // a missing reader is told once, before any document
}

DocumentChecker::~DocumentChecker() = default;

bool DocumentChecker::checks_signatures() { return false; }

DocumentCheck DocumentChecker::check(std::string_view bytes) {
    DocumentCheck out;
    const XmlLiteDocument doc(bytes);
    out.xml_error = doc.error();
    if (!out.xml_error.empty()) return out;
    out.facts = facts_of(doc);
    if (!out.facts) return out;
    if (!doc.has({"Signature"})) {
        out.signature_error = "sem assinatura (Signature)";
        return out;
    }
    out.signature = Signature::NotChecked;
    out.signature_error = NOT_CHECKED;
    return out;
}

}  // namespace ziduve::archive
