// The record file: a header naming the layout version, a word of flags (whether
// the run that wrote it left no spools) and the install folder's identity, the
// entries, and an XXH64 of everything before it. Integers are
// little-endian. A record copied from another folder, cut short, or changed by
// hand fails one of these checks and is ignored as a whole.
#include "verify/verification_record.h"

#include <xxhash.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "files/listed_digest.h"
#include "files/manifest_path.h"
#include "files/whole_file.h"

namespace corvane {
namespace {

constexpr char Magic[8] = {'C', 'V', 'R', 'E', 'C', 'O', 'R', 'D'};
// Larger than any record of a real install (about 80 bytes per file); a file
// beyond it is not read into memory.
constexpr std::size_t MaximumRecordBytes = std::size_t{1} << 30;
constexpr std::int64_t SettleNanoseconds = 100 * 1000000LL;
constexpr std::int64_t WholeSecondSettleNanoseconds = 2100 * 1000000LL;
constexpr std::int64_t NotedAtSave = INT64_MAX;
// Flags in the header. Older records hold 0 there: spools may remain.
constexpr std::uint64_t NoSpoolsLeftFlag = 1;
// The fewest bytes an entry takes: a path's length, a path of one byte, six
// stamp fields and the digest. An entry count beyond what the rest of the file
// can hold is damage (or a hand), and is refused before anything is reserved.
constexpr std::size_t SmallestUnmarkedEntryBytes = 4 + 1 + 6 * 8 + 16;
// From the marked layout on, each entry ends in a byte of flags.
constexpr std::size_t SmallestEntryBytes = SmallestUnmarkedEntryBytes + 1;
constexpr std::uint64_t InstalledEntryFlag = 1;
constexpr std::uint64_t HashAgainEntryFlag = 2;

void putNumber(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

class Reader {
public:
    explicit Reader(const std::string& data) : data_(data) {}

    bool number(std::uint64_t& value, int bytes) {
        if (data_.size() - position_ < static_cast<std::size_t>(bytes)) return false;
        value = 0;
        for (int i = 0; i < bytes; ++i) {
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[position_ + i])) << (8 * i);
        }
        position_ += static_cast<std::size_t>(bytes);
        return true;
    }
    bool signedNumber(std::int64_t& value) {
        std::uint64_t raw = 0;
        if (!number(raw, 8)) return false;
        value = static_cast<std::int64_t>(raw);
        return true;
    }
    bool bytes(void* out, std::size_t count) {
        if (data_.size() - position_ < count) return false;
        std::memcpy(out, data_.data() + position_, count);
        position_ += count;
        return true;
    }
    bool text(std::string& out, std::size_t count) {
        if (data_.size() - position_ < count) return false;
        out.assign(data_, position_, count);
        position_ += count;
        return true;
    }
    std::size_t remaining() const { return data_.size() - position_; }

private:
    const std::string& data_;
    std::size_t position_ = 0;
};

void putStamp(std::string& out, const platform::FileStamp& stamp) {
    putNumber(out, stamp.size, 8);
    putNumber(out, static_cast<std::uint64_t>(stamp.modified), 8);
    putNumber(out, static_cast<std::uint64_t>(stamp.changed), 8);
    putNumber(out, stamp.volume, 8);
    putNumber(out, stamp.identity, 8);
    putNumber(out, stamp.sequence, 8);
}

bool readStamp(Reader& reader, platform::FileStamp& stamp) {
    return reader.number(stamp.size, 8) && reader.signedNumber(stamp.modified) && reader.signedNumber(stamp.changed) &&
           reader.number(stamp.volume, 8) && reader.number(stamp.identity, 8) && reader.number(stamp.sequence, 8);
}

// Only the lower-case text computeFileDigest writes; anything else is not noted.
bool parseDigest(const std::string& text, VerificationRecord::Digest& digest) {
    return isLowerCaseHex(text.data(), text.size()) &&
           readHexDigest(text.data(), text.size(), digest.data(), digest.size());
}

std::string digestText(const VerificationRecord::Digest& digest) { return hexOfDigest(digest.data(), digest.size()); }

bool sameFolder(const std::optional<platform::FileStamp>& a, std::uint64_t volume, std::uint64_t identity) {
    return a && a->volume == volume && a->identity == identity;
}

}  // namespace

