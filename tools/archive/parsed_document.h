// A document as the system's XML reader parsed it, for the one reading of
// a CF-e's fields (facts_of, cfe_document.cpp): libxml2 on Linux
// (cfe_document_libxml.cpp), XmlLite on Windows (cfe_document_xmllite.cpp).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "cfe_document.h"

namespace ziduve::archive {

using ElementPath = std::initializer_list<std::string_view>;

class ParsedDocument {
public:
    virtual ~ParsedDocument() = default;
    // The root element's name; empty when the root is in a namespace.
    virtual std::string root_name() const = 0;
    // Whether the element at `path` is there.
    virtual bool has(ElementPath path) const = 0;
    // The text of the first element along `path` (child names from the
    // root, each the first child of that name); empty when there is none.
    virtual std::string text(ElementPath path) const = 0;
    // The attribute `name` of the element at `path`; empty when absent.
    virtual std::string attribute(ElementPath path, std::string_view name) const = 0;
};

// The fields of a CF-e; nullopt when the root is neither CFe nor CFeCanc
// or has no infCFe.
std::optional<DocumentFacts> facts_of(const ParsedDocument &document);

}  // namespace ziduve::archive
