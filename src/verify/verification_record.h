// The verification record: for each file of the install that was hashed, or
// installed from a body whose digest was checked, its size, times, identity and
// digest. A later run takes the recorded digest of a file whose stamp is
// unchanged instead of reading the file; anything else is hashed as before.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace corvane {

// What a worker learned about a file before hashing it: its stamp, when it was
// taken, and the digest the record holds for that exact stamp.
struct FileObservation {
    std::optional<platform::FileStamp> stamp;   // nothing: not a regular file, or unreadable metadata
    std::int64_t observedAt = 0;                // the clock just before the stamp was taken
    std::optional<std::string> recordedDigest;  // nothing: hash the file
    bool stampWanted = false;                   // the record can be saved: take the hashing handle's stamp
    // The stamp and digest the updater installed the file with, when it did:
    // found with that stamp and digest (hashed, or taken from the record), it
    // stays the updater's.
    std::optional<platform::FileStamp> installedStamp;
    std::string installedDigest;
};

class VerificationRecord {
public:
    using Digest = std::array<std::uint8_t, 16>;

    struct Entry {
        platform::FileStamp stamp;
        Digest digest{};
        // The updater put this file in place and nobody has changed it since:
        // the file is the updater's to remove once no manifest lists it.
        bool installed = false;
        // Installed too close to the record's writing to vouch for its bytes:
        // hashed again, and still the updater's when they are the installed ones.
        bool hashAgain = false;
    };

    // A file an earlier run installed that this run's manifest no longer
    // lists, with its stamp as installed.
    struct Dropped {
        std::string key;
        platform::FileStamp stamp;
    };

    // An empty record for the install folder (the current directory).
    VerificationRecord();
    VerificationRecord(const VerificationRecord&) = delete;
    VerificationRecord& operator=(const VerificationRecord&) = delete;

    // Reads the record file in the current directory, only when it is the
    // updater's own (whole_file.h, readOwnWholeFile). A file that is missing,
    // not the updater's own, damaged (an entry count its size cannot hold
    // included), of another format version, written for another folder, or too
    // large for the memory left gives an empty record: it is never an error,
    // and costs at most a full check. Never throws except for memory of the
    // empty record.
    static std::unique_ptr<VerificationRecord> load(const std::string& fileName);

    // Room for the entries of a manifest of this many files, so that noting
    // them never rehashes the table while the workers run.
    void expectEntries(std::size_t count);

    // Whether lookups may answer. Off for --verify-all: every file is hashed and
    // the record is written anew.
    void trustRecordedDigests(bool trust) { trusted_ = trust; }
    bool trustsRecordedDigests() const { return trusted_; }

    // Reads the clock, looks the key up and, only when the record holds it,
    // takes the stamp of the file by name (stampByName: in its open folder, the
    // name never followed, nothing but a regular file stamped): a key the
    // record does not hold (every file of a first run) costs no look by name,
    // since its file is opened and stamped through its handle anyway. Only a
    // file found exactly as recorded takes the recorded digest; a file that is
    // hashed is noted with the stamp of the handle it was read through (see
    // note). Thread-safe; the loaded entries are never changed.
    using StampByName = std::function<std::optional<platform::FileStamp>()>;
    FileObservation observe(const std::string& key, const StampByName& stampByName) const;

    // Notes the file's digest for the record written at the end of the run:
    // the recorded one it was found with (carried over), or the one computed
    // from its bytes after `observation`, whose stamp must then be the one the
    // hashing handle had before and after the read (nothing when the file
    // changed while it was read: not noted). A file changed too recently to be
    // told apart from a change made while it was read is not noted: the next
    // run hashes it again. Thread-safe. With a batch, the note waits there
    // for addNotes, and no lock is taken.
    class NoteBatch;
    void note(const std::string& key, const FileObservation& observation, const std::string& digestText,
              NoteBatch* batch = nullptr);
    // Adds a worker's batch of notes under one lock, and empties it.
    void addNotes(NoteBatch& batch);

    // Notes a file just installed at the key's local path from a body whose
    // digest was checked against the manifest before installation, with the
    // stamp taken from the installed file's own handle after the rename into
    // place (which sets the change time). Thread-safe.
    void noteInstalled(const std::string& key, const platform::FileStamp& stamp, const std::string& checkedDigestText);

    // Whether spools and resume notes of the updater's may stand in the
    // install's folders, so that verification looks for those of files no
    // longer listed (working_leftovers.h): yes unless the record read says
    // the run that wrote it left none (a record of an older layout, or none,
    // or --verify-all: yes). A launch that finds everything current, the
    // usual one, then lists no folder.
    bool spoolsMayRemain() const { return !trusted_ || !loadedNoSpoolsLeft_; }
    // What the record written next says of them.
    void noteSpoolsMayRemain(bool mayRemain) { spoolsMayRemain_ = mayRemain; }
    // True when the record file as this run found it says none remain: before
    // it makes its first spool, a run has to write a record that says they may.
    bool fileSaysNoSpoolsLeft() const { return loadedNoSpoolsLeft_ && !written_; }

    // Writes the entries noted in this run (and only those: paths no longer in
    // the manifest drop out) to the record file: a temporary file, then a
    // rename over the old one. Nothing is written when the run noted exactly
    // what it loaded from that file. False when it could not be written; the old
    // record then stays, which is safe: its entries match unchanged files only.
    bool save(const std::string& fileName) const;