bool stampSettledBefore(const platform::FileStamp& stamp, std::int64_t observedAt) {
    constexpr std::int64_t Second = 1000000000;
    const bool wholeSeconds = stamp.modified % Second == 0 && stamp.changed % Second == 0;
    const std::int64_t settle = wholeSeconds ? WholeSecondSettleNanoseconds : SettleNanoseconds;
    const std::int64_t latest = stamp.modified > stamp.changed ? stamp.modified : stamp.changed;
    return observedAt > INT64_MIN + settle && latest < observedAt - settle;
}

// Without stamps that vouch for a file's content (a Windows volume keeping no
// update sequence numbers) the record is not kept: every file is hashed.
VerificationRecord::VerificationRecord()
    : folder_(platform::stampsVouchForContent(".") ? platform::stampOfFolder(".") : std::nullopt) {}

std::unique_ptr<VerificationRecord> VerificationRecord::load(const std::string& fileName) {
    auto record = std::make_unique<VerificationRecord>();
    try {
        record->read(fileName);
    } catch (const std::bad_alloc&) {
        // A record too large for this process's memory costs a full check,
        // never the run.
        record = std::make_unique<VerificationRecord>();
    }
    return record;
}

void VerificationRecord::read(const std::string& fileName) {
    if (!folder_) return;
    // A record anyone else could have written (the player's, or one of the
    // updater's that another may now change or reach by a second name) vouches
    // for nothing: every file is hashed, and save() puts one of the updater's
    // own in its place.
    const std::string data = readOwnWholeFile(fileName, MaximumRecordBytes).value_or(std::string());
    if (data.size() < sizeof Magic + 8 || std::memcmp(data.data(), Magic, sizeof Magic) != 0) return;
    const std::size_t bodySize = data.size() - 8;
    std::uint64_t checksum = 0;
    for (int i = 7; i >= 0; --i) checksum = checksum << 8 | static_cast<unsigned char>(data[bodySize + i]);
    if (XXH64(data.data(), bodySize, 0) != checksum) return;

    Reader reader(data);
    char magic[sizeof Magic];
    std::uint64_t version = 0, flags = 0, folderVolume = 0, folderIdentity = 0, count = 0;
    if (!reader.bytes(magic, sizeof magic) || !reader.number(version, 4) || !reader.number(flags, 4) ||
        !reader.number(folderVolume, 8) || !reader.number(folderIdentity, 8) || !reader.number(count, 8)) {
        return;
    }
    if ((version != FormatVersion && version != UnmarkedFormatVersion) ||
        !sameFolder(folder_, folderVolume, folderIdentity))
        return;
    const bool marked = version == FormatVersion;
    const std::size_t smallest = marked ? SmallestEntryBytes : SmallestUnmarkedEntryBytes;

    if (count > reader.remaining() / smallest) return;
    LoadedTable entries;
    entries.reserve(static_cast<std::size_t>(count),
                    reader.remaining() - static_cast<std::size_t>(count) * (smallest - 1));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t pathLength = 0;
        std::string path;
        Entry entry;
        if (!reader.number(pathLength, 4) || !reader.text(path, pathLength) || !readStamp(reader, entry.stamp) ||
            !reader.bytes(entry.digest.data(), entry.digest.size())) {
            return;
        }
        std::uint64_t entryFlags = 0;
        if (marked && !reader.number(entryFlags, 1)) return;
        entry.installed = (entryFlags & InstalledEntryFlag) != 0;
        entry.hashAgain = (entryFlags & HashAgainEntryFlag) != 0;
        entries.put(path, entry);
    }
    if (reader.remaining() != 8) return;
    listed_ = std::make_unique<std::atomic<bool>[]>(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) listed_[i].store(false, std::memory_order_relaxed);
    loaded_ = std::move(entries);
    loadedFrom_ = fileName;
    loadedUnmarked_ = !marked;
    loadedNoSpoolsLeft_ = (flags & NoSpoolsLeftFlag) != 0;
}

void VerificationRecord::expectEntries(std::size_t count) {
    std::lock_guard<std::mutex> guard(notedLock_);
    noted_.reserve(count);
}

