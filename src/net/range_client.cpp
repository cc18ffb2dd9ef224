#include "net/range_client.h"

#include <cctype>

#include "net/header_field.h"
#include "net/request_settings.h"

namespace corvane {

namespace {

// A request that stalls this long without a byte ends; one request never
// runs longer than a file request may.
constexpr long StallSeconds = 60;
// Ten minutes for the request as a whole, so a slow body that never stalls ends too.
constexpr long RequestLimitMs = 600000;

}  // namespace

// The state of one request. The handle holds its address while the request runs, so it must
// outlive curl_easy_perform.
struct RangeClient::Transfer {
    std::size_t limit = 0;
    const WholeBodyWriter* whole = nullptr;  // null: a 200 is kept in memory too
    CURL* curl = nullptr;
    TransferCounters* counters = nullptr;
    std::uint64_t* received = nullptr;
    long status = 0;
    bool looked = false;
    bool wholeBody = false;  // a 200 going to the writer
    bool failed = false;
    std::string body;
    std::string contentType;
    std::string contentRange;

    // libcurl takes a return value other than the length it passed as an error and ends the
    // transfer.
    static size_t header(char* data, size_t size, size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const size_t length = size * count;
        try {
            const std::string line(data, length);
            // Each response, a redirect hop's included, starts with a status line. Clearing here
            // keeps an earlier response's fields from being read as the final one's.
            if (isStatusLine(line)) {
                transfer.contentType.clear();
                transfer.contentRange.clear();
                return length;
            }
            std::optional<HeaderField> field = parseHeaderField(line);
            if (!field) return length;
            if (field->name == "content-type") transfer.contentType = std::move(field->value);
            if (field->name == "content-range") transfer.contentRange = std::move(field->value);
        } catch (...) {
            // An exception must not travel through libcurl's C code, so it becomes a flag and a
            // short count.
            transfer.failed = true;
            return 0;
        }
        return length;
    }

    static size_t write(char* data, size_t size, size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const size_t length = size * count;
        try {
            // The headers are in by the first body byte, so the status is known here and the
            // body's destination is settled once.
            if (!transfer.looked) {
                transfer.looked = true;
                curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &transfer.status);
                transfer.wholeBody = transfer.status == 200 && transfer.whole != nullptr;
            }
            if (transfer.counters != nullptr)
                transfer.counters->arrivedBytes.fetch_add(static_cast<std::int64_t>(length), std::memory_order_relaxed);
            *transfer.received += length;
            // The limit does not apply to a whole body, which is not held in memory. A writer that
            // returns false ends the transfer with a write error, so perform returns false without
            // the failed flag.
            if (transfer.wholeBody) return (*transfer.whole)(data, length) ? length : 0;
            // An error page, or more than was asked for: not worth keeping.
            if ((transfer.status != 200 && transfer.status != 206) || transfer.body.size() + length > transfer.limit) {
                // With a limit of 1000 and 900 bytes held, a block of 200 stops the transfer,
                // while one of 100 still fits. The refused block has already been counted as
                // received.
                transfer.failed = true;
                return 0;
            }
            transfer.body.append(data, length);
        } catch (...) {
            transfer.failed = true;
            return 0;
        }
        return length;
    }
};

namespace {

// A nonzero return makes libcurl abort the transfer.
int checkCancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

RangeClient::RangeClient(const std::atomic<bool>& cancelled, TransferCounters* counters,
                         std::chrono::steady_clock::time_point deadline)
    : RangeClient(nullptr, cancelled, counters, deadline) {}

RangeClient::RangeClient(CURL* kept, const std::atomic<bool>& cancelled, TransferCounters* counters,
                         std::chrono::steady_clock::time_point deadline)
    : curl_(kept != nullptr ? kept : curl_easy_init()),
      owned_(kept == nullptr),
      cancelled_(cancelled),
      counters_(counters),
      deadline_(deadline) {
    // Keeps the handle's live connections and TLS sessions, drops what an
    // earlier client set (its callbacks point at objects gone since). The
    // list of cookie files goes first: libcurl 7.88's reset forgets it
    // without freeing it.
    if (kept != nullptr) {
        curl_easy_setopt(kept, CURLOPT_COOKIEFILE, nullptr);
        curl_easy_reset(kept);
    }
}

RangeClient::~RangeClient() {
    // A kept handle's callbacks still point here until the next client resets it.
    if (curl_ != nullptr && owned_) curl_easy_cleanup(curl_);
}

bool RangeClient::perform(Transfer& transfer, const std::string& url, const std::string& range) {
    if (curl_ == nullptr || cancelled_.load()) return false;
    long limitMs = RequestLimitMs;
    if (deadline_ != std::chrono::steady_clock::time_point::max()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            outOfTime_ = true;
            return false;
        }
        if (left < limitMs) limitMs = static_cast<long>(left);
    }
    // The same handle each time: its connection is reused.
    applyBaseRequestSettings(curl_, url);
    transfer.curl = curl_;
    transfer.counters = counters_;
    transfer.received = &bytesReceived_;
    curl_easy_setopt(curl_, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Transfer::write);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Transfer::header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, checkCancelled);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancelled_));
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, StallSeconds);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, limitMs);
    ++requests_;
    const CURLcode code = curl_easy_perform(curl_);
    // libcurl's clock and this one may differ by a little at the limit.
    if (code == CURLE_OPERATION_TIMEDOUT &&
        deadline_ - std::chrono::steady_clock::now() < std::chrono::milliseconds(100))
        outOfTime_ = true;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    transfer.status = status;
    return code == CURLE_OK && !transfer.failed;
}

std::optional<std::string> RangeClient::fetchSmall(const std::string& url, std::size_t limit) {
    Transfer transfer;
    transfer.limit = limit;
    // An empty 200 gives an empty text, not nullopt.
    if (!perform(transfer, url, {}) || transfer.status != 200) return std::nullopt;
    return std::move(transfer.body);
}

RangeAnswer RangeClient::fetchRanges(const std::string& url, const std::vector<ByteRange>& ranges, std::size_t limit,
                                     const WholeBodyWriter& whole) {
    Transfer transfer;
    transfer.limit = limit;
    transfer.whole = &whole;
    RangeAnswer answer;
    const bool done = perform(transfer, url, rangeHeaderValue(ranges));
    answer.status = static_cast<std::int32_t>(transfer.status);
    if (!done) {
        // wholeBody is set just before the first block goes to the writer, so the first message
        // means the writer may already hold part of the file.
        answer.error = transfer.wholeBody ? "the whole body broke off" : "the range request failed";
        return answer;
    }
    if (transfer.status == 200 && transfer.wholeBody) {
        answer.kind = RangeAnswer::Kind::whole;
        return answer;
    }
    if (transfer.status == 200) {
        // An empty whole body: the writer never saw a byte.
        answer.kind = RangeAnswer::Kind::whole;
        return answer;
    }
    // Only an error status with an empty body gets here: write refuses an error page, and that
    // ends above as a failed request. answer.status holds the code either way.
    if (transfer.status != 206) {
        answer.error = "the server answered " + std::to_string(transfer.status);
        return answer;
    }
    std::optional<std::vector<RangePiece>> pieces =
        piecesOf206(transfer.contentType, transfer.contentRange, transfer.body);
    if (!pieces) {
        answer.error = "the ranges' answer does not parse";
        return answer;
    }
    answer.kind = RangeAnswer::Kind::pieces;
    answer.pieces = std::move(*pieces);
    answer.body = std::move(transfer.body);
    return answer;
}

}  // namespace corvane
