// soap_xml.h - a small strict XML reader for SOAP and WS-Discovery messages from the network:
// well-formedness, namespaces resolved, entities decoded, no DTD, bounded depth and size. Also
// built into libonvifc, so it depends on nothing but the C++ library.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

struct xml_node {
    std::string ns;       // namespace of the element, empty when none
    std::string name;     // local name
    std::string text;     // character data directly inside, entities decoded
    std::vector<std::pair<std::string, std::string>> attrs;   // local name, decoded value
    std::vector<xml_node> children;
    std::shared_ptr<const std::map<std::string, std::string>> scope;   // prefixes in scope

    // The first child (or descendant, depth first) with this local name and, when given, this
    // namespace; nullptr when there is none.
    const xml_node *child(const char *local, const char *ns = nullptr) const;
    const xml_node *find(const char *local, const char *ns = nullptr) const;
    // The value of an attribute by local name, empty when absent.
    std::string attr(const char *local) const;
    // The namespace a prefix stands for here ("" for the default); false when it is not bound.
    bool resolve(const std::string &prefix, std::string &ns_out) const;
};

struct xml_limits {
    size_t max_bytes = 256u << 10;
    size_t max_nodes = 4000;
    int max_depth = 48;
};

// True when data is one well-formed element (with an optional declaration, comments and
// processing instructions around it) whose prefixes are all bound; root holds it.
bool xml_parse(const char *data, size_t len, xml_node &root, const xml_limits &limits = xml_limits());

// Text with leading and trailing blanks, tabs, CR and LF removed.
std::string xml_trim(const std::string &text);