FileObservation VerificationRecord::observe(const std::string& key, const StampByName& stampByName) const {
    FileObservation observation;
    if (!folder_) return observation;  // nothing can be saved: take no stamps
    observation.observedAt = platform::fileClockNow();
    observation.stampWanted = true;
    const std::size_t number = loaded_.numberOf(key);
    if (number == loaded_.size()) return observation;
    listed_[number].store(true, std::memory_order_relaxed);
    const Entry& found = loaded_.at(number);
    if (found.installed) {
        observation.installedStamp = found.stamp;
        observation.installedDigest = digestText(found.digest);
    }
    if (!trusted_) return observation;
    observation.stamp = stampByName();
    if (observation.stamp && found.stamp == *observation.stamp && !found.hashAgain)
        observation.recordedDigest = digestText(found.digest);
    return observation;
}

void VerificationRecord::note(const std::string& key, const FileObservation& observation, const std::string& digestText,
                              NoteBatch* batch) {
    if (!observation.stamp) return;
    // An entry taken from the record was settled when it was first noted, and
    // the file has not changed since.
    if (!observation.recordedDigest && !stampSettledBefore(*observation.stamp, observation.observedAt)) return;
    Noted noted{{*observation.stamp, {}}, observation.observedAt};
    if (!parseDigest(digestText, noted.entry.digest)) return;
    // Still exactly as the updater installed it: still the updater's.
    noted.entry.installed = observation.installedStamp && *observation.installedStamp == *observation.stamp &&
                            observation.installedDigest == digestText;
    if (batch != nullptr) {
        batch->notes_.emplace_back(key, noted);
        return;
    }
    std::lock_guard<std::mutex> guard(notedLock_);
    noted_.put(key, noted);
}

void VerificationRecord::addNotes(NoteBatch& batch) {
    {
        std::lock_guard<std::mutex> guard(notedLock_);
        for (const auto& [key, noted] : batch.notes_) noted_.put(key, noted);
    }
    batch.notes_.clear();
}

void VerificationRecord::noteInstalled(const std::string& key, const platform::FileStamp& stamp,
                                       const std::string& checkedDigestText) {
    if (!folder_) return;
    Noted noted{{stamp, {}}, NotedAtSave};
    if (!parseDigest(checkedDigestText, noted.entry.digest)) return;
    noted.entry.installed = true;
    std::lock_guard<std::mutex> guard(notedLock_);
    noted_.put(key, noted);
}

std::optional<std::string> VerificationRecord::notedDigestAt(const std::string& key,
                                                             const platform::FileStamp& stamp) const {
    std::lock_guard<std::mutex> guard(notedLock_);
    const Noted* const found = noted_.find(key);
    if (found == nullptr || found->entry.stamp != stamp) return std::nullopt;
    return digestText(found->entry.digest);
}

std::unordered_map<std::string, VerificationRecord::Entry> VerificationRecord::notedEntries() const {
    std::lock_guard<std::mutex> guard(notedLock_);
    std::unordered_map<std::string, Entry> entries;
    noted_.forEach([&entries](std::string_view key, const Noted& noted) { entries.emplace(key, noted.entry); });
    return entries;
}

std::vector<VerificationRecord::Dropped> VerificationRecord::droppedInstalledFiles() const {
    std::vector<Dropped> dropped;
    if (!folder_) return dropped;
    std::size_t number = 0;
    loaded_.forEach([&](std::string key, const Entry& entry) {
        if (entry.installed && !listed_[number].load(std::memory_order_relaxed))
            dropped.push_back(Dropped{std::move(key), entry.stamp});
        ++number;
    });
    if (dropped.empty()) return dropped;
    // Windows names a file in any case: a release that renamed "Data/A.pak"
    // to "data/a.pak" lists the very file the old key names.
    std::lock_guard<std::mutex> guard(notedLock_);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> listedFiles;
    listedFiles.reserve(noted_.size());
    noted_.forEach([&listedFiles](std::string_view, const Noted& noted) {
        listedFiles.emplace_back(noted.entry.stamp.volume, noted.entry.stamp.identity);
    });
    std::sort(listedFiles.begin(), listedFiles.end());
    dropped.erase(std::remove_if(dropped.begin(), dropped.end(),
                                 [&listedFiles](const Dropped& file) {
                                     return std::binary_search(listedFiles.begin(), listedFiles.end(),
                                                               std::make_pair(file.stamp.volume, file.stamp.identity));
                                 }),
                  dropped.end());
    return dropped;
}

void VerificationRecord::keepDropped(const Dropped& dropped) {
    const Entry* const found = loaded_.find(dropped.key);
    if (found == nullptr || found->stamp != dropped.stamp) return;
    std::lock_guard<std::mutex> guard(notedLock_);
    // Settled when it was first noted: kept whatever the clock says now.
    noted_.put(dropped.key, Noted{*found, INT64_MIN});
}

