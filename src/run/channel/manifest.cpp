#include "run/channel/manifest.h"

#include <cstring>

#include <pugixml.hpp>

#include "literals/deployment.h"

namespace corvane {

std::string manifestUrl(const std::string& baseUrl) { return baseUrl + deployment::manifestFileName(); }

bool parseManifest(std::string body, PendingQueue& queue, std::optional<std::string>* serial,
                   std::optional<std::string>* channel) {
    pugi::xml_document document;
    // Exactly what load_string(body.c_str()) does — the text ends at its first
    // NUL, UTF-8 forced, a byte-order mark skipped, the text read alike — but parsed
    // where it lies: for a release of 20,000 files the copy load_string makes
    // was a tenth of the start-up, most of it page faults on the fresh copy.
    // An element's only text is kept in the element itself rather than in a
    // node of its own: a sixth of the tree, which for 100,000 entries is the
    // largest thing the run holds.
    const std::size_t length = std::char_traits<char>::length(body.c_str());
    if (document
            .load_buffer_inplace(body.data(), length, pugi::parse_default | pugi::parse_embed_pcdata,
                                 pugi::encoding_utf8)
            .status != pugi::status_ok) {
        return false;
    }
    pugi::xml_node files = document.child("files");
    if (serial != nullptr) {
        const pugi::xml_attribute attribute = files.attribute("serial");
        *serial = attribute ? std::optional<std::string>(attribute.value()) : std::nullopt;
    }
    if (channel != nullptr) {
        const pugi::xml_attribute attribute = files.attribute("channel");
        *channel = attribute ? std::optional<std::string>(attribute.value()) : std::nullopt;
    }
    // Each child is let go once its entry is taken: the tree's pages are filled
    // in document order and each goes back to the heap as its last node goes,
    // so the entries take the room the tree gives up instead of growing beside
    // the whole of it.
    for (pugi::xml_node file = files.first_child(); file;) {
        const pugi::xml_node next = file.next_sibling();
        if (std::strcmp(file.name(), "file") == 0) {
            queue.push_back(FileEntry{file.text().get(), file.attribute("hash").value(),
                                      file.attribute("sha256").value(), parseListedSize(file.attribute("size").value()),
                                      file.attribute("chunks").value(),
                                      PackedWays{parseCompressedAttribute(file.attribute("zst").value()),
                                                 parseDeltasAttribute(file.attribute("deltas").value())}});
        }
        // Only a node without children of its own goes now: pugixml lets go of
        // a removed node's children by recursion, which a hostile nesting
        // would carry past the stack. The document frees the rest by its
        // pages, without recursion, when it goes.
        if (!file.first_child()) files.remove_child(file);
        file = next;
    }
    return true;
}

}  // namespace corvane