    // The digest noted in this run for the key's file when it was found, or
    // installed, with exactly this stamp; nothing otherwise. Thread-safe.
    std::optional<std::string> notedDigestAt(const std::string& key, const platform::FileStamp& stamp) const;

    // The files an earlier run installed, still as installed when last seen,
    // that no key observed in this run names: the candidates for removal once
    // a run has finished every listed file. Only the loaded entries are
    // looked at, never the folders. A file whose identity a listed file noted
    // in this run shares (another spelling of its name) is not one.
    std::vector<Dropped> droppedInstalledFiles() const;
    // Keeps a dropped file's entry in the record written next, for a later run
    // to remove it (it could be neither removed nor moved aside now).
    void keepDropped(const Dropped& dropped);

    // The entries loaded from the file, and those noted in this run.
    std::unordered_map<std::string, Entry> loadedEntries() const;
    std::unordered_map<std::string, Entry> notedEntries() const;

    // The layout version written and accepted.
    static constexpr std::uint32_t FormatVersion = 3;
    // The layout before entries said whether the updater installed them: read,
    // every entry then taken as not installed (nothing of it is removed).
    static constexpr std::uint32_t UnmarkedFormatVersion = 2;

private:
    struct Noted {
        Entry entry;
        std::int64_t observedAt;  // INT64_MAX: judged when saved
    };

public:
    // Notes one worker gathers: eight workers on few cores taking the lock
    // once per file spend more time switching than hashing small files.
    class NoteBatch {
    public:
        bool empty() const { return notes_.empty(); }

    private:
        friend class VerificationRecord;
        std::vector<std::pair<std::string, Noted>> notes_;
    };

private:
    // The entries read, held for the whole run and looked up by every worker:
    // the paths back to back in one text, the entries in one array, and an
    // open-addressing index into it. A map of its own strings took about
    // 150 bytes per file; this takes about 95.
    class LoadedTable {
    public:
        // Room for count entries whose keys take keyBytes in all; at most
        // count puts follow. A key put twice keeps the later entry.
        void reserve(std::size_t count, std::size_t keyBytes);
        void put(const std::string& key, const Entry& entry);
        const Entry* find(std::string_view key) const;
        const Entry& at(std::size_t number) const { return entries_[number].entry; }
        // The entry's place among size() entries; size() when not held.
        std::size_t numberOf(const std::string& key) const;
        std::size_t size() const { return entries_.size(); }
        template <typename Visit>
        void forEach(Visit visit) const {
            for (const Slot& slot : entries_) visit(std::string(keys_, slot.keyAt, slot.keyLength), slot.entry);
        }

    private:
        struct Slot {
            std::uint32_t keyAt;  // the record is bounded far below 4 GiB
            std::uint32_t keyLength;
            Entry entry;
        };
        std::size_t indexOf(std::string_view key) const;  // where key is, or the free place it would go
        std::string keys_;
        std::vector<Slot> entries_;
        std::vector<std::uint32_t> index_;  // entry number + 1; 0: free
    };

    // The entries noted in this run, under notedLock_: the paths back to back
    // in blocks that never move, the entries in one array, an open-addressing
    // index into it that grows as they come. A map node per path, beside the
    // path's own string, took about 185 bytes per file; this takes about 125.
    class NotedTable {
    public:
        // Room for count entries, so that noting them never grows the index.
        void reserve(std::size_t count);
        // A key noted again keeps the later note.
        void put(std::string_view key, const Noted& noted);
        const Noted* find(std::string_view key) const;
        std::size_t size() const { return entries_.size(); }
        template <typename Visit>
        void forEach(Visit visit) const {
            for (const Slot& slot : entries_) visit(std::string_view(slot.key, slot.keyLength), slot.noted);
        }

    private:
        struct Slot {
            const char* key;
            std::size_t keyLength;
            Noted noted;
        };
        std::size_t indexOf(std::string_view key) const;  // where key is, or the free place it would go
        const char* keep(std::string_view key);
        void rehash(std::size_t places);
        std::vector<std::unique_ptr<char[]>> blocks_;
        std::size_t blockLeft_ = 0;
        char* blockEnd_ = nullptr;
        std::vector<Slot> entries_;
        std::vector<std::uint32_t> index_;  // entry number + 1; 0: free
    };

    bool unchangedSinceLoad() const;
    void read(const std::string& fileName);

    std::optional<platform::FileStamp> folder_;
    bool trusted_ = true;
    bool loadedNoSpoolsLeft_ = false;
    bool loadedUnmarked_ = false;  // of the layout before the installed mark: rewritten
    bool spoolsMayRemain_ = true;
    mutable bool written_ = false;  // by this run: the file is no longer what was loaded
    std::string loadedFrom_;        // the file a valid record was read from
    LoadedTable loaded_;
    // One mark per loaded entry: its key was observed in this run (listed).
    std::unique_ptr<std::atomic<bool>[]> listed_;
    mutable std::mutex notedLock_;
    NotedTable noted_;
};

// A file whose times are this close to the moment its stamp was taken, or
// later, may change again without its stamp changing (file system times come
// from a clock that ticks in steps): such a file is hashed again by the next
// run. Larger on file systems that keep whole seconds only.
bool stampSettledBefore(const platform::FileStamp& stamp, std::int64_t observedAt);

}  // namespace corvane