std::unordered_map<std::string, VerificationRecord::Entry> VerificationRecord::loadedEntries() const {
    std::unordered_map<std::string, Entry> entries;
    loaded_.forEach([&entries](std::string key, const Entry& entry) { entries[std::move(key)] = entry; });
    return entries;
}

namespace {
// Both tables find a key through an index of entry numbers (number + 1; 0:
// free) kept at most half full, so that a lookup probes about twice.
std::size_t indexPlacesFor(std::size_t count) {
    std::size_t places = 16;
    while (places < 2 * count) places *= 2;
    return places;
}

// Where key stands in index, or the free place it would take; keyOf(number)
// gives the key of entry number.
template <typename KeyOf>
std::size_t placeOf(const std::vector<std::uint32_t>& index, std::string_view key, KeyOf keyOf) {
    const std::size_t mask = index.size() - 1;
    for (std::size_t place = std::hash<std::string_view>{}(key)&mask;; place = (place + 1) & mask) {
        const std::uint32_t at = index[place];
        if (at == 0 || keyOf(at - 1) == key) return place;
    }
}
}  // namespace

void VerificationRecord::LoadedTable::reserve(std::size_t count, std::size_t keyBytes) {
    keys_.reserve(keyBytes);
    entries_.reserve(count);
    index_.assign(indexPlacesFor(count), 0);
}

std::size_t VerificationRecord::LoadedTable::indexOf(std::string_view key) const {
    return placeOf(index_, key, [this](std::size_t number) {
        const Slot& slot = entries_[number];
        return std::string_view(keys_).substr(slot.keyAt, slot.keyLength);
    });
}

void VerificationRecord::LoadedTable::put(const std::string& key, const Entry& entry) {
    const std::size_t place = indexOf(key);
    if (index_[place] != 0) {
        entries_[index_[place] - 1].entry = entry;
        return;
    }
    entries_.push_back(Slot{static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(key.size()), entry});
    keys_ += key;
    index_[place] = static_cast<std::uint32_t>(entries_.size());
}

std::size_t VerificationRecord::LoadedTable::numberOf(const std::string& key) const {
    if (index_.empty()) return entries_.size();
    const std::uint32_t at = index_[indexOf(key)];
    return at == 0 ? entries_.size() : at - 1;
}

const VerificationRecord::Entry* VerificationRecord::LoadedTable::find(std::string_view key) const {
    if (index_.empty()) return nullptr;
    const std::uint32_t at = index_[indexOf(key)];
    return at == 0 ? nullptr : &entries_[at - 1].entry;
}

namespace {
// Blocks of this size hold the noted paths; a longer path takes one of its own.
constexpr std::size_t NotedKeyBlockBytes = 64 * 1024;
}  // namespace

void VerificationRecord::NotedTable::reserve(std::size_t count) {
    entries_.reserve(count);
    const std::size_t places = indexPlacesFor(count);
    if (places > index_.size()) rehash(places);
}

std::size_t VerificationRecord::NotedTable::indexOf(std::string_view key) const {
    return placeOf(index_, key, [this](std::size_t number) {
        const Slot& slot = entries_[number];
        return std::string_view(slot.key, slot.keyLength);
    });
}

void VerificationRecord::NotedTable::rehash(std::size_t places) {
    index_.assign(places, 0);
    for (std::size_t number = 0; number < entries_.size(); ++number) {
        const Slot& slot = entries_[number];
        index_[indexOf(std::string_view(slot.key, slot.keyLength))] = static_cast<std::uint32_t>(number + 1);
    }
}

const char* VerificationRecord::NotedTable::keep(std::string_view key) {
    if (key.empty()) return "";
    if (key.size() > blockLeft_) {
        const std::size_t bytes = std::max(NotedKeyBlockBytes, key.size());
        blocks_.emplace_back(new char[bytes]);
        blockEnd_ = blocks_.back().get();
        blockLeft_ = bytes;
    }
    char* const at = blockEnd_;
    std::memcpy(at, key.data(), key.size());
    blockEnd_ += key.size();
    blockLeft_ -= key.size();
    return at;
}

