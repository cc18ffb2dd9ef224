#include "run/manifest.h"

#include <pugixml.hpp>

#include "deployment_literals.h"

namespace corvane {

std::string manifestUrl(const std::string& baseUrl) {
    UPDATER_LITERAL_ManifestFileName(name);
    return baseUrl + unscramble(name);
}

bool parseManifest(const std::string& body, PendingQueue& queue) {
    pugi::xml_document document;
    // c_str(): the text ends at its first NUL, as the manifest contract says.
    if (document.load_string(body.c_str()).status != pugi::status_ok) return false;
    pugi::xml_node files = document.child("files");
    for (pugi::xml_node file = files.child("file"); file; file = file.next_sibling("file")) {
        queue.push_back(FileEntry{file.text().get(), file.attribute("hash").value()});
    }
    return true;
}

}  // namespace corvane
