/*
 * Builds the manifest's XML text by plain string joining, with no XML library. renderManifest
 * makes one pass over the items; string values go through escapeXml, and paths through
 * escapePathText, which hands ordinary ones on to escapeXml. The values are not checked here, so
 * control characters have to be refused before they arrive.
 */
#include "manifest_document.h"

namespace corvane::tools {

// Each input byte is looked at once, so the ampersands of entities already written are not escaped
// again. The bytes of multi-byte UTF-8 characters are all 0x80 or above and pass through
// unchanged.
std::string escapeXml(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            default:
                escaped.push_back(c);
        }
    }
    return escaped;
}

namespace {

// A parser that keeps no whitespace-only text (pugixml by default) would read a
// path made of spaces as empty; written as character references the spaces are
// no longer whitespace in the source and survive.
std::string escapePathText(const std::string& path) {
    // A path with any other character keeps its spaces as they are. An empty path gets past this
    // line too and stays empty.
    if (path.find_first_not_of(' ') != std::string::npos) return escapeXml(path);
    std::string escaped;
    for (std::size_t i = 0; i < path.size(); ++i) escaped += "&#32;";
    return escaped;
}

}  // namespace

std::string renderManifest(const std::vector<ManifestItem>& items, std::uint64_t serial,
                           const std::optional<std::string>& channel) {
    std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files serial=\"" + std::to_string(serial) + "\"";
    // An empty channel name still writes the attribute; only nullopt leaves it out.
    if (channel) document += " channel=\"" + escapeXml(*channel) + "\"";
    document += ">\n";
    for (const ManifestItem& item : items) {
        document += "  <file hash=\"" + escapeXml(item.digest) + "\" sha256=\"" + escapeXml(item.sha256) +
                    "\" size=\"" + std::to_string(item.size) + "\"" +
                    (item.chunks.empty() ? std::string() : " chunks=\"" + escapeXml(item.chunks) + "\"") +
                    (item.zst.empty() ? std::string() : " zst=\"" + escapeXml(item.zst) + "\"") +
                    (item.deltas.empty() ? std::string() : " deltas=\"" + escapeXml(item.deltas) + "\"") + ">" +
                    escapePathText(item.path) + "</file>\n";
    }
    document += "</files>\n";
    return document;
}

}  // namespace corvane::tools