void VerificationRecord::NotedTable::put(std::string_view key, const Noted& noted) {
    if (2 * (entries_.size() + 1) > index_.size()) rehash(std::max<std::size_t>(16, 2 * index_.size()));
    const std::size_t place = indexOf(key);
    if (index_[place] != 0) {
        entries_[index_[place] - 1].noted = noted;
        return;
    }
    entries_.push_back(Slot{keep(key), key.size(), noted});
    index_[place] = static_cast<std::uint32_t>(entries_.size());
}

const VerificationRecord::Noted* VerificationRecord::NotedTable::find(std::string_view key) const {
    if (index_.empty()) return nullptr;
    const std::uint32_t at = index_[indexOf(key)];
    return at == 0 ? nullptr : &entries_[at - 1].noted;
}

bool VerificationRecord::unchangedSinceLoad() const {
    std::lock_guard<std::mutex> guard(notedLock_);
    if (noted_.size() != loaded_.size()) return false;
    bool unchanged = true;
    noted_.forEach([&](std::string_view key, const Noted& noted) {
        const Entry* const found = unchanged ? loaded_.find(key) : nullptr;
        if (noted.observedAt == NotedAtSave || found == nullptr || found->stamp != noted.entry.stamp ||
            found->digest != noted.entry.digest || found->installed != noted.entry.installed || found->hashAgain ||
            loadedUnmarked_) {
            unchanged = false;
        }
    });
    return unchanged;
}

bool VerificationRecord::save(const std::string& fileName) const {
    if (!folder_) return false;
    // The everyday launch finds every file as recorded: the file on disk is
    // already what would be written.
    if (fileName == loadedFrom_ && !written_ && loadedNoSpoolsLeft_ == !spoolsMayRemain_ && unchangedSinceLoad())
        return true;
    // Installed files were stamped right after their rename: they are judged now,
    // against the moment the record is written.
    const std::int64_t savedAt = platform::fileClockNow();
    const auto settled = [savedAt](const Noted& noted) {
        return noted.observedAt != NotedAtSave || stampSettledBefore(noted.entry.stamp, savedAt);
    };
    // One not settled yet is kept only to say the updater installed it.
    const auto kept = [&settled](const Noted& noted) { return settled(noted) || noted.entry.installed; };
    std::lock_guard<std::mutex> guard(notedLock_);
    std::uint64_t count = 0;
    noted_.forEach([&](std::string_view, const Noted& noted) { count += kept(noted) ? 1 : 0; });
    // Written in pieces of a size stdio takes at once: a record of 100,000
    // entries held whole was about a tenth of a large run's peak.
    const bool wrote = writeWholeFile(fileName, [&](const ContentSink& sink) {
        const std::unique_ptr<XXH64_state_t, XXH_errorcode (*)(XXH64_state_t*)> state(XXH64_createState(),
                                                                                      XXH64_freeState);
        if (!state || XXH64_reset(state.get(), 0) == XXH_ERROR) return false;
        constexpr std::size_t PieceBytes = 64 * 1024;
        std::string data(Magic, sizeof Magic);
        data.reserve(PieceBytes + 512);
        const auto pass = [&] {
            if (XXH64_update(state.get(), data.data(), data.size()) == XXH_ERROR || !sink(data.data(), data.size()))
                return false;
            data.clear();
            return true;
        };
        putNumber(data, FormatVersion, 4);
        putNumber(data, spoolsMayRemain_ ? 0 : NoSpoolsLeftFlag, 4);
        putNumber(data, folder_->volume, 8);
        putNumber(data, folder_->identity, 8);
        putNumber(data, count, 8);
        bool passed = true;
        noted_.forEach([&](std::string_view key, const Noted& noted) {
            if (!passed || !kept(noted)) return;
            putNumber(data, key.size(), 4);
            data += key;
            putStamp(data, noted.entry.stamp);
            data.append(reinterpret_cast<const char*>(noted.entry.digest.data()), noted.entry.digest.size());
            putNumber(data,
                      (noted.entry.installed ? InstalledEntryFlag : 0) |
                          (noted.entry.hashAgain || !settled(noted) ? HashAgainEntryFlag : 0),
                      1);
            if (data.size() >= PieceBytes) passed = pass();
        });
        if (!passed || !pass()) return false;
        putNumber(data, XXH64_digest(state.get()), 8);
        return sink(data.data(), data.size());
    });
    if (!wrote) return false;
    written_ = true;
    return true;
}

}  // namespace corvane
